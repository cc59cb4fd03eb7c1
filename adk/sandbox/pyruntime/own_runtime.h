// The Python runtime the server makes for itself when none is configured (the desktop platform
// ships one with its client): a virtual environment of the machine's python3, with its own copy of
// the interpreter so that the runtime checks find it inside the runtime root, that sees the
// system's packages (numpy, pandas, matplotlib, requests from the distribution), in a folder of
// the server's data directory.
//
// It is made whole or not at all: built in a temporary folder beside its place, then renamed into
// it. Servers sharing the data directory take turns through an advisory lock on a file beside it,
// so it is built once; a server that finds it made uses it. One whose interpreter no longer runs
// (deleted, or the system's Python it was made from is gone) is made again.
//
//   OwnPythonRuntime own({.Root = dataDir + "/python/runtime"});
//   if (auto err = own.Ensure(ctx)) ...;   // own.Executable() is Root/bin/python
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::pyruntime {

// OwnRuntimeLockName and OwnRuntimeBuildPrefix name the lock file and the folders of builds in
// progress, beside the runtime's folder.
inline constexpr std::string_view OwnRuntimeLockName = ".runtime.lock";
inline constexpr std::string_view OwnRuntimeBuildPrefix = ".runtime-build-";
// OwnRuntimeSitePackagesFile is the path file in the runtime's site-packages that names the
// system's package folders: the workers start Python without its site machinery and add only
// that folder (with its path files), so the virtual environment's own switch does not reach them.
inline constexpr std::string_view OwnRuntimeSitePackagesFile = "quillo-system-site-packages.pth";

struct OwnRuntimeOptions {
  std::string Root;  // the runtime's folder; absolute
  // Interpreters the runtime may be made from, the first that runs being taken; empty: the
  // distribution's /usr/bin/python3 (it sees the distribution's packages), then python3 on the
  // search path.
  std::vector<std::string> Interpreters;
  base::Duration StepTimeout{};  // each run of an interpreter; below 1 ns: 120 s
  // RetryAfter is how long a build that failed answers the calls after it, which would otherwise
  // each build again in turn; below 1 ns: 30 s. A build cut short by its caller's context is no
  // failure: the next call builds.
  base::Duration RetryAfter{};
  const base::Clock* Clock = nullptr;  // nullptr: the real clock
};

class OwnPythonRuntime {
 public:
  explicit OwnPythonRuntime(OwnRuntimeOptions opts);

  const std::string& Root() const { return root_; }
  // Executable is the runtime's interpreter, Root/bin/python.
  const std::string& Executable() const { return exe_; }

  // Reserve makes the runtime's folder, empty, when nothing stands in its place: what binds the
  // folder (a session's sandbox) is then the same before the runtime is made and after. Ensure
  // sets whatever stands there aside when it makes the runtime.
  base::Error Reserve();

  // Ensure makes the runtime usable: once it has been found or made, later calls only check that
  // its interpreter is still there. Callers of one process take turns; a call gives up when its
  // context ends; for RetryAfter after a failed build the calls answer its error.
  base::Error Ensure(const base::Context& ctx);

 private:
  base::Error ensureLocked(const base::Context& ctx);
  base::Error build(const base::Context& ctx, const std::string& origin);

  std::string root_, exe_, parent_;
  std::vector<std::string> interpreters_;
  base::Duration stepTimeout_;
  base::Duration retryAfter_;
  const base::Clock& clock_;
  base::Chan<int> gate_{1};  // holds its token while no Ensure runs
  std::atomic<bool> ready_{false};
  // The last failed build, read and written only by the holder of the gate's token.
  base::Error failed_;
  base::Time failedAt_;
};

}  // namespace adk::sandbox::pyruntime
