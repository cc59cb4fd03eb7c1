#include "quillo/core/methods/account/sandbox.h"

#include <mutex>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/manager/spawn.h"
#include "base/io.h"
#include "base/signal.h"
#include "base/strings.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::account {

const base::Error ErrSandboxLifecycleCanceled = base::New("sandbox lifecycle canceled");
const base::Error ErrSandboxLifecycleUnavailable = base::New("sandbox lifecycle unavailable");
const base::Error ErrSandboxLifecyclePermission = base::New("sandbox lifecycle permission");

namespace {

namespace sberrs = quillo::internal::errors;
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
                          internal::diagnosticlog::ErrorKind(err), "err",
                          internal::diagnosticlog::SafeError(err)})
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

slogs::LoggerPtr sandboxLogger(const base::Context& ctx, std::string_view operation, const dispatch::Request& req,
                               std::string_view stage) {
  return slogs::WithContext(ctx)->WithFields({"component", "sandbox", "operation", std::string(operation),
                                              "rpc_request_id", internal::diagnosticlog::SafeRequestID(req.ID),
                                              "stage", std::string(stage)});
}

void sandboxStatus(const SandboxServices& svc, const base::Context& ctx, const dispatch::Request& req,
                   dispatch::Responder rsp) {
  constexpr std::string_view op = "sandbox.account.status";
  auto lc = svc.Lifecycle();
  if (!lc) {
    sandboxLogger(ctx, op, req, "start")->Warn("sandbox account status query failed: lifecycle capability not wired");
    rsp.FailBusiness(sberrs::CodeMethodNotFound, "NoImpl");
    return;
  }
  sandboxLogger(ctx, op, req, "start")->Debug("sandbox account status query started");
  auto st = lc->SandboxAccountStatus(ctx);
  if (!st) {
    sandboxLogger(ctx, op, req, "query_status")
        ->WithFields({"error_kind", internal::diagnosticlog::ErrorKind(st.error()), "err",
                      internal::diagnosticlog::SafeError(st.error())})
        ->Warn("sandbox account status query failed");
    rsp.FailBusiness(sberrs::CodeInvalidRequest, "SandboxStatusUnavailable");
    return;
  }
  // A degraded sandbox still serves: the client is told it is ready.
  std::string wire = *st == "degraded" ? std::string("ready") : *st;
  sandboxLogger(ctx, op, req, "complete")
      ->WithFields({"state", *st, "wire_state", wire})
      ->Debug("sandbox account status query succeeded");
  rsp.Send(protocol::SandboxAccountStatusResult{wire});
}

void recordSandboxOperation(const SandboxServices& svc, std::string_view operation, std::string_view outcome,
                            std::string_view errorName) {
  auto rec = svc.Recorder ? svc.Recorder() : nullptr;
  if (!rec) return;
  rec->AddCounter(telemetry::MetricSandboxOperationsTotal, 1,
                  {std::string(operation), std::string(outcome), std::string(errorName)});
}

void sandboxInstall(const SandboxServices& svc, const base::Context& ctx, const dispatch::Request& req,
                    dispatch::Responder rsp) {
  constexpr std::string_view op = "sandbox.account.install";
  // The outcome is counted before the answer leaves: a client that has its answer finds it counted.
  auto lc = svc.Lifecycle();
  if (!lc) {
    sandboxLogger(ctx, op, req, "start")->Warn("sandbox account install failed: lifecycle capability not wired");
    recordSandboxOperation(svc, "sandbox.install", telemetry::OutcomeFailure, "unavailable");
    rsp.FailBusiness(sberrs::CodeMethodNotFound, "NoImpl");
    return;
  }
  sandboxLogger(ctx, op, req, "start")->Debug("sandbox account install started");
  if (auto err = lc->SandboxAccountInstall(ctx)) {
    sandboxLogger(ctx, op, req, "install")
        ->WithFields({"error_kind", internal::diagnosticlog::ErrorKind(err), "err",
                      internal::diagnosticlog::SafeError(err)})
        ->Warn("sandbox account install failed");
    std::string_view name = "SandboxInstallFailed";
    if (base::Is(err, ErrSandboxLifecycleCanceled)) {
      name = "SandboxInstallCanceled";
    } else if (base::Is(err, ErrSandboxLifecyclePermission)) {
      name = "SandboxInstallPermissionDenied";
    }
    recordSandboxOperation(svc, "sandbox.install", telemetry::OutcomeFailure, SandboxInstallErrorName(err));
    rsp.FailBusiness(sberrs::CodeInvalidRequest, name);
    return;
  }
  sandboxLogger(ctx, op, req, "complete")->WithFields({"installed", true})->Info("sandbox account install succeeded");
  recordSandboxOperation(svc, "sandbox.install", telemetry::OutcomeSuccess, "none");
  rsp.Send(protocol::SandboxAccountInstallResult{true});
}

void sandboxUninstall(const SandboxServices& svc, const base::Context& ctx, const dispatch::Request& req,
                      dispatch::Responder rsp) {
  constexpr std::string_view op = "sandbox.account.uninstall";
  auto lc = svc.Lifecycle();
  if (!lc) {
    sandboxLogger(ctx, op, req, "start")->Warn("sandbox account uninstall failed: lifecycle capability not wired");
    rsp.FailBusiness(sberrs::CodeMethodNotFound, "NoImpl");
    return;
  }
  sandboxLogger(ctx, op, req, "start")->Debug("sandbox account uninstall started");
  lc->SandboxAccountUninstall(ctx);
  // The account stays installed: uninstalling removes nothing on this platform.
  sandboxLogger(ctx, op, req, "complete")
      ->WithFields({"installed", true})
      ->Info("sandbox account uninstall completed without cleanup");
  rsp.Send(protocol::SandboxAccountUninstallResult{true});
}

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
    (void)(*proc)->Wait(base::Context::Background());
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

base::Error RegisterSandbox(dispatch::Table& t, SandboxServices svc) {
  if (!svc.Lifecycle) return base::New("sandbox methods: missing services");
  auto bind = [svc](void (*fn)(const SandboxServices&, const base::Context&, const dispatch::Request&,
                               dispatch::Responder)) {
    return [svc, fn](const base::Context& ctx, const dispatch::Request& req, dispatch::Responder rsp) {
      fn(svc, ctx, req, std::move(rsp));
    };
  };
  using dispatch::Access;
  using dispatch::Scope;
  return base::Join(
      t.Handle(protocol::MethodSandboxAccountStatus, Scope::Unscoped, Access::Anonymous, bind(sandboxStatus)),
      t.Handle(protocol::MethodSandboxAccountInstall, Scope::Unscoped, Access::Anonymous, bind(sandboxInstall)),
      t.Handle(protocol::MethodSandboxAccountUninstall, Scope::Unscoped, Access::Anonymous, bind(sandboxUninstall)));
}

}  // namespace quillo::core::methods::account
