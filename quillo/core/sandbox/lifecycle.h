// The sandbox lifecycle: installing, querying and removing the sandbox account of this machine,
// the directories the sandbox works with and the availability probe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::core::sandbox {

// The lifecycle's sentinel errors; a lifecycle error may wrap one of them.
extern const base::Error ErrSandboxLifecycleCanceled;     // "sandbox lifecycle canceled"
extern const base::Error ErrSandboxLifecycleUnavailable;  // "sandbox lifecycle unavailable"
extern const base::Error ErrSandboxLifecyclePermission;   // "sandbox lifecycle permission"

// SandboxRuntimeConfig is the set of directories the sandbox works with.
struct SandboxRuntimeConfig {
  std::string SandboxDataDir;                         // state_dir
  std::vector<std::string> ReadRoots;                 // read_roots
  std::vector<std::string> WriteRoots;                // write_roots
  std::vector<std::string> WarmWriteRoots;            // warm_write_roots, left out when empty
  std::vector<std::string> ManagedReadRootBlacklist;  // managed_read_root_blacklist, left out when empty
  // LinuxSandboxExecutable is the bwrap setting (sandbox.linux_sandbox_executable_path): a path, a
  // name on the PATH, or empty for "bwrap" on the PATH.
  std::string LinuxSandboxExecutable;
  friend bool operator==(const SandboxRuntimeConfig&, const SandboxRuntimeConfig&) = default;
};

// SandboxLifecycle installs, queries and removes the sandbox account of this machine.
class SandboxLifecycle {
 public:
  virtual ~SandboxLifecycle() = default;
  virtual base::Result<std::string> SandboxAccountStatus(const base::Context& ctx) = 0;
  virtual base::Error SandboxAccountInstall(const base::Context& ctx) = 0;
  virtual void SandboxAccountUninstall(const base::Context& ctx) = 0;
  virtual bool SandboxEnabled() const = 0;
  virtual base::Error Close() = 0;
};

// SandboxProbe starts one sandboxed command and says whether the sandbox works on this machine.
using SandboxProbe = std::function<base::Error(const base::Context&)>;

// ProbeSandboxRuntime is the real probe: a command under a restricted profile through the sandbox's
// spawn entry, with cfg's Linux sandbox setting.
base::Error ProbeSandboxRuntime(const base::Context& ctx, const SandboxRuntimeConfig& cfg);

// NewPlatformSandboxLifecycle is this platform's lifecycle. Its status is "ready" once the one
// availability probe passed and "unavailable" when it failed (the reason is logged); the probe runs
// at the first status query and its answer stands. An install succeeds and an uninstall does
// nothing. SandboxEnabled is enabled()'s answer (the configuration's sandbox switch); yes when it
// is empty. probe replaces ProbeSandboxRuntime (tests).
std::shared_ptr<SandboxLifecycle> NewPlatformSandboxLifecycle(SandboxRuntimeConfig cfg,
                                                              std::function<bool()> enabled = nullptr,
                                                              SandboxProbe probe = nullptr);

// SandboxInstallErrorName names a lifecycle error for the install metric: "canceled",
// "permission", "unavailable" or "unknown".
std::string SandboxInstallErrorName(const base::Error& err);

}  // namespace quillo::core::sandbox
