#include "quillo/core/agent/python_workers.h"

#include <nlohmann/json.hpp>

#include "quillo/core/toolruntime/profile.h"

namespace quillo::core::agent {

SessionPythonWorkers::SessionPythonWorkers(adk::sandbox::pyworker::ExecutorOptions opts,
                                           std::shared_ptr<const runs::SessionProfile> managedProfile,
                                           bool fullAccess)
    : exec_(std::move(opts)), managedProfile_(std::move(managedProfile)), fullAccess_(fullAccess) {}

base::Result<Json> SessionPythonWorkers::ExecuteFullAccess(const base::Context& ctx, const std::string& code,
                                                           const std::map<std::string, std::string>& env) {
  if (!fullAccess_) return std::unexpected(base::New("python full-access worker is not configured"));
  return exec_.ExecuteFullAccess(ctx, code, env);
}

base::Result<Json> SessionPythonWorkers::ExecuteManaged(const base::Context& ctx, const std::string& code,
                                                        const std::map<std::string, std::string>& env) {
  if (managedProfile_) {
    if (base::Error err = managedProfile_->SandboxedRunError()) return std::unexpected(err);
  }
  return exec_.ExecuteManaged(ctx, code, env);
}

void SessionPythonWorkers::SetCallbacks(PythonStreamHandler stream, PythonPermissionHandler permission) {
  adk::sandbox::pyworker::StreamHandler onStream;
  if (stream) {
    onStream = [stream](const std::string& id, const std::string& name, const std::string& text) {
      stream(Json{{"id", id}, {"stream", name}, {"text", text}});
    };
  }
  exec_.SetCallbacks(std::move(onStream), std::move(permission));
}

std::shared_ptr<SessionPythonWorkers> NewSessionPythonWorkers(const runs::PythonExecutorSetup& setup) {
  adk::sandbox::pyworker::ExecutorOptions opts{.PythonExe = setup.PythonPath,
                                               .RuntimeRoot = setup.RuntimeRoot,
                                               .Workdir = setup.Workdir,
                                               .SandboxDataDir = setup.SandboxDataDir,
                                               .SandboxAvailable = setup.SandboxAvailable,
                                               .PrepareRuntime = setup.PrepareRuntime,
                                               .Lifetime = setup.Lifetime,
                                               .ManagedConfinedDir = setup.ConfinedDir,
                                               .EnvironmentAllowlist = setup.EnvironmentAllowlist,
                                               .NamespaceNetwork = setup.NamespaceNetwork};
  // Every session's full-access worker runs under the one full-access profile.
  if (setup.FullAccessProfile)
    opts.FullAccessProfile = adk::sandbox::domain::SharedProfile(
        adk::sandbox::domain::InternProfile(*setup.FullAccessProfile), {}, {});
  if (setup.ManagedProfile) opts.ManagedProfile = setup.ManagedProfile->Profile;
  return std::make_shared<SessionPythonWorkers>(std::move(opts), setup.ManagedProfile,
                                                setup.FullAccessProfile != nullptr);
}

}  // namespace quillo::core::agent
