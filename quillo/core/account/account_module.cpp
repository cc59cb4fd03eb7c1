#include "quillo/core/account/account_module.h"

#include <chrono>

#include "base/fmt.h"
#include "quillo/core/sessions/account_registry.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::account {

const base::Error ErrAccountRestartRequired = base::New("account restart required");
const base::Error ErrAccountShutdownStarted = base::New("account shutdown started");
const base::Error& ErrAccountGateClosed = sessions::ErrAccountGateClosed;
const base::Error& ErrAccountCleanupUnconfirmed = store::binding::ErrAccountCleanupUnconfirmed;

namespace {

namespace logs = rer_over::pkg::logs;

// A refusal changes nothing and says that only a restart helps.
base::Error refusal(std::string_view text) {
  return base::Join(base::New(std::string(text)), ErrAccountRestartRequired);
}

const base::Error ErrServerRequestCanceledByTransition =
    base::New("server request canceled by account transition");

// A shutdown whose own context has already ended still gets one bounded attempt to quiesce.
constexpr base::Duration kShutdownRetryLimit = std::chrono::seconds(10);

}  // namespace

AccountModule::AccountModule(AccountModuleDeps deps) : deps_(std::move(deps)) {}

std::shared_ptr<AccountModule> NewAccountModule(AccountModuleDeps deps) {
  return std::make_shared<AccountModule>(std::move(deps));
}

base::Error AccountModule::Bootstrap(const base::Context& ctx, const Credential& credential) {
  std::lock_guard g(transitionMu_);
  if (closed_ || terminal_) return refusal("account module is terminal");
  if (deps_.Policy.AllowDynamic || kind_ != bindingKind::none)
    return refusal("bootstrap is only allowed for a blank static startup");
  return bindLocked(ctx, bindingKind::bindingStatic, credential);
}

base::Error AccountModule::Login(const base::Context& ctx, const Credential& credential) {
  std::lock_guard g(transitionMu_);
  if (closed_ || terminal_) return refusal("account module is terminal");
  if (!deps_.Policy.AllowDynamic || kind_ != bindingKind::none)
    return refusal("dynamic login is not allowed in this process");
  return bindLocked(ctx, bindingKind::bindingDynamic, credential);
}

bool AccountModule::HasActiveStore() {
  std::lock_guard g(transitionMu_);
  return active_ != nullptr;
}

base::Error AccountModule::bindLocked(const base::Context& ctx, bindingKind kind,
                                      const Credential& credential) {
  auto fail = [&](const base::Error& cause, std::vector<base::Error> further = {}) {
    return failBindingLocked(ctx, cause, std::move(further));
  };
  PersistenceControl& control = *deps_.Control;

  if (auto err = control.CloseGate()) return fail(err);
  if (auto err = deps_.Store->Preflight(ctx)) return fail(err);
  if (auto err = ctx.Err()) return fail(err);
  // A start-up bind of a credential bound before takes the identity kept for it, and asks the
  // backend once the binding is installed.
  const std::optional<Identity> known =
      kind == bindingKind::bindingStatic && deps_.Known ? deps_.Known->Recall(credential) : std::nullopt;
  auto identity = known ? base::Result<Identity>(*known) : deps_.Resolver->Resolve(ctx, credential);
  if (!identity) return fail(identity.error());
  if (!known) rememberLocked(credential, *identity);

  StageResult staged = deps_.Store->Stage(ctx, *identity, deps_.Credentials->Source());
  if (!staged.Err && !staged.Staged) staged.Err = base::New("account store binder staged nothing");
  if (staged.Err) {
    if (staged.Partial) recordPartialLocked(staged.Partial);
    base::Error retired = retireLocked(staged.Staged);
    return fail(staged.Err, {retired});
  }
  staged_ = std::move(staged.Staged);
  if (auto err = ctx.Err()) return fail(err, {retireStagedLocked()});

  base::Error credErr = kind == bindingKind::bindingStatic ? deps_.Credentials->Adopt(ctx, credential)
                                                           : deps_.Credentials->Commit(ctx, credential);
  if (credErr) return fail(credErr, {retireStagedLocked()});
  if (auto err = ctx.Err()) {
    base::Error retired = retireStagedLocked();
    return fail(err, {retired, deps_.Credentials->Rollback()});
  }

  auto active = staged_->Commit(ctx);
  if (!active) {
    base::Error retired = retireStagedLocked();
    return fail(active.error(), {retired, deps_.Credentials->Rollback()});
  }
  active_ = std::move(*active);
  staged_.reset();
  auto undoActive = [&](const base::Error& cause) {
    base::Error retired = retireActiveLocked();
    return fail(cause, {retired, deps_.Credentials->Rollback()});
  };
  if (auto err = ctx.Err()) return undoActive(err);

  std::function<void()> release = [] {};
  if (auto gate = deps_.Gate.lock()) {
    auto [rel, allowed] = gate->EnterTransition();
    if (!allowed) return undoActive(ErrAccountShutdownStarted);
    release = std::move(rel);
  }
  // From here the shutdown waits for the release: it cannot begin between the check and the
  // installation.
  if (auto err = ctx.Err()) {
    base::Error out = undoActive(err);
    release();
    return out;
  }
  if (auto err = control.InstallPersistenceBinding({active_->ConversationStore(), *identity})) {
    base::Error out = undoActive(err);
    release();
    return out;
  }
  kind_ = kind;
  release();
  if (known) toConfirm_.emplace(credential, *known);
  return {};
}

