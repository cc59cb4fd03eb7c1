// Account requests (login, status, logout) and the account/updated broadcast; the sandbox account
// and project version requests answer -32601 "NoImpl" through notImplemented until their work lands.
#include <cstdlib>

#include "base/fmt.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/session_runs.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {

namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;

constexpr uint8_t AccountLifecycleConflict = 2;
constexpr uint8_t AccountLifecycleUnsupported = 3;
constexpr auto accountDrainLimit = std::chrono::seconds(10);

protocol::AccountUpdatedNotification authStateSnapshot(core::auth::AuthManager& mgr) {
  auto snap = mgr.Snapshot();
  protocol::AccountUpdatedNotification st;
  st.LoggedIn = snap.LoggedIn;
  st.Source = snap.Source;
  if (snap.LoggedIn) st.AuthMode = snap.Mode;
  return st;
}

bool envOwnsCredential(core::auth::AuthManager& mgr) {
  if (mgr.StorageMode() != core::auth::StorageFile) return false;
  const char* v = std::getenv(std::string(core::auth::EnvVeloSid).c_str());
  return v != nullptr && *v != '\0';
}

std::string quoteCut(std::string s) {
  if (s.size() > 128) s.resize(128);
  return s;
}

}  // namespace

void MessageProcessor::broadcastAccountUpdated() {
  auto mgr = AuthManager();
  if (!mgr) return;
  auto msg = protocol::NewNotification(protocol::MethodAccountUpdated, authStateSnapshot(*mgr));
  if (!msg) return;
  (void)protocol::AttachCreateTime(&*msg, base::UnixMilli(Clock().Now()));
  (void)outgoing_.TrySend(std::move(*msg));
}

// startAuthListenerLocked follows the installed manager's changes until the next manager, the
// shutdown or the manager's close; authMu_ is held.
void MessageProcessor::startAuthListenerLocked() {
  if (authCancel_) {
    authCancel_();
    authCancel_ = nullptr;
  }
  if (!authMgr_) return;
  auto changes = authMgr_->Subscribe();
  auto [lctx, cancel] = base::WithCancel(sideTasks_.Ctx());
  authCancel_ = cancel;
  std::weak_ptr<MessageProcessor> weak = weak_from_this();
  sideTasks_.Go([weak, changes, lctx = lctx]() mutable {
    for (;;) {
      auto sig = changes.Recv(lctx);
      if (!sig) return;
      auto self = weak.lock();
      if (!self) return;
      self->broadcastAccountUpdated();
    }
  });
}

void MessageProcessor::stopAuthListener() {
  std::lock_guard g(authMu_);
  if (authCancel_) authCancel_();
  authCancel_ = nullptr;
}

bool MessageProcessor::rejectCloudPrimaryAuthMutation(dispatch::Responder& rsp) {
  if (!authMutationRestartRequired_.load()) return false;
  rsp.FailSpec(errs::newAccountDetailErrorSpec(errs::CodeInvalidRequest, "ResourceConflict", "", true));
  return true;
}

void MessageProcessor::sendAccountLifecycleError(dispatch::Responder& rsp, const base::Error& err) {
  const auto* le = base::As<AccountLifecycleError>(err);
  uint8_t kind = le ? le->Kind : 1;
  if (kind == AccountLifecycleConflict) {
    rsp.FailSpec(errs::newAccountDetailErrorSpec(errs::CodeInvalidRequest, "ResourceConflict", "", true));
  } else if (kind == AccountLifecycleUnsupported) {
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
  } else {
    rsp.FailBusiness(errs::CodeInvalidRequest, "UserUnauthorized");
  }
}

