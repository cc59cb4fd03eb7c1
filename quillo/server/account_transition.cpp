// Login, logout and the account transition they run in: one at a time, bounded in time,
// cancellable by the shutdown and refused once it has begun.
#include "quillo/server/app_server.h"

namespace quillo::server {

namespace processor = core::processor;

namespace {
constexpr uint8_t kindUnauthorized = 1;
constexpr uint8_t kindConflict = 2;
constexpr uint8_t kindStorage = 4;
}  // namespace

AccountLifecycleFailure::AccountLifecycleFailure(uint8_t kind)
    : kind_(kind), cause_(processor::NewAccountLifecycleError(kind)) {}

base::Error newAccountLifecycleFailure(uint8_t kind) {
  return base::Error(std::make_shared<AccountLifecycleFailure>(kind));
}

std::pair<base::Context, std::function<void()>> AppServer::beginAccountTransition(const base::Context& ctx) {
  base::Duration limit = accountTransitionTimeout_.load();
  if (limit < base::Duration(1)) limit = std::chrono::seconds(30);
  auto [timed, releaseTimer] = base::WithTimeout(ctx, limit, clock());
  auto [tctx, cancel] = base::WithCancel(timed);
  auto mine = std::make_shared<base::CancelFunc>(cancel);
  {
    std::lock_guard g(accountTransitionCancelMu_);
    activeAccountTransition_ = mine;
  }
  auto finish = [this, mine, cancel = cancel, releaseTimer = releaseTimer] {
    {
      std::lock_guard g(accountTransitionCancelMu_);
      if (activeAccountTransition_ == mine) activeAccountTransition_.reset();
    }
    cancel();
    releaseTimer();
  };
  return {tctx, finish};
}

void AppServer::cancelActiveAccountTransition() {
  std::shared_ptr<base::CancelFunc> active;
  {
    std::lock_guard g(accountTransitionCancelMu_);
    active = activeAccountTransition_;
  }
  if (active && *active) (*active)();
}

// Transitions take turns through transitionActive_ rather than a mutex held across the account
// module's work: the shutdown, and a login queued behind one that the shutdown is waiting for,
// must never wait on each other.
AppServer::transitionEntry AppServer::enterAccountTransition(const base::Context& ctx) {
  // Registered without the lock (it runs at once when ctx has ended) and released after it.
  base::Subscription wake = ctx.Done().OnFire([this] {
    std::lock_guard g(mu_);
    transitionChanged_.notify_all();
  });
  std::unique_lock l(mu_);
  transitionChanged_.wait(l, [&] { return shutdown_ || !transitionActive_ || ctx.Done().Fired(); });
  if (shutdown_) return transitionEntry::shutdown;
  if (transitionActive_) return transitionEntry::callerDone;
  transitionActive_ = true;
  return transitionEntry::entered;
}

void AppServer::leaveAccountTransition() {
  std::lock_guard g(mu_);
  transitionActive_ = false;
  transitionChanged_.notify_all();
}

void AppServer::waitTransitionsSettled() {
  std::unique_lock l(mu_);
  transitionChanged_.wait(l, [&] { return !transitionActive_ && gateHolders_ == 0; });
}

base::Error AppServer::Login(const base::Context& ctx, const std::string& mode,
                             const std::string& credential) {
  if (!parts_.AccountModule || !parts_.Policy.AllowDynamic) return newAccountLifecycleFailure(kindConflict);
  switch (enterAccountTransition(ctx)) {
    case transitionEntry::shutdown:
      return newAccountLifecycleFailure(kindConflict);
    case transitionEntry::callerDone:
      return newAccountLifecycleFailure(kindUnauthorized);
    case transitionEntry::entered:
      break;
  }
  auto [tctx, finish] = beginAccountTransition(ctx);
  auto leave = [this, finish = finish] {
    finish();
    leaveAccountTransition();
  };
  if (tctx.Err()) {
    leave();
    return newAccountLifecycleFailure(kindUnauthorized);
  }
  base::Error err = parts_.AccountModule->Login(tctx, {.Mode = mode, .SID = credential});
  if (err) {
    const bool ended = tctx.Err() != base::Error();
    leave();
    if (ended || base::Is(err, core::account::ErrAccountRestartRequired)) {
      return newAccountLifecycleFailure(kindConflict);
    }
    // The credential could not be written (say its path is a folder): the login was not refused,
    // the storage failed, and the client is told so.
    if (base::As<base::PathError>(err)) {
      withContext(ctx)->WithError(err)->Warn("account login: credential not stored");
      return newAccountLifecycleFailure(kindStorage);
    }
    return newAccountLifecycleFailure(kindUnauthorized);
  }
  assembleMemoryPipelineForBoundAccount("login_gate");
  leave();
  return {};
}

base::Error AppServer::Logout(const base::Context& ctx) {
  if (!parts_.AccountModule || !parts_.Policy.AllowDynamic) return newAccountLifecycleFailure(kindConflict);
  // A logout whose caller gave up while waiting for its turn fails as the account module fails it.
  if (enterAccountTransition(ctx) != transitionEntry::entered)
    return newAccountLifecycleFailure(kindConflict);
  auto [tctx, finish] = beginAccountTransition(ctx);
  auto leave = [this, finish = finish] {
    finish();
    leaveAccountTransition();
  };
  cancelMemoryInitialization();
  if (base::Error err = parts_.AccountModule->Logout(tctx)) {
    leave();
    return newAccountLifecycleFailure(kindConflict);
  }
  connMgr_.ClearSessionAssociations();
  leave();
  return {};
}

std::pair<std::function<void()>, bool> AppServer::EnterTransition() {
  std::lock_guard g(mu_);
  if (shutdown_) return {[] {}, false};
  // The shutdown, begun meanwhile, waits at its first step until the commit is released; nothing
  // is locked while the account module commits.
  ++gateHolders_;
  auto once = std::make_shared<std::once_flag>();
  return {[this, once] {
            std::call_once(*once, [&] {
              std::lock_guard g2(mu_);
              --gateHolders_;
              transitionChanged_.notify_all();
            });
          },
          true};
}

void AppServer::assembleMemoryPipelineForBoundAccount(const std::string& reason) {
  if (!parts_.PrepareMemory) return;
  auto started = parts_.PrepareMemory(reason);
  if (!started) return;
  std::lock_guard g(memoryMu_);
  memoryInitializationCancel_ = started->first;
  memoryInitializationDone_ = started->second;
}

void AppServer::cancelMemoryInitialization() {
  base::CancelFunc cancel;
  {
    std::lock_guard g(memoryMu_);
    cancel = std::move(memoryInitializationCancel_);
    memoryInitializationCancel_ = nullptr;
  }
  if (cancel) cancel();
}

std::optional<base::Signal> AppServer::memoryInitializationDone() {
  std::lock_guard g(memoryMu_);
  return memoryInitializationDone_;
}

base::Error LifecycleForwarder::Login(const base::Context& ctx, const std::string& mode,
                                      const std::string& cred) {
  auto s = s_.load().lock();
  return s ? s->Login(ctx, mode, cred) : newAccountLifecycleFailure(kindConflict);
}

base::Error LifecycleForwarder::Logout(const base::Context& ctx) {
  auto s = s_.load().lock();
  return s ? s->Logout(ctx) : newAccountLifecycleFailure(kindConflict);
}

std::pair<std::function<void()>, bool> LifecycleForwarder::EnterTransition() {
  auto s = s_.load().lock();
  if (!s) return {[] {}, false};
  return s->EnterTransition();
}

}  // namespace quillo::server
