// SandboxBashResult is the answer to a sandboxed command, the one record the shell executor, the
// local operator and the agent kit's tools share; it travels as a host operation's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace adk::sandbox::shell {

// SandboxBashResult: Err is the command's failure text, empty on success.
struct SandboxBashResult {
  std::string Err;
  int64_t ExitCode = 0;
  std::string Output;
  std::string Cwd;
  int64_t PersistedFileLines = 0;
  std::string PersistedFilePath;
  int64_t PersistedFileSize = 0;
  int64_t BackgroundPID = 0;
  bool SleepLimitExceeded = false;

  const std::string& Error() const { return Err; }

  // Decode errors name it as the agent kit's host-operation records are named.
  static constexpr std::string_view kRecordPackage = "common";
  static constexpr std::string_view kRecordName = "SandboxBashResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("err", s.Err);
    v("exit_code", s.ExitCode);
    v("output", s.Output);
    v("cwd", s.Cwd);
    v("persisted_file_lines", s.PersistedFileLines, OmitEmpty);
    v("persisted_file_path", s.PersistedFilePath, OmitEmpty);
    v("persisted_file_size", s.PersistedFileSize, OmitEmpty);
    v("background_pid", s.BackgroundPID, OmitEmpty);
    v("sleep_limit_exceeded", s.SleepLimitExceeded, OmitEmpty);
  }
};

}  // namespace adk::sandbox::shell
