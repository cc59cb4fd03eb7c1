// The sandbox lifecycle: installing, querying and removing the sandbox account of this machine,
// the directories the sandbox works with and the availability probe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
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
  // name in /usr/bin, or empty for /usr/bin/bwrap (manager::ResolveLinuxSandboxExecutable).
  std::string LinuxSandboxExecutable;
  // NamespaceNetwork gives every sandbox a network namespace of its own even where the kernel
  // offers the scopes (sandbox.linux_network_namespace; manager::SandboxManager).
  bool NamespaceNetwork = false;
  friend bool operator==(const SandboxRuntimeConfig&, const SandboxRuntimeConfig&) = default;
};

// The states SandboxAccountStatus answers: commands are confined ("ready"), the configuration
// turned the sandbox off ("disabled"), or it is on but cannot be set up here ("unavailable").
inline constexpr std::string_view SandboxStateReady = "ready";
inline constexpr std::string_view SandboxStateDisabled = "disabled";
inline constexpr std::string_view SandboxStateUnavailable = "unavailable";

// SandboxLifecycle installs, queries and removes the sandbox account of this machine.
class SandboxLifecycle {
 public:
  virtual ~SandboxLifecycle() = default;
  virtual base::Result<std::string> SandboxAccountStatus(const base::Context& ctx) = 0;
  // SandboxUnavailableReason is why the sandbox is "unavailable" (the last probe's failure);
  // empty in every other state.
  virtual std::string SandboxUnavailableReason() { return {}; }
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

// NewPlatformSandboxLifecycle is this platform's lifecycle. Its status is "disabled" while the
// configuration's switch (enabled(); on when empty) is off; otherwise "ready" once an availability
// probe passed, and "unavailable" after one failed (the reason is logged and kept). A failed probe
// is tried again at the first query after a back-off that starts at ProbeRetryBackoff and doubles
// with each failure in a row up to ProbeRetryBackoffLimit. A probe runs under the asking query's
// context, bounded by ProbeLimit; queries that come meanwhile wait for it within their own
// context. An install succeeds and an uninstall does nothing. probe replaces ProbeSandboxRuntime
// and clock the real clock (tests).
std::shared_ptr<SandboxLifecycle> NewPlatformSandboxLifecycle(SandboxRuntimeConfig cfg,
                                                              std::function<bool()> enabled = nullptr,
                                                              SandboxProbe probe = nullptr,
                                                              const base::Clock* clock = nullptr);

inline constexpr base::Duration ProbeLimit = std::chrono::seconds(10);
inline constexpr base::Duration ProbeRetryBackoff = std::chrono::milliseconds(250);
inline constexpr base::Duration ProbeRetryBackoffLimit = std::chrono::minutes(5);

// SandboxInstallErrorName names a lifecycle error for the install metric: "canceled",
// "permission", "unavailable" or "unknown".
std::string SandboxInstallErrorName(const base::Error& err);

}  // namespace quillo::core::sandbox
