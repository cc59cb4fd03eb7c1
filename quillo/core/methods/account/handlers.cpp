#include "quillo/core/methods/account/handlers.h"

#include <chrono>
#include <cstdlib>

#include "base/fmt.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::account {

namespace {

namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;
using dispatch::Access;
using dispatch::Request;
using dispatch::Responder;
using dispatch::Scope;

constexpr auto accountDrainLimit = std::chrono::seconds(10);

bool envOwnsCredential(auth::AuthManager& mgr) {
  if (mgr.StorageMode() != auth::StorageFile) return false;
  const char* v = std::getenv(std::string(auth::EnvVeloSid).c_str());
  return v != nullptr && *v != '\0';
}

std::string quoteCut(std::string s) {
  if (s.size() > 128) s.resize(128);
  return s;
}

// restartConflict is the answer to a credential change that needs a restart of the server.
errs::RPCErrorSpec restartConflict() {
  return errs::newAccountDetailErrorSpec(errs::CodeInvalidRequest, "ResourceConflict", "", true);
}

void answerLifecycleFailure(Responder& rsp, const base::Error& err) {
  const auto* le = base::As<LifecycleError>(err);
  const uint8_t kind = le ? le->Kind : LifecycleUnauthorized;
  if (kind == LifecycleConflict) {
    rsp.FailSpec(restartConflict());
  } else if (kind == LifecycleUnsupported) {
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
  } else if (kind == LifecycleStorage) {
    // As when the credential alone cannot be stored; a disk that refused it is told as such.
    if (auto local = errs::LocalFaultSpec(err)) {
      rsp.FailSpec(*local);
    } else {
      rsp.FailCode(errs::CodeInternalError);
    }
  } else {
    rsp.FailBusiness(errs::CodeInvalidRequest, "UserUnauthorized");
  }
}

// managerOr answers NoImpl when logins are not managed.
std::shared_ptr<auth::AuthManager> managerOr(const Services& svc, const base::Context& ctx, const Request& req,
                                             std::string_view op, Responder& rsp) {
  auto mgr = svc.Auth();
  if (mgr) return mgr;
  dispatch::logRequestFailure(ctx, "auth", op, "auth_disabled", req.ID, "",
                              base::New("auth manager is not configured"));
  rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
  return nullptr;
}

// previewPause holds the project previews paused while it lives.
struct previewPause {
  explicit previewPause(const Services& svc) : resume(svc.PausePreviews ? svc.PausePreviews() : nullptr) {}
  ~previewPause() {
    if (resume) resume();
  }
  previewPause(const previewPause&) = delete;
  previewPause& operator=(const previewPause&) = delete;
  std::function<void()> resume;
};

const base::Clock& clockOf(const Services& svc) { return svc.Clock ? *svc.Clock : base::RealClock(); }

constexpr std::string_view loginOp = "account.login.start";

// loginStages: logins must be managed and need no restart before the params are read (even
// undecodable params get the conflict: the restart is what the client must do); absent params
// read as null.
dispatch::Stages<protocol::AccountLoginStartRequest> loginStages(const Services& svc) {
  return {.Screen =
              [svc](const base::Context& ctx, const Request& req, Responder& rsp) {
                if (!managerOr(svc, ctx, req, loginOp, rsp)) return false;
                if (!svc.Lifecycle() && svc.RestartRequired()) {
                  rsp.FailSpec(restartConflict());
                  return false;
                }
                return true;
              },
          .Decode = [](std::string_view raw,
                       protocol::AccountLoginStartRequest& params) {
            return protocol::UnmarshalValue(raw.empty() ? "null" : raw, params);
          },
          .Rejected = [](const base::Context& ctx, const Request& req, const protocol::AccountLoginStartRequest&,
                         const base::Error& err) {
            dispatch::logRequestFailure(ctx, "auth", loginOp, "parse_params", req.ID, "", err);
          }};
}

void loginStart(const Services& svc, const base::Context& ctx, const Request& req,
                const protocol::AccountLoginStartRequest& params, Responder rsp) {
  constexpr std::string_view op = loginOp;
  auto mgr = managerOr(svc, ctx, req, op, rsp);
  if (!mgr) return;
  auto controller = svc.Lifecycle();
  if (!params.AuthMode.empty() && params.AuthMode != protocol::AuthModeVeloSid) {
    dispatch::rejectInvalidParams(
        ctx, rsp, "auth", op, "unsupported_auth_mode", req.ID, "",
        errs::InvalidField("auth_mode", base::Errorf("unsupported auth_mode %q", quoteCut(params.AuthMode))));
    return;
  }
  if (params.VeloSid.empty()) {
    dispatch::rejectInvalidParams(ctx, rsp, "auth", op, "missing_credential", req.ID, "",
                                  base::New("velo_sid is required"));
    return;
  }
  if (envOwnsCredential(*mgr)) {
    dispatch::logRequestFailure(ctx, "auth", op, "env_credential_active", req.ID, "",
                                base::New("QUILLO_VELO_SID owns the credential; unset it before logging in"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  // No project preview runs across the credential change; the pause ends with the reply.
  previewPause pause(svc);
  if (controller) {
    std::string mode = params.AuthMode.empty() ? std::string(protocol::AuthModeVeloSid) : params.AuthMode;
    if (auto err = controller->Login(ctx, mode, params.VeloSid)) {
      dispatch::logRequestFailure(ctx, "auth", op, "lifecycle_login", req.ID, "", err);
      answerLifecycleFailure(rsp, err);
      return;
    }
  } else if (auto err = mgr->SetVeloSid(params.VeloSid)) {
    dispatch::logRequestFailure(ctx, "auth", op, "set_credential", req.ID, "", err);
    if (auto local = errs::LocalFaultSpec(err)) {
      rsp.FailSpec(*local);
    } else {
      rsp.FailCode(errs::CodeInternalError);
    }
    return;
  }
  auto st = AccountState(*mgr);
  logs::WithContext(ctx)
      ->WithFields({"component", "auth", "operation", std::string(op), "stage", "complete", "rpc_request_id",
                    internal::diagnosticlog::SafeRequestID(req.ID), "auth_mode", st.AuthMode, "source", st.Source})
      ->Info("account login completed");
  dispatch::sendWithRunMetadata(ctx, rsp, protocol::AccountLoginStartResult{st.LoggedIn, st.AuthMode, st.Source});
}

void status(const Services& svc, const base::Context& ctx, const Request& req, Responder rsp) {
  auto mgr = managerOr(svc, ctx, req, "account.status", rsp);
  if (!mgr) return;
  auto st = AccountState(*mgr);
  dispatch::sendWithRunMetadata(
      ctx, rsp, protocol::AccountStatusResult{svc.BusinessType, st.LoggedIn, st.AuthMode, st.Source, svc.Readiness()});
}

void logout(const Services& svc, const base::Context& ctx, const Request& req, Responder rsp) {
  constexpr std::string_view op = "account.logout";
  auto mgr = managerOr(svc, ctx, req, op, rsp);
  if (!mgr) return;
  previewPause pause(svc);  // for the whole logout, its drain included
  {
    // A fresh limit: the logout must not outlive its bound because the request's context is long.
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), accountDrainLimit, clockOf(svc));
    auto err = svc.DrainQueues(dctx);
    cancel();
    if (err) {
      dispatch::logRequestFailure(ctx, "auth", op, "drain_queues", req.ID, "", err);
      rsp.FailCode(errs::CodeInternalError);
      return;
    }
  }
  auto controller = svc.Lifecycle();
  if (!controller && svc.RestartRequired()) {
    rsp.FailSpec(restartConflict());
    return;
  }
  if (envOwnsCredential(*mgr)) {
    dispatch::logRequestFailure(ctx, "auth", op, "env_credential_active", req.ID, "",
                                base::New("QUILLO_VELO_SID owns the credential; unset it before logging out"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  if (controller) {
    if (auto err = controller->Logout(ctx)) {
      dispatch::logRequestFailure(ctx, "auth", op, "lifecycle_logout", req.ID, "", err);
      answerLifecycleFailure(rsp, err);
      return;
    }
  } else {
    // Every running run ends (cancelled as "logout") before the credential goes, all within a
    // fresh limit of its own.
    auto clear = [&mgr](const base::Context&) { return mgr->Clear(); };
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), accountDrainLimit, clockOf(svc));
    auto err = svc.DrainRunsThen(dctx, "logout", clear);
    cancel();
    if (err) {
      dispatch::logRequestFailure(ctx, "auth", op, "drain_and_clear", req.ID, "", err);
      rsp.FailCode(errs::CodeInternalError);
      return;
    }
  }
  auto st = AccountState(*mgr);
  logs::WithContext(ctx)
      ->WithFields({"component", "auth", "operation", std::string(op), "stage", "complete", "rpc_request_id",
                    internal::diagnosticlog::SafeRequestID(req.ID)})
      ->Info("account logout completed");
  dispatch::sendWithRunMetadata(ctx, rsp, protocol::AccountLogoutResult{st.LoggedIn, st.AuthMode, st.Source});
}

}  // namespace

protocol::AccountUpdatedNotification AccountState(auth::AuthManager& mgr) {
  auto snap = mgr.Snapshot();
  protocol::AccountUpdatedNotification st;
  st.LoggedIn = snap.LoggedIn;
  st.Source = snap.Source;
  if (snap.LoggedIn) st.AuthMode = snap.Mode;
  return st;
}

base::Error NewLifecycleError(uint8_t kind) { return base::Error(std::make_shared<LifecycleError>(kind)); }

base::Error Register(dispatch::Table& t, Services svc) {
  if (!svc.Auth || !svc.Lifecycle || !svc.RestartRequired || !svc.Readiness || !svc.DrainQueues ||
      !svc.DrainRunsThen) {
    return base::New("account methods: missing services");
  }
  auto bind = [svc](void (*fn)(const Services&, const base::Context&, const Request&, Responder)) {
    return [svc, fn](const base::Context& ctx, const Request& req, Responder rsp) { fn(svc, ctx, req, std::move(rsp)); };
  };
  auto login = [svc](const base::Context& ctx, const Request& req, protocol::AccountLoginStartRequest params,
                     dispatch::Lease, Responder rsp) { loginStart(svc, ctx, req, params, std::move(rsp)); };
  // account/logout and account/status take no params: they answer through the responder.
  return base::Join(t.Serve<protocol::AccountLoginStartRequest>(protocol::MethodAccountLoginStart, Scope::Account,
                                                                Access::Anonymous, loginStages(svc), login),
                    t.Handle(protocol::MethodAccountLogout, Scope::Account, Access::LoggedIn, bind(logout)),
                    t.Handle(protocol::MethodAccountStatus, Scope::Unscoped, Access::Anonymous, bind(status)));
}

}  // namespace quillo::core::methods::account
