#include "velocli/testing/caller_chain.h"

#include <unistd.h>

#include <atomic>

#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"

namespace velocli::testing {

std::string TrustedDir() { return VELOCLI_TRUSTED_DIR; }
std::string LauncherProgram() { return VELOCLI_LAUNCHER_PROGRAM; }

base::Result<CallerChain> CallerChain::Make(bool trusted, const std::string& name) {
  // A folder of its own for each chain: a copy replaced under a running launcher would read as
  // "(deleted)" in its process's executable link.
  static std::atomic<int> made{0};
  const std::string parent = trusted ? TrustedDir() : "/tmp";
  if (auto err = base::fs::MkdirAll(parent, 0755)) return std::unexpected(err);
  const std::string dir =
      base::fs::Join({parent, "chain-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(made.fetch_add(1)) + (trusted ? "" : "-untrusted")});
  (void)base::fs::RemoveAll(dir);  // left by an earlier process of the same id
  if (auto err = base::fs::MkdirAll(dir, 0755)) return std::unexpected(err);
  auto launcher = base::fs::ReadFile(LauncherProgram());
  if (!launcher) return std::unexpected(launcher.error());
  const std::string app = base::fs::Join({dir, name});
  if (auto err = base::fs::WriteFile(app, *launcher, 0755)) return std::unexpected(err);
  return CallerChain(dir, app);
}

CallerChain::~CallerChain() {
  if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);  // best effort: a leftover folder harms no test
}

std::string CallerChain::Program() const {
  return adk::sandbox::pty::LookPath("unshare").value_or("/usr/bin/unshare");
}

std::vector<std::string> CallerChain::Args(const std::string& program,
                                           const std::vector<std::string>& args) const {
  // The namespace's /proc is its own, so that the chain ends at its process 1; the namespace ends
  // with unshare.
  std::vector<std::string> out = {"--pid",           "--fork", "--mount-proc", "--kill-child",
                                  LauncherProgram(), app_,     program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace velocli::testing
