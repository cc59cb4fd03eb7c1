// A shell command never reaches the shell on its command line: it is wrapped in a script text with
// a fixed prelude (recoverable rm/unlink, the python/pip/velocli helpers, the end-of-output
// marker), written to a file in a private folder, and the shell is started with a short fixed
// command that reads the file, changes to the working directory and evaluates the code. Beside it:
// the banned-command check every command passes first, and the hint added when a velocli export
// fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "base/error.h"

namespace adk::sandbox::shell {

// CheckSandboxBanned gives the refusal reason of a banned command, or nothing.
std::optional<std::string> CheckSandboxBanned(std::string_view command);

// ShellScriptPrelude is the fixed text every command's script starts with.
std::string_view ShellScriptPrelude();
// ShellScriptTrailer makes a script end only after the jobs its command left in the background.
std::string_view ShellScriptTrailer();
// ComposeShellScript is prelude, line feed, command, the trailer when asked, line feed.
std::string ComposeShellScript(std::string_view command, bool runToCompletion);

// privateShellScript is "script.sh" in a folder "quillo-bash-*" of the server's private temporary
// folder, which no sandboxed command sees; a sandboxed command is shown its own script's folder
// read-only (ScriptReadEntry).
class privateShellScript {
 public:
  privateShellScript(std::string path, std::string dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // remove deletes the folder once; later calls return no error.
  base::Error remove();

 private:
  std::string path_, dir_;
  std::mutex mu_;
  bool removed_ = false;
};

base::Result<std::shared_ptr<privateShellScript>> writePrivateShellScript(std::string_view text);

// withScriptReadable is profile with the script's folder readable and nothing in it writable: the
// one folder of the private temporary folder a confined command sees. A profile that is not
// restricted comes back as it is.
domain::PermissionProfile withScriptReadable(domain::PermissionProfile profile, const privateShellScript& script);

// bashScriptCommand is the argument list that runs ./script.sh of the current folder in workdir
// (the server's current folder when empty): "-c", the wrapper, the shell path, the folder.
base::Result<std::vector<std::string>> bashScriptCommand(std::string_view shellPath, std::string_view workdir);

inline constexpr std::string_view VeloCliUpgradeHint =
    "VELOCLI 执行失败，可能与 Velo Office 版本、文档状态或访问权限等因素有关。建议优先将 Velo Office 更新至最新版后重试。";

// terminalCommandIsVeloCliExport: the command's last simple command is "velocli <kind> export".
bool terminalCommandIsVeloCliExport(std::string_view command);
// addVeloCliUpgradeHint returns output with the upgrade hint appended when a velocli export failed
// on its own (exit code neither 0 nor 125, no error or status, not the broker proxy's failure).
std::string addVeloCliUpgradeHint(std::string_view command, int64_t exitCode, std::string_view errText,
                                  std::string_view status, std::string output);

}  // namespace adk::sandbox::shell
