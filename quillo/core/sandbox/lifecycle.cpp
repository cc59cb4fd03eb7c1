#include "quillo/core/sandbox/lifecycle.h"

#include <algorithm>
#include <mutex>
#include <optional>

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

class platformSandboxLifecycle final : public SandboxLifecycle {
 public:
  platformSandboxLifecycle(SandboxRuntimeConfig cfg, std::function<bool()> enabled, SandboxProbe probe,
                           const base::Clock* clock)
      : cfg_(std::move(cfg)),
        enabled_(std::move(enabled)),
        probe_(std::move(probe)),
        clock_(clock ? clock : &base::RealClock()) {
    if (!probe_) probe_ = [cfg = cfg_](const base::Context& ctx) { return ProbeSandboxRuntime(ctx, cfg); };
  }
  base::Result<std::string> SandboxAccountStatus(const base::Context& ctx) override {
    if (!SandboxEnabled()) return std::string(SandboxStateDisabled);
    for (;;) {
      std::optional<base::Signal> running;
      {
        std::lock_guard g(mu_);
        if (ready_) return std::string(SandboxStateReady);
        // A query out of time is answered with the last failure, if there is one.
        if (failure_ && (clock_->Now() < retryAt_ || ctx.Err())) return std::string(SandboxStateUnavailable);
        if (base::Error err = ctx.Err()) return std::unexpected(err);
        if (probing_) {
          running = round_;
        } else {
          probing_ = true;
          round_ = base::Signal();
        }
      }
      if (running) {
        // Another query's probe runs: its answer is this one's, if it comes in this one's time.
        base::Signal wake;
        base::Subscription done = running->OnFire([wake] { wake.Fire(); });
        base::Subscription gone = ctx.Done().OnFire([wake] { wake.Fire(); });
        wake.Wait();
        if (!running->Fired()) return std::unexpected(ctx.Err());
        continue;
      }
      probe(ctx);
    }
  }
  std::string SandboxUnavailableReason() override {
    if (!SandboxEnabled()) return {};
    std::lock_guard g(mu_);
    return ready_ || !failure_ ? std::string() : failure_.Text();
  }
  base::Error SandboxAccountInstall(const base::Context&) override { return {}; }
  void SandboxAccountUninstall(const base::Context&) override {}
  bool SandboxEnabled() const override { return !enabled_ || enabled_(); }
  base::Error Close() override { return {}; }

 private:
  // probe runs one probe under the asker's context and records its answer. A probe its asker
  // cancelled answers nothing; one that ran out of time failed.
  void probe(const base::Context& ctx) {
    auto [pctx, cancel] = base::WithTimeout(ctx, ProbeLimit, *clock_);
    base::Error err = probe_(pctx);
    const base::Error timedOut = pctx.Err();
    cancel();
    const bool cancelled = base::Is(ctx.Err(), base::Canceled);
    if (err && timedOut && !cancelled)
      err = base::Errorf("sandbox probe did not finish within its time: %w", err);
    if (err && !cancelled) {
      slogs::WithContext(ctx)
          ->WithFields({"component", "sandbox", "operation", "sandbox.probe", "error_kind",
                        quillo::internal::diagnosticlog::ErrorKind(err), "err",
                        quillo::internal::diagnosticlog::SafeError(err)})
          ->Warn("sandbox unavailable: the availability probe failed");
    }
    base::Signal round;
    {
      std::lock_guard g(mu_);
      probing_ = false;
      round = round_;
      if (!err) {
        ready_ = true;
        failure_ = {};
      } else if (!cancelled) {
        failure_ = err;
        retryAt_ = clock_->Now() + backoff_;
        backoff_ = std::min(backoff_ * 2, ProbeRetryBackoffLimit);
      }
    }
    round.Fire();
  }

  SandboxRuntimeConfig cfg_;
  std::function<bool()> enabled_;
  SandboxProbe probe_;
  const base::Clock* clock_;
  std::mutex mu_;
  bool probing_ = false;  // guarded by mu_, as everything below
  base::Signal round_;    // fires when the running probe has answered
  bool ready_ = false;
  base::Error failure_;  // the last probe's failure
  base::Time retryAt_{};
  base::Duration backoff_ = ProbeRetryBackoff;
};

}  // namespace

std::shared_ptr<SandboxLifecycle> NewPlatformSandboxLifecycle(SandboxRuntimeConfig cfg,
                                                              std::function<bool()> enabled,
                                                              SandboxProbe probe, const base::Clock* clock) {
  return std::make_shared<platformSandboxLifecycle>(std::move(cfg), std::move(enabled), std::move(probe),
                                                    clock);
}

base::Error ProbeSandboxRuntime(const base::Context& ctx, const SandboxRuntimeConfig& cfg) {
  // A command the sandbox must confine (private network, read-only disk but the temporary
  // directories), so the platform's sandbox is really set up.
  auto profile = adk::sandbox::domain::WorkspaceWriteProfile({}, {}, {}, "restricted");
  if (!profile) return profile.error();
  auto proc = adk::sandbox::manager::Spawn(ctx,
                                           {.Profile = *profile,
                                            .Program = "true",
                                            .Cwd = "/",
                                            .LinuxSandboxExecutable = cfg.LinuxSandboxExecutable},
                                           adk::sandbox::manager::SandboxManager{.NamespaceNetwork = cfg.NamespaceNetwork});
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
