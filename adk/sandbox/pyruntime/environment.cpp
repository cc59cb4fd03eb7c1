#include "adk/sandbox/pyruntime/environment.h"

#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/pyruntime/policy.h"
#include "adk/sandbox/shell/cabundle.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"

namespace adk::sandbox::pyruntime {

namespace {

domain::Environment asMap(const Environment& env) {
  domain::Environment out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

}  // namespace

Environment sanitizedPythonEnv(const std::optional<Environment>& server) {
  const Environment& from = server ? *server : shell::ProcessEnvironment();
  Environment out;
  out.reserve(from.size() + 4);
  for (const auto& e : from) {
    const std::string key = base::ToUpper(shell::environmentKey(e));
    if (key.starts_with("PYTHON") || key == "VIRTUAL_ENV" || key == "__PYVENV_LAUNCHER__") continue;
    out.push_back(e);
  }
  for (const char* add : {"PYTHONNOUSERSITE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "PYTHONUNBUFFERED=1"})
    out.emplace_back(add);
  return out;
}

Environment pythonSpawnEnv(std::string_view mode, const std::string& executable, std::string_view runtimeRoot,
                           const PythonSpawnEnvOptions& opts) {
  // A confined worker inherits only the allowed names of the server's environment.
  Environment env = opts.Confined
                        ? sanitizedPythonEnv(shell::ConfinedEnvironment(
                              opts.Server ? *opts.Server : shell::ProcessEnvironment(), opts.EnvironmentAllowlist))
                        : sanitizedPythonEnv(opts.Server);
  env = (opts.CABundle ? *opts.CABundle : shell::ProcessCABundle()).EnvWith(env, executable);
  std::optional<domain::Environment> server;
  if (opts.Server) server = asMap(*opts.Server);
  env = shell::mergeEnvironment(env, shell::temporaryDirectoryOverlayFrom(domain::HostTemporaryDirectories(server)));
  env = shell::withoutEnvironmentKey(env, "PIP_CACHE_DIR");
  if (std::string pip = shell::pythonPackageCacheDir(runtimeRoot); !pip.empty())
    env = shell::mergeEnvironment(env, {"PIP_CACHE_DIR=" + pip});
  env = shell::confinedToolEnvironment(env, opts.ConfinedDir);
  // The confined mode's Git TLS overlay is empty on this platform, as on the desktop one.
  env = shell::mergeEnvironment(env, {std::string(PolicyModeVariable) + "=" + std::string(mode)});
  return env;
}

ProbeOutput runPythonProbeInDir(const base::Context& ctx, const std::string& executable, const std::string& dir,
                                const Environment& env, const std::vector<std::string>& args) {
  std::string cwd = dir;
  if (cwd.empty()) {
    auto wd = base::fs::Getwd();
    cwd = wd ? *wd : "/";
  }
  auto started = pty::Spawn({.Program = executable, .Args = args, .Cwd = cwd, .Env = asMap(env)});
  if (!started) return {.Err = started.error()};
  // Standard error is read and dropped, so a chatty child never blocks on a full pipe; an ended
  // context kills the probe's whole domain.
  pty::CapturedRun run = pty::Capture(ctx, **started, {.MaxStderr = 0});
  return {.Stdout = std::move(run.Stdout), .Err = ctx.Err() ? ctx.Err() : run.Err};
}

std::string pythonProbeFallbackWorkdir() {
  if (auto wd = base::fs::Getwd(); wd && base::fs::IsAbs(*wd)) {
    if (auto st = base::fs::Stat(*wd); st && st->IsDir()) return *wd;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  auto abs = base::fs::Abs(dir);
  return abs ? *abs : dir;
}

ProbeOutput runPythonSandboxProbe(const base::Context& ctx, const std::string& sandboxDataDir,
                                  const std::string& executable, const std::string& dir,
                                  const domain::PermissionProfile& profile, const Environment& env,
                                  const std::vector<std::string>& args, bool namespaceNetwork) {
  const std::string cwd = base::TrimSpace(dir).empty() ? pythonProbeFallbackWorkdir() : dir;
  auto spawned = manager::Spawn(ctx,
                                {.Profile = profile,
                                 .Program = executable,
                                 .Args = args,
                                 .Cwd = cwd,
                                 .Env = env,
                                 .SandboxDataDir = sandboxDataDir},
                                manager::SandboxManager{.NamespaceNetwork = namespaceNetwork});
  if (!spawned) return {.Err = spawned.error()};
  (void)(*spawned)->CloseStdin();  // the probe reads nothing; a close error leaves nothing to undo
  pty::CapturedRun run = pty::Capture(ctx, **spawned, {.MaxStderr = 0});
  return {.Stdout = std::move(run.Stdout), .Err = run.Err};
}

pythonProbeFunc WithSandboxProbe(std::string bootstrapWorkdir, domain::PermissionProfile profile,
                                 std::string sandboxDataDir, bool namespaceNetwork) {
  return [bootstrapWorkdir = std::move(bootstrapWorkdir), profile = std::move(profile),
          sandboxDataDir = std::move(sandboxDataDir), namespaceNetwork](
             const base::Context& ctx, const std::string& executable, const std::string& dir,
             const Environment& env, const std::vector<std::string>& args) {
    const std::string cwd = base::TrimSpace(dir).empty() ? bootstrapWorkdir : dir;
    return runPythonSandboxProbe(ctx, sandboxDataDir, executable, cwd, profile, env, args, namespaceNetwork);
  };
}

}  // namespace adk::sandbox::pyruntime
