#include "emberframework/log/bridge_log_file_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "emberframework/log/bridge_log_util.h"

namespace bridgelog {

int BridgeLogFileHandle::createNewFile(const std::wstring& path) {
  const std::string narrow = BridgeLogUtil::narrowFromWide(path);
  if (narrow.empty()) {
    errno = EINVAL;
    return -1;
  }
  return ::open(narrow.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int BridgeLogFileHandle::openAppendFile(const std::wstring& path) {
  const std::string narrow = BridgeLogUtil::narrowFromWide(path);
  if (narrow.empty()) {
    errno = EINVAL;
    return -1;
  }
  return ::open(narrow.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

ssize_t BridgeLogFileHandle::writeOnce(int fd, const char* data, size_t length) {
  ssize_t n;
  do {
    n = ::write(fd, data, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

void BridgeLogFileHandle::closeFile(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace bridgelog
