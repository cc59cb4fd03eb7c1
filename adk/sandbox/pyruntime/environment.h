// The environment of every Python process the server starts for a configured runtime (the
// workers and the probes of the runtime preparation), and the two probe runners: one runs the
// interpreter directly, the other through the sandboxed spawn entry under a permission profile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/shell/environment.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::shell {
class CombinedCABundle;
}

namespace adk::sandbox::pyruntime {

using Environment = shell::Environment;

// sanitizedPythonEnv is the server's environment (or server) without the PYTHON*, VIRTUAL_ENV and
// __PYVENV_LAUNCHER__ entries (names compared upper-cased), followed by PYTHONNOUSERSITE=1,
// PYTHONIOENCODING=utf-8, PYTHONUTF8=1 and PYTHONUNBUFFERED=1.
Environment sanitizedPythonEnv(const std::optional<Environment>& server = std::nullopt);

struct PythonSpawnEnvOptions {
  std::optional<Environment> Server;          // the server's own environment when absent
  shell::CombinedCABundle* CABundle = nullptr;  // the process's bundle cache when null
  // ConfinedDir is a confined worker's folder of installed packages; empty for any other process.
  std::string ConfinedDir;
  // Confined: the process runs in the sandbox; it gets no credential or desktop-session variable
  // of the server's environment (shell::ConfinedEnvironment).
  bool Confined = false;
  // EnvironmentAllowlist names what a confined process inherits beside the fixed names: the
  // configuration's sandbox.environment_allowlist.
  std::vector<std::string> EnvironmentAllowlist;
};

// pythonSpawnEnv is the environment of a Python process of the runtime: the sanitised environment
// with the combined CA bundle, the temporary folders, PIP_CACHE_DIR in the runtime root (any
// inherited one dropped, whatever its case) and QUILLO_SANDBOX_POLICY_MODE set to mode. With a
// ConfinedDir the package tools point into it instead (shell::confinedToolEnvironment): the worker
// then installs packages into PYTHONUSERBASE and imports them from there.
Environment pythonSpawnEnv(std::string_view mode, const std::string& executable, std::string_view runtimeRoot,
                           const PythonSpawnEnvOptions& opts = {});

// ProbeOutput is what a probe run gives back: the child's standard output (what it wrote so far
// when it failed) and the failure.
struct ProbeOutput {
  std::string Stdout;
  base::Error Err;
};

// pythonProbeFunc runs the executable with the environment (exactly) and the arguments in dir
// (empty: the runner's default); the context carries the deadline.
using pythonProbeFunc =
    std::function<ProbeOutput(const base::Context& ctx, const std::string& executable, const std::string& dir,
                              const Environment& env, const std::vector<std::string>& args)>;

// runPythonProbeInDir starts the interpreter as the leader of its own process group with only
// standard input, output and error; past the context's end its whole process group is killed and
// the context's error comes back with the output so far. Standard error is never returned.
ProbeOutput runPythonProbeInDir(const base::Context& ctx, const std::string& executable, const std::string& dir,
                                const Environment& env, const std::vector<std::string>& args);

// runPythonSandboxProbe runs the interpreter through the sandboxed spawn entry under profile; a
// blank dir is pythonProbeFallbackWorkdir. Past the context's end the child is killed and the exit
// error of the killed process comes back. namespaceNetwork: its sandbox takes the namespace form of
// the network (manager::SandboxManager::NamespaceNetwork).
ProbeOutput runPythonSandboxProbe(const base::Context& ctx, const std::string& sandboxDataDir,
                                  const std::string& executable, const std::string& dir,
                                  const domain::PermissionProfile& profile, const Environment& env,
                                  const std::vector<std::string>& args, bool namespaceNetwork = false);

// pythonProbeFallbackWorkdir: the server's working folder when it is absolute and exists, else
// TMPDIR ("/tmp" when empty) made absolute.
std::string pythonProbeFallbackWorkdir();

// WithSandboxProbe is the probe runner of runPythonSandboxProbe under profile and data folder; a
// blank working folder asked by the preparation is the bootstrap folder.
pythonProbeFunc WithSandboxProbe(std::string bootstrapWorkdir, domain::PermissionProfile profile,
                                 std::string sandboxDataDir, bool namespaceNetwork = false);

}  // namespace adk::sandbox::pyruntime