base::Error AccountModule::ConfirmBootstrap(const base::Context& ctx) {
  std::lock_guard g(transitionMu_);
  if (!toConfirm_) return {};
  auto [credential, known] = std::move(*toConfirm_);
  toConfirm_.reset();
  if (closed_ || terminal_ || kind_ != bindingKind::bindingStatic) return {};
  return confirmLocked(ctx, credential, known);
}

base::Error AccountModule::confirmLocked(const base::Context& ctx, const Credential& credential,
                                         const Identity& known) {
  auto asked = deps_.Resolver->Resolve(ctx, credential);
  if (!asked) {
    // A credential's account does not change: the kept identity stands.
    logs::WithFields({"component", "account", "operation", "confirm_identity", "err", asked.error().Text()})
        ->Warn("the bound account could not be confirmed; its kept identity stands");
    return {};
  }
  if (asked->UserID == known.UserID) {
    if (asked->Name != known.Name) rememberLocked(credential, *asked);
    return {};
  }
  // Another account's stores were bound: nothing more is admitted, and only a restart binds anew
  // (with what the backend answered).
  rememberLocked(credential, *asked);
  terminal_ = true;
  base::Error failErr = deps_.Control->FailPersistenceBinding();
  base::Error retired = retireActiveLocked();
  base::Error rolledBack = deps_.Credentials->Rollback();
  kind_ = bindingKind::none;
  return base::Join(base::Errorf("the credential belongs to account %q, not to the account %q kept for it",
                                 asked->UserID, known.UserID),
                    failErr, retired, rolledBack, ErrAccountRestartRequired);
}

void AccountModule::rememberLocked(const Credential& credential, const std::optional<Identity>& identity) {
  if (!deps_.Known) return;
  if (auto err = deps_.Known->Remember(credential, identity)) {
    logs::WithFields({"component", "account", "operation", "remember_identity", "err", err.Text()})
        ->Warn("the account's identity is not kept for the next start");
  }
}

base::Error AccountModule::failBindingLocked(const base::Context& ctx, const base::Error& cause,
                                             std::vector<base::Error> further) {
  base::Error more = base::Join(std::move(further));
  const bool fatal = base::Is(cause, ErrAccountGateClosed) || base::Is(cause, ErrAccountShutdownStarted) ||
                     base::Is(cause, ErrAccountCleanupUnconfirmed) || ctx.Err() || more;
  PersistenceControl& control = *deps_.Control;
  if (fatal) {
    terminal_ = true;
    base::Error failErr = control.FailPersistenceBinding();
    return base::Join(cause, more, failErr, ErrAccountRestartRequired);
  }
  if (base::Error detachErr = control.DetachPersistenceBinding()) {
    terminal_ = true;
    base::Error failErr = control.FailPersistenceBinding();
    return base::Join(cause, more, detachErr, failErr, ErrAccountRestartRequired);
  }
  return base::Join(cause, more);
}

