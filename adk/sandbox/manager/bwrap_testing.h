// What the Linux sandbox can do on the machine the tests run on. Containers may refuse namespaces;
// a test of an aspect the machine refuses skips with the reason, and only that aspect.
#pragma once

#include <string>
#include <vector>

#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/strings.h"

namespace adk::sandbox::manager::testing {

struct BwrapSupport {
  std::string Path;       // the bwrap program; empty when there is none
  std::string NoSandbox;  // why no sandbox can be made here; empty when one can
  std::string NoNetwork;  // why no private network namespace can be made; empty when one can
};

// tryBwrap runs bwrap with the sandbox's namespace options around /bin/true; the error output
// when that fails.
inline std::string tryBwrap(const std::string& path, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--new-session",
                                   "--die-with-parent",
                                   "--unshare-pid",
                                   "--cap-drop",
                                   "ALL",
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--", "/bin/true"});
  auto p = pty::Spawn({.Program = path, .Args = args, .Cwd = "/"});
  if (!p) return p.error().Text();
  std::string err = pty::testing::ReadAllText(*(*p)->Stderr);
  base::Error exit = (*p)->Wait(base::Context::Background());
  if (!exit) return {};
  return std::string(base::TrimSpace(err.empty() ? exit.Text() : err));
}

inline const BwrapSupport& ProbeBwrap() {
  static const BwrapSupport support = [] {
    BwrapSupport s;
    auto pinned = ResolveLinuxSandboxExecutable("");
    if (!pinned) {
      s.NoSandbox = IsLinuxSandboxExecutableMissing(pinned.error())
                        ? "bwrap is not installed (scripts/bootstrap installs bubblewrap)"
                        : pinned.error().Text();
      return s;
    }
    s.Path = pinned->Path;
    if (std::string why = tryBwrap(s.Path, {}); !why.empty()) {
      s.NoSandbox = "this machine refuses bwrap's mount and PID namespaces: " + why;
      return s;
    }
    if (std::string why = tryBwrap(s.Path, {"--unshare-net"}); !why.empty())
      s.NoNetwork = "this machine refuses bwrap a network namespace: " + why;
    return s;
  }();
  return support;
}

}  // namespace adk::sandbox::manager::testing
