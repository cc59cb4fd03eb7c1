// The account/updated broadcast: the processor follows the credential manager's changes.
#include "base/fmt.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

void MessageProcessor::broadcastAccountUpdated() {
  auto mgr = AuthManager();
  if (!mgr) return;
  auto msg = protocol::NewNotification(protocol::MethodAccountUpdated, methods::account::AccountState(*mgr));
  if (!msg) return;
  (void)protocol::AttachCreateTime(&*msg, base::UnixMilli(clock().Now()));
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

}  // namespace quillo::core::processor
