// Where the office suite's executable is: VELOCLI_PATH, else the default installation path (a
// build setting), else a file named velocli in an absolute folder of PATH; in each case a file of
// root or the user that nobody else may write. A look-up answers with nothing rather than
// failing; callers decide what that means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace velocli::discovery {

struct ExeLocation {
  std::string path;      // as found: not made absolute, not checked for execute permission
  uint8_t infocode = 0;  // 1 VELOCLI_PATH, 3 the default installation path, 5 PATH
};

// DefaultSuitePath is the default installation path of the build.
const char* DefaultSuitePath();

std::optional<ExeLocation> find_velocli_exe();

namespace internal {
// Sources are what find_velocli_exe looks at: the two variables (none when unset) and the default
// path, and the file of the running program, which the PATH step passes over.
struct Sources {
  std::optional<std::string> velocli_path;
  std::string default_path;
  std::optional<std::string> path;
  std::string self_exe = "/proc/self/exe";
  uid_t user = ::geteuid();  // whose files, beside root's, may be the suite
};
std::optional<ExeLocation> Find(const Sources& s);
}  // namespace internal

}  // namespace velocli::discovery