void MessageProcessor::handleAccountLoginStart(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  const std::string& id = request.ID;
  auto mgr = AuthManager();
  if (!mgr) {
    logRequestFailure(ctx, "auth", "account.login.start", "auth_disabled", id, "",
                      base::New("auth manager is not configured"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  std::shared_ptr<AccountLifecycleController> controller;
  {
    std::shared_lock g(accountLifecycleMu_);
    controller = accountLifecycle_;
  }
  if (!controller && rejectCloudPrimaryAuthMutation(rsp)) return;
  protocol::AccountLoginStartRequest req;
  if (auto err = protocol::UnmarshalValue(request.Params.empty() ? "null" : request.Params, req)) {
    logRequestFailure(ctx, "auth", "account.login.start", "parse_params", id, "", err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (!req.AuthMode.empty() && req.AuthMode != protocol::AuthModeVeloSid) {
    logRequestFailure(ctx, "auth", "account.login.start", "unsupported_auth_mode", id, "",
                      base::Errorf("unsupported auth_mode %q", quoteCut(req.AuthMode)));
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (req.VeloSid.empty()) {
    logRequestFailure(ctx, "auth", "account.login.start", "missing_credential", id, "",
                      base::New("velo_sid is required"));
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (envOwnsCredential(*mgr)) {
    logRequestFailure(ctx, "auth", "account.login.start", "env_credential_active", id, "",
                      base::New("QUILLO_VELO_SID owns the credential; unset it before logging in"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  // Project previews are paused here once they exist.
  if (controller) {
    std::string mode = req.AuthMode.empty() ? std::string(protocol::AuthModeVeloSid) : req.AuthMode;
    if (auto err = controller->Login(ctx, mode, req.VeloSid)) {
      logRequestFailure(ctx, "auth", "account.login.start", "lifecycle_login", id, "", err);
      sendAccountLifecycleError(rsp, err);
      return;
    }
  } else if (auto err = mgr->SetVeloSid(req.VeloSid)) {
    logRequestFailure(ctx, "auth", "account.login.start", "set_credential", id, "", err);
    rsp.FailCode(errs::CodeInternalError);
    return;
  }
  auto st = authStateSnapshot(*mgr);
  logs::WithContext(ctx)
      ->WithFields({"component", "auth", "operation", "account.login.start", "stage", "complete",
                    "rpc_request_id", internal::diagnosticlog::SafeRequestID(id), "auth_mode", st.AuthMode,
                    "source", st.Source})
      ->Info("account login completed");
  sendWithRunMetadata(ctx, rsp, protocol::AccountLoginStartResult{st.LoggedIn, st.AuthMode, st.Source});
}

void MessageProcessor::handleAccountStatus(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  auto mgr = AuthManager();
  if (!mgr) {
    logRequestFailure(ctx, "auth", "account.status", "auth_disabled", request.ID, "",
                      base::New("auth manager is not configured"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  auto st = authStateSnapshot(*mgr);
  sendWithRunMetadata(ctx, rsp, protocol::AccountStatusResult{businessType_, st.LoggedIn, st.AuthMode, st.Source, AccountReadiness()});
}

void MessageProcessor::handleAccountLogout(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  const std::string& id = request.ID;
  auto mgr = AuthManager();
  if (!mgr) {
    logRequestFailure(ctx, "auth", "account.logout", "auth_disabled", id, "",
                      base::New("auth manager is not configured"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  {
    // A fresh limit: the logout must not outlive its bound because the request's context is long.
    auto [dctx, cancel] = base::WithTimeout(base::Context::Background(), accountDrainLimit, Clock());
    auto err = DrainExecutionQueues(dctx);
    cancel();
    if (err) {
      logRequestFailure(ctx, "auth", "account.logout", "drain_queues", id, "", err);
      rsp.FailCode(errs::CodeInternalError);
      return;
    }
  }
  std::shared_ptr<AccountLifecycleController> controller;
  {
    std::shared_lock g(accountLifecycleMu_);
    controller = accountLifecycle_;
  }
  if (!controller && rejectCloudPrimaryAuthMutation(rsp)) return;
  if (envOwnsCredential(*mgr)) {
    logRequestFailure(ctx, "auth", "account.logout", "env_credential_active", id, "",
                      base::New("QUILLO_VELO_SID owns the credential; unset it before logging out"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  if (controller) {
    if (auto err = controller->Logout(ctx)) {
      logRequestFailure(ctx, "auth", "account.logout", "lifecycle_logout", id, "", err);
      sendAccountLifecycleError(rsp, err);
      return;
    }
  } else {
    // Every running run ends (cancelled as "logout") before the credential goes, all within a
    // fresh limit of its own. A run manager that cannot drain leaves only the clearing to do.
    auto clear = [&mgr](const base::Context&) { return mgr->Clear(); };
    auto [dctx, cancel] = base::WithTimeout(base::Context::Background(), accountDrainLimit, Clock());
    auto stopper = sessionRunStopper(GetRunManager());
    auto err = stopper ? stopper->DrainContext(dctx, "logout", clear) : clear(dctx);
    cancel();
    if (err) {
      logRequestFailure(ctx, "auth", "account.logout", "drain_and_clear", id, "", err);
      rsp.FailCode(errs::CodeInternalError);
      return;
    }
  }
  auto st = authStateSnapshot(*mgr);
  logs::WithContext(ctx)
      ->WithFields({"component", "auth", "operation", "account.logout", "stage", "complete", "rpc_request_id",
                    internal::diagnosticlog::SafeRequestID(id)})
      ->Info("account logout completed");
  sendWithRunMetadata(ctx, rsp, protocol::AccountLogoutResult{st.LoggedIn, st.AuthMode, st.Source});
}

}  // namespace quillo::core::processor
