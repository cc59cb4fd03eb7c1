#include "emberframework/log/bridge_log.h"

#include <cstdlib>
#include <utility>

#include "emberframework/log/bridge_log_cleaner.h"
#include "emberframework/log/bridge_log_util.h"

namespace bridgelog {

BridgeLog& BridgeLog::instance() {
  static BridgeLog* s_instance = new BridgeLog();
  return *s_instance;
}

BridgeLog::BridgeLog(BridgeLogIo::Clock nowMs)
    : m_io(nowMs), m_nowMs(nowMs ? std::move(nowMs) : BridgeLogIo::Clock(BridgeLogUtil::currentTimeMs)) {}

BridgeLog::~BridgeLog() {
  std::lock_guard lock(m_mutex);
  m_io.closeFile();
}

bool BridgeLog::init(const BridgeLogInitOptions& options) {
  try {
    std::lock_guard lock(m_mutex);
    return initLocked(options);
  } catch (...) {
    return false;
  }
}

bool BridgeLog::initLocked(const BridgeLogInitOptions& options) {
  if (m_initialized.load()) return true;
  m_applicationName = BridgeLogUtil::sanitizeAppName(options.applicationName);
  const std::wstring root = resolveAppDataRoot();
  if (root.empty()) {
    m_folder.clear();
    return false;
  }
  m_folder = root + L"/Orvane/" + BridgeLogUtil::wideFromNarrow(m_applicationName) + L"/runninglog";
  if (!BridgeLogUtil::mkdirRecursive(BridgeLogUtil::narrowFromWide(m_folder))) return false;
  const int64_t now = m_nowMs();
  m_currentDate = BridgeLogUtil::localDateOfMs(now);
  m_consecutiveFailures = 0;
  m_disabledForDay = false;
  m_todayBytes = BridgeLogCleaner::sumTodayLogSizes(m_folder, m_applicationName, m_currentDate);
  BridgeLogCleaner::runOnce(m_folder, kMaxAgeMs, now);
  m_io.setContext(m_applicationName, m_folder, kHeader);
  m_initialized.store(true);
  return true;
}

void BridgeLog::uninit() {
  std::lock_guard lock(m_mutex);
  m_initialized.store(false);
  m_io.closeFile();
  m_todayBytes = 0;
  m_currentDate = 0;
  m_consecutiveFailures = 0;
  m_disabledForDay = false;
}

std::wstring BridgeLog::getRunningLogDir() {
  std::lock_guard lock(m_mutex);
  return m_folder;
}

void BridgeLog::writeInfo(const std::wstring& module, const std::wstring& data) {
  write("Info", module, data);
}

void BridgeLog::writeWarning(const std::wstring& module, const std::wstring& data) {
  write("Warning", module, data);
}

void BridgeLog::writeError(const std::wstring& module, const std::wstring& data) {
  write("Error", module, data);
}

void BridgeLog::write(const char* level, const std::wstring& module, const std::wstring& data) {
  if (!m_initialized.load()) return;
  std::string line;
  line.reserve(module.size() + data.size() + 64);
  BridgeLogUtil::appendCsvField(line, BridgeLogUtil::formatLocalTimeMs(m_nowMs()));
  line += ", ";
  BridgeLogUtil::appendCsvField(line, level);
  line += ", ";
  BridgeLogUtil::appendCsvField(line, BridgeLogUtil::narrowFromWide(module));
  line += ", ";
  BridgeLogUtil::appendCsvField(line, std::to_string(BridgeLogUtil::getCurrentTid()));
  line += ", ";
  // The function field stays empty: the message begins with the function's name.
  line += ", ";
  BridgeLogUtil::appendCsvField(line, BridgeLogUtil::narrowFromWide(data));
  line += "\r\n";
  if (static_cast<int64_t>(line.size()) > kMaxLineBytes) return;

  std::lock_guard lock(m_mutex);
  if (!m_initialized.load()) return;
  const int64_t now = m_nowMs();
  const int32_t date = BridgeLogUtil::localDateOfMs(now);
  if (date != m_currentDate) {
    m_currentDate = date;
    m_todayBytes = BridgeLogCleaner::sumTodayLogSizes(m_folder, m_applicationName, date);
    m_consecutiveFailures = 0;
    m_disabledForDay = false;
    BridgeLogCleaner::runOnce(m_folder, kMaxAgeMs, now);
    m_io.dropIfFileMissing();
  }
  if (m_disabledForDay || m_todayBytes >= kMaxDayBytes) return;
  const auto length = static_cast<int64_t>(line.size());
  if (m_io.appendLine(line, kMaxFileBytes)) {
    m_todayBytes += length;
    m_consecutiveFailures = 0;
    return;
  }
  if (++m_consecutiveFailures >= kMaxConsecutiveFailures) m_disabledForDay = true;
}

std::wstring BridgeLog::resolveAppDataRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return BridgeLogUtil::wideFromNarrow(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return BridgeLogUtil::wideFromNarrow(home) + L"/.local/share";
  return {};
}

}  // namespace bridgelog
