// Login, logout and the account transition they run in: one at a time, bounded in time,
// cancellable by the shutdown and refused once it has begun.
#include "quillo/server/app_server.h"

namespace quillo::server {

namespace processor = core::processor;

namespace {
constexpr uint8_t kindUnauthorized = 1;
constexpr uint8_t kindConflict = 2;
}  // namespace

AccountLifecycleFailure::AccountLifecycleFailure(uint8_t kind)
    : kind_(kind), cause_(processor::NewAccountLifecycleError(kind)) {}

base::Error newAccountLifecycleFailure(uint8_t kind) {
  return base::Error(std::make_shared<AccountLifecycleFailure>(kind));
}

std::pair<base::Context, std::function<void()>> AppServer::beginAccountTransition(const base::Context& ctx) {
  base::Duration limit = accountTransitionTimeout_.load();
  if (limit < base::Duration(1)) limit = std::chrono::seconds(30);
  auto [timed, releaseTimer] = base::WithTimeout(ctx, limit);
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

bool AppServer::shutdownStarted() {
  std::lock_guard g(mu_);
  return shutdown_;
}

base::Error AppServer::Login(const base::Context& ctx, const std::string& mode,
                             const std::string& credential) {
  std::lock_guard transition(accountTransitionMu_);
  if (!parts_.AccountModule || !parts_.Policy.AllowDynamic || shutdownStarted()) {
    return newAccountLifecycleFailure(kindConflict);
  }
  auto [tctx, finish] = beginAccountTransition(ctx);
  if (tctx.Err()) {
    finish();
    return newAccountLifecycleFailure(kindUnauthorized);
  }
  base::Error err = parts_.AccountModule->Login(tctx, mode, credential, "", "");
  if (err) {
    const bool ended = tctx.Err() != base::Error();
    finish();
    if (ended || base::Is(err, core::account::ErrAccountRestartRequired)) {
      return newAccountLifecycleFailure(kindConflict);
    }
    return newAccountLifecycleFailure(kindUnauthorized);
  }
  assembleMemoryPipelineForBoundAccount("login_gate");
  finish();
  return {};
}

base::Error AppServer::Logout(const base::Context& ctx) {
  std::lock_guard transition(accountTransitionMu_);
  if (!parts_.AccountModule || !parts_.Policy.AllowDynamic || shutdownStarted()) {
    return newAccountLifecycleFailure(kindConflict);
  }
  auto [tctx, finish] = beginAccountTransition(ctx);
  cancelMemoryInitialization();
  if (base::Error err = parts_.AccountModule->Logout(tctx)) {
    finish();
    return newAccountLifecycleFailure(kindConflict);
  }
  connMgr_.ClearSessionAssociations();
  finish();
  return {};
}

std::pair<std::function<void()>, bool> AppServer::EnterTransition() {
  std::unique_lock l(mu_);
  if (shutdown_) return {[] {}, false};
  // The lock stays held until the account module releases it: a shutdown that begins meanwhile
  // waits at its first step.
  auto held = std::make_shared<std::unique_lock<std::mutex>>(std::move(l));
  auto once = std::make_shared<std::once_flag>();
  return {[held, once] { std::call_once(*once, [&] { held->unlock(); }); }, true};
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

}  // namespace quillo::server
