// Clean-up and day accounting of a run-log folder, by file name: "<app>_log_<14 digits>_<pid>.txt"
// (and the older "<app>_log_<14 digits>.txt", recognised for deletion only).
#pragma once

#include <cstdint>
#include <string>

namespace bridgelog {

class BridgeLogCleaner {
 public:
  static bool isNewLogName(const std::string& name);
  static bool isOldLogName(const std::string& name);
  // Deletes the log files of the folder whose modification time is more than maxAgeMs before nowMs.
  static void runOnce(const std::wstring& folder, int64_t maxAgeMs, int64_t nowMs);
  // The bytes of the application's log files begun on the date (yyyymmdd); 0 when the folder
  // cannot be listed.
  static int64_t sumTodayLogSizes(const std::wstring& folder, const std::string& applicationName,
                                  int32_t date);
};

}  // namespace bridgelog