base::Error AccountModule::Logout(const base::Context& ctx) {
  std::lock_guard g(transitionMu_);
  if (closed_ || terminal_) return refusal("account module is terminal");
  if (!deps_.Policy.AllowDynamic) return refusal("dynamic logout is not allowed in this process");
  // The steps after a failure run to their end whatever the caller's context says.
  const base::Context background = base::WithoutCancel(ctx);

  if (kind_ == bindingKind::none) {
    // Nothing bound: a credential a failed login left committed is still removed.
    if (deps_.FlushBeforeLogout) deps_.FlushBeforeLogout();
    if (auto err = deps_.Credentials->Rollback()) return failBindingLocked(background, err, {});
    return {};
  }

  PersistenceControl& control = *deps_.Control;
  // Queued requests finish first; a failure here leaves everything bound as it was.
  if (auto err = control.DrainExecutionQueues(ctx)) return err;
  if (auto err = control.CloseGate()) return failBindingLocked(ctx, err, {});
  control.FailPendingReverseRequests(ErrServerRequestCanceledByTransition);
  if (auto err = control.WaitQuiescent(ctx)) return failBindingLocked(ctx, ctx.Err(), {err});
  base::Error drainErr = control.DrainAccountTransition(ctx, [this](const base::Context&) {
    base::Error resetErr = deps_.Runtime ? deps_.Runtime->ResetAccountRuntime() : base::Error();
    base::Error retireErr = retireActiveLocked();
    return base::Join(resetErr, retireErr);
  });
  if (drainErr) return failBindingLocked(ctx, ctx.Err(), {drainErr});
  if (auto err = control.DetachPersistenceBinding()) return failBindingLocked(background, err, {});
  if (deps_.FlushBeforeLogout) deps_.FlushBeforeLogout();
  if (auto err = deps_.Credentials->Rollback()) return failBindingLocked(background, {}, {err});
  kind_ = bindingKind::none;
  return {};
}

base::Error AccountModule::Close(const base::Context& ctx) {
  std::lock_guard g(transitionMu_);
  closed_ = true;
  if (auto err = retireForShutdownLocked(ctx)) return err;
  return reclaimLocked();
}

base::Error AccountModule::retireForShutdownLocked(const base::Context& ctx) {
  if (!deps_.Control) return {};
  base::Error err = deps_.Control->RetireForShutdown(ctx);
  if (ctx.Err()) {
    auto [fresh, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kShutdownRetryLimit,
                                             deps_.Clock ? *deps_.Clock : base::RealClock());
    err = deps_.Control->RetireForShutdown(fresh);
    cancel();
  }
  if (err) return base::Join(err, ErrAccountRestartRequired, base::New("account retirement did not quiesce"));
  return {};
}

base::Error AccountModule::reclaimLocked() {
  base::Error activeErr = retireActiveLocked();
  base::Error stagedErr = retireStagedLocked();
  base::Error pendingErr = closePendingLocked();
  base::Error runtimeErr;
  if (deps_.Runtime) {
    runtimeErr = deps_.Runtime->Close();
    // Tried again only by a further Close.
    keepHandlesLocked(deps_.Runtime->Cleanup());
  }
  return base::Join(activeErr, stagedErr, pendingErr, runtimeErr);
}

base::Error AccountModule::closePendingLocked() {
  std::vector<base::Error> errs;
  // Retiring edits the table; walk a copy. Every owner's Close tolerates a second call.
  auto owners = pendingOwners_;
  for (const auto& [key, owner] : owners) errs.push_back(retireLocked(owner));
  for (auto it = pendingTermination_.begin(); it != pendingTermination_.end();) {
    if (base::Error err = it->second->Close()) {
      errs.push_back(base::Errorf("%s: %w", it->second->Describe(), err));
      ++it;
    } else {
      it = pendingTermination_.erase(it);
    }
  }
  return base::Join(std::move(errs));
}

base::Error AccountModule::retireLocked(const std::shared_ptr<CleanupOwner>& owner) {
  if (!owner) return {};
  base::Error err = owner->Close();
  std::vector<CleanupHandlePtr> handles = owner->Cleanup();
  const bool leftWork = !handles.empty();
  keepHandlesLocked(std::move(handles));
  if (err || leftWork) {
    pendingOwners_[owner->Key()] = owner;
  } else {
    pendingOwners_.erase(owner->Key());
  }
  return err;
}

base::Error AccountModule::retireStagedLocked() {
  std::shared_ptr<CleanupOwner> owner = std::move(staged_);
  staged_.reset();
  return retireLocked(owner);
}

base::Error AccountModule::retireActiveLocked() {
  std::shared_ptr<CleanupOwner> owner = std::move(active_);
  active_.reset();
  return retireLocked(owner);
}

void AccountModule::recordPartialLocked(const std::shared_ptr<CleanupOwner>& owner) {
  // Kept open: the partial pieces are closed only by the retirement at Close.
  pendingOwners_[owner->Key()] = owner;
  keepHandlesLocked(owner->Cleanup());
}

void AccountModule::keepHandlesLocked(std::vector<CleanupHandlePtr> handles) {
  for (auto& h : handles) {
    if (h) pendingTermination_[h->Key()] = std::move(h);
  }
}

namespace internal {
std::pair<std::vector<std::string>, std::vector<std::string>> PendingKeys(AccountModule& m) {
  std::lock_guard g(m.transitionMu_);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& [k, _] : m.pendingOwners_) out.first.push_back(k);
  for (const auto& [k, _] : m.pendingTermination_) out.second.push_back(k);
  return out;
}
}  // namespace internal

}  // namespace quillo::core::account
