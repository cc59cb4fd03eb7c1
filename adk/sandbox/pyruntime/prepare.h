// Preparation of the configured Python runtime before a worker starts: find the runtime's global
// site-packages folder (purelib), install the site policy module there, remove stale and legacy
// policy files, and prove with a probe run that exactly this module loads with the expected
// identity. The lease it returns keeps every other preparation of the same runtime root waiting
// until the worker has started.
//
// Preparations of one root in one process take turns through the root's gate; preparations in
// different processes through an advisory lock on ".quillo-app-server-policy.lock" in purelib.
// Code signing of the interpreter exists only on the desktop platform and does nothing here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adk/sandbox/pyruntime/environment.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::shell {
class RuntimeDiagnostics;
}

namespace adk::sandbox::pyruntime {

// pythonRuntime is a prepared runtime.
struct pythonRuntime {
  std::string exe;      // canonical absolute interpreter path
  std::string root;     // canonical runtime root
  std::string purelib;  // canonical site-packages folder holding the policy module
  std::string digest;   // the policy digest
  std::string mode;     // the policy mode prepared for
};

inline constexpr std::string_view PolicyLockName = ".quillo-app-server-policy.lock";

// pythonRuntimeFileLock holds an exclusive advisory lock on an open file while it is open.
class pythonRuntimeFileLock {
 public:
  explicit pythonRuntimeFileLock(int fd) : fd_(fd) {}
  ~pythonRuntimeFileLock();
  pythonRuntimeFileLock(const pythonRuntimeFileLock&) = delete;
  pythonRuntimeFileLock& operator=(const pythonRuntimeFileLock&) = delete;
  // Close unlocks, then closes the file, and returns the close error; later calls do nothing.
  base::Error Close();

 private:
  int fd_ = -1;
};

using pythonRuntimeLockFunc =
    std::function<base::Result<std::unique_ptr<pythonRuntimeFileLock>>(const base::Context&, const std::string&)>;

// lockPythonRuntime opens (creating with 0600) and locks the file, trying again every 10 ms until
// the lock is free or the context ends.
base::Result<std::unique_ptr<pythonRuntimeFileLock>> lockPythonRuntime(const base::Context& ctx,
                                                                        const std::string& path);

// PrepareOptions are the replaceable collaborators of one preparation; empty fields take their
// defaults.
struct PrepareOptions {
  pythonRuntimeLockFunc AcquireLock;  // lockPythonRuntime
  pythonProbeFunc Probe;              // runPythonProbeInDir; WithSandboxProbe runs it sandboxed
  base::Duration ProbeTimeout{};      // below 1 ns: 10 s
  std::shared_ptr<shell::RuntimeDiagnostics> Diagnostics;  // a sink writing to the standard logger
  std::string Mode;                   // "static" when empty
  PythonSpawnEnvOptions Env;          // the probes' environment settings
  const base::Clock* Clock = nullptr;  // durations of diagnostics; the real clock when null
};

// pythonRuntimeLease gives back what a successful preparation holds: the purelib lock, then the
// root's gate. Release runs once, whoever calls it.
class pythonRuntimeLease {
 public:
  explicit pythonRuntimeLease(std::function<void()> release) : release_(std::move(release)) {}
  ~pythonRuntimeLease() { Release(); }
  pythonRuntimeLease(const pythonRuntimeLease&) = delete;
  pythonRuntimeLease& operator=(const pythonRuntimeLease&) = delete;
  void Release();

 private:
  std::once_flag once_;
  std::function<void()> release_;
};

struct PreparedPythonRuntime {
  std::unique_ptr<pythonRuntimeLease> Lease;
  pythonRuntime Runtime;
};

// preparePythonRuntime prepares the runtime of executable under root. On failure nothing stays
// held. Every worker start runs it in full.
base::Result<PreparedPythonRuntime> preparePythonRuntime(const base::Context& ctx, const std::string& executable,
                                                         const std::string& root, PrepareOptions opts = {});

// ensurePythonLibraryValidationEntitlement signs the interpreter on the desktop platform; there is
// no code signing here, so it does nothing.
void ensurePythonLibraryValidationEntitlement(std::string_view executable);

// pathContained: both made absolute and cleaned, path equals root or lies below it (byte-wise).
bool pathContained(std::string_view path, std::string_view root);

namespace internal {
// The steps of the preparation, for tests.
base::Error cleanupStalePythonPolicyArtifacts(const std::string& purelib);
base::Error replacePythonRuntimeFile(const std::string& tmp, const std::string& dest, const std::string& dir);
base::Error clearPythonPyc(const std::string& dir, std::string_view pattern);
}  // namespace internal

}  // namespace adk::sandbox::pyruntime
