#include "emberframework/log/bridge_log_io.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "emberframework/log/bridge_log_file_handle.h"
#include "emberframework/log/bridge_log_util.h"

namespace bridgelog {

BridgeLogIo::BridgeLogIo(Clock nowMs) : m_nowMs(std::move(nowMs)) {
  if (!m_nowMs) m_nowMs = BridgeLogUtil::currentTimeMs;
}

BridgeLogIo::~BridgeLogIo() { closeFile(); }

void BridgeLogIo::setContext(const std::string& applicationName, const std::wstring& folder,
                             const char* header) {
  closeFile();
  m_applicationName = applicationName;
  m_folder = folder;
  m_header = header;
}

void BridgeLogIo::closeFile() {
  BridgeLogFileHandle::closeFile(m_fd);
  m_fd = -1;
  m_currentPath.clear();
  m_currentSize = 0;
}

void BridgeLogIo::dropIfFileMissing() {
  if (m_fd < 0) return;
  if (!BridgeLogUtil::statRegularFile(m_currentPath).isRegular) closeFile();
}

std::string BridgeLogIo::formatTimestamp(int64_t milliseconds) const {
  int64_t seconds = milliseconds / 1000;
  if (milliseconds % 1000 < 0) seconds -= 1;
  LocalDateTime lt;
  if (!BridgeLogUtil::toLocalTime(seconds, lt)) return "00000000000000";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second);
  return buf;
}

std::wstring BridgeLogIo::makeFileName() const {
  return BridgeLogUtil::wideFromNarrow(m_applicationName + "_log_" + formatTimestamp(m_nowMs()) + "_" +
                                       std::to_string(BridgeLogUtil::getCurrentPid()));
}

bool BridgeLogIo::openNewFile() {
  const std::wstring path = BridgeLogUtil::joinPath(m_folder, makeFileName() + L".txt");
  const int fd = BridgeLogFileHandle::createNewFile(path);
  if (fd >= 0) {
    m_fd = fd;
    m_currentPath = path;
    m_currentSize = 0;
    return writeHeader();
  }
  if (errno != EEXIST) return false;
  // A second file in the same second of this process: go on with the first one.
  const RegularFileInfo info = BridgeLogUtil::statRegularFile(path);
  if (!info.isRegular) return false;
  const int appendFd = BridgeLogFileHandle::openAppendFile(path);
  if (appendFd < 0) return false;
  m_fd = appendFd;
  m_currentPath = path;
  m_currentSize = info.size;
  return true;
}

bool BridgeLogIo::writeHeader() {
  std::string copy = m_header ? m_header : "";
  BridgeLogUtil::encodeXorInPlace(copy.data(), copy.size(), 0);
  if (writeWhole(copy.data(), copy.size()) == static_cast<int64_t>(copy.size())) {
    m_currentSize = static_cast<int64_t>(copy.size());
    return true;
  }
  const std::wstring path = m_currentPath;
  closeFile();
  (void)BridgeLogUtil::removeFile(path);  // a half header would spoil the whole file
  return false;
}

bool BridgeLogIo::appendLine(std::string& line, int64_t maxFileSize) {
  if (line.empty()) return true;
  const auto length = static_cast<int64_t>(line.size());
  if (m_fd < 0 || m_currentSize + length > maxFileSize) {
    closeFile();
    if (!openNewFile()) return false;
  }
  BridgeLogUtil::encodeXorInPlace(line.data(), line.size(),
                                  static_cast<size_t>(m_currentSize) % BridgeLogUtil::getXorKeyLen());
  const int64_t written = writeWhole(line.data(), line.size());
  m_currentSize += written;
  if (written == length) return true;
  closeFile();
  return false;
}

int64_t BridgeLogIo::writeWhole(const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = BridgeLogFileHandle::writeOnce(m_fd, data + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace bridgelog
