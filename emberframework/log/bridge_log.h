// The application's run log: one folder per application name under the user's data folder, files
// of comma-separated lines that begin with a header, scrambled byte by byte on disk. A file is
// closed at 10 MiB, a process stops writing for the day once the day's files hold 20 MiB, and files
// older than seven days are deleted when the writer starts and at each change of the local date.
//
// Every member may be called from any thread; a line is formatted before the one lock is taken,
// and lines of different threads never mix inside a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "emberframework/log/bridge_log_io.h"

namespace bridgelog {

struct BridgeLogInitOptions {
  std::string applicationName;  // UTF-8
};

class BridgeLog {
 public:
  static constexpr const char* kHeader = "Time, Level, Module, Tid, Func, Data\r\n";
  static constexpr int64_t kMaxLineBytes = 1048576;
  static constexpr int64_t kMaxFileBytes = 10485760;
  static constexpr int64_t kMaxDayBytes = 20971520;
  static constexpr int64_t kMaxAgeMs = 604800000;  // seven days
  static constexpr int32_t kMaxConsecutiveFailures = 10;

  // The process's writer, made on first use. It is never destroyed, so that a line written while
  // the process ends finds it whole; the system closes its file.
  static BridgeLog& instance();

  // A writer of its own that reads the time from nowMs (the wall clock when empty); the process
  // uses instance().
  explicit BridgeLog(BridgeLogIo::Clock nowMs = {});
  ~BridgeLog();
  BridgeLog(const BridgeLog&) = delete;
  BridgeLog& operator=(const BridgeLog&) = delete;

  // True when the writer is (or already was) ready for the application.
  bool init(const BridgeLogInitOptions& options);
  // Stops writing and closes the file; a later init starts again.
  void uninit();
  // The run-log folder, empty before init computed it.
  std::wstring getRunningLogDir();

  void writeInfo(const std::wstring& module, const std::wstring& data);
  void writeWarning(const std::wstring& module, const std::wstring& data);
  void writeError(const std::wstring& module, const std::wstring& data);
  void write(const char* level, const std::wstring& module, const std::wstring& data);

  // $XDG_DATA_HOME when set and not empty, else $HOME/.local/share; empty when neither is set.
  static std::wstring resolveAppDataRoot();

 private:
  bool initLocked(const BridgeLogInitOptions& options);

  std::atomic<bool> m_initialized{false};
  std::string m_applicationName;
  std::wstring m_folder;
  std::mutex m_mutex;
  BridgeLogIo m_io;
  int64_t m_todayBytes = 0;
  int32_t m_currentDate = 0;
  int32_t m_consecutiveFailures = 0;
  bool m_disabledForDay = false;
  BridgeLogIo::Clock m_nowMs;
};

}  // namespace bridgelog
