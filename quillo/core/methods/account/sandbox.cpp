#include "quillo/core/methods/account/sandbox.h"

#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::account {

namespace {

namespace sberrs = quillo::internal::errors;
namespace slogs = rer_over::pkg::logs;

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
    if (base::Is(err, sandbox::ErrSandboxLifecycleCanceled)) {
      name = "SandboxInstallCanceled";
    } else if (base::Is(err, sandbox::ErrSandboxLifecyclePermission)) {
      name = "SandboxInstallPermissionDenied";
    }
    recordSandboxOperation(svc, "sandbox.install", telemetry::OutcomeFailure, sandbox::SandboxInstallErrorName(err));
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
