#include "quillo/core/sandbox/lifecycle.h"

#include <mutex>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/manager/spawn.h"
#include "base/detached.h"
#include "base/io.h"
#include "base/signal.h"
#include "base/strings.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::sandbox {

const base::Error ErrSandboxLifecycleCanceled = base::New("sandbox lifecycle canceled");
const base::Error ErrSandboxLifecycleUnavailable = base::New("sandbox lifecycle unavailable");
const base::Error ErrSandboxLifecyclePermission = base::New("sandbox lifecycle permission");

namespace {

namespace slogs = rer_over::pkg::logs;

// probeLimit bounds the availability probe; it runs once, whoever asked first.
constexpr base::Duration probeLimit = std::chrono::seconds(30);

class platformSandboxLifecycle final : public SandboxLifecycle {
 public:
  platformSandboxLifecycle(SandboxRuntimeConfig cfg, std::function<bool()> enabled, SandboxProbe probe)
      : cfg_(std::move(cfg)), enabled_(std::move(enabled)), probe_(std::move(probe)) {
    if (!probe_) probe_ = [cfg = cfg_](const base::Context& ctx) { return ProbeSandboxRuntime(ctx, cfg); };
  }
  base::Result<std::string> SandboxAccountStatus(const base::Context& ctx) override {
    bool run = false;
    {
      std::lock_guard g(mu_);
      run = !probing_;
      probing_ = true;
    }
    if (run) {
      // The probe is not the asker's: a caller that gives up leaves it running for the next one.
      auto [pctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), probeLimit);
      base::Error err = probe_(pctx);
      cancel();
      if (err) {
        slogs::WithContext(ctx)
            ->WithFields({"component", "sandbox", "operation", "sandbox.probe", "error_kind",
                          quillo::internal::diagnosticlog::ErrorKind(err), "err",
                          quillo::internal::diagnosticlog::SafeError(err)})
            ->Warn("sandbox unavailable: the availability probe failed");
      }
      {
        std::lock_guard g(mu_);
        state_ = err ? "unavailable" : "ready";
      }
      probed_.Fire();
    }
    base::Signal wake;
    base::Subscription probed = probed_.OnFire([wake] { wake.Fire(); });
    base::Subscription canceled = ctx.Done().OnFire([wake] { wake.Fire(); });
    wake.Wait();
    if (!probed_.Fired()) return std::unexpected(ctx.Err());
    std::lock_guard g(mu_);
    return state_;
  }
  base::Error SandboxAccountInstall(const base::Context&) override { return {}; }
  void SandboxAccountUninstall(const base::Context&) override {}
  bool SandboxEnabled() const override { return !enabled_ || enabled_(); }
  base::Error Close() override { return {}; }

 private:
  SandboxRuntimeConfig cfg_;
  std::function<bool()> enabled_;
  SandboxProbe probe_;
  std::mutex mu_;
  bool probing_ = false;  // guarded by mu_
  std::string state_;     // guarded by mu_
  base::Signal probed_;
};

}  // namespace

std::shared_ptr<SandboxLifecycle> NewPlatformSandboxLifecycle(SandboxRuntimeConfig cfg,
                                                              std::function<bool()> enabled,
                                                              SandboxProbe probe) {
  return std::make_shared<platformSandboxLifecycle>(std::move(cfg), std::move(enabled), std::move(probe));
}

base::Error ProbeSandboxRuntime(const base::Context& ctx, const SandboxRuntimeConfig& cfg) {
  // A command the sandbox must confine (private network, read-only disk but the temporary
  // directories), so the platform's sandbox is really set up.
  auto profile = adk::sandbox::domain::WorkspaceWriteProfile({}, {}, {}, "restricted");
  if (!profile) return profile.error();
  auto proc = adk::sandbox::manager::Spawn(ctx, {.Profile = *profile,
                                                 .Program = "true",
                                                 .Cwd = "/",
                                                 .LinuxSandboxExecutable = cfg.LinuxSandboxExecutable});
  if (!proc) return proc.error();
  base::Error exit = (*proc)->Wait(ctx);
  if (exit && !(*proc)->ExitCode()) {
    (void)(*proc)->Kill();  // the probe overran its time; its result is the time-out
    (void)(*proc)->Wait(base::Detached());
  }
  std::string why;
  if (exit && (*proc)->Stderr)
    why = std::string(base::TrimSpace(base::ReadAll(*(*proc)->Stderr, 4096).value_or("")));
  (void)(*proc)->CloseStreams();  // nothing more is read
  if (!exit) return {};
  return why.empty() ? base::Errorf("sandbox probe: %w", exit)
                     : base::Errorf("sandbox probe: %w: %s", exit, why);
}

std::string SandboxInstallErrorName(const base::Error& err) {
  if (base::Is(err, ErrSandboxLifecycleCanceled)) return "canceled";
  if (base::Is(err, ErrSandboxLifecyclePermission)) return "permission";
  if (base::Is(err, ErrSandboxLifecycleUnavailable)) return "unavailable";
  return "unknown";
}

}  // namespace quillo::core::sandbox
