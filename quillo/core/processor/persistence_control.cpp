// The processor's side of an account transition: the persistence admission gate, the account
// binding and the barriers the account module waits on.
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::processor {

base::Error MessageProcessor::BeginPersistenceBinding() {
  persistenceBindingRequired_.store(true);
  return {};
}

base::Error MessageProcessor::CloseGate() {
  std::unique_lock g(persistenceMu_);
  // Subscriptions, previews, the memory orchestrator and title admission join here once they exist.
  return persistence_->CloseGate();
}

base::Error MessageProcessor::InstallPersistenceBinding(std::shared_ptr<sessions::ConversationStore> store,
                                                        sessions::AccountIdentity account) {
  std::unique_lock g(persistenceMu_);
  if (auto err = persistence_->Install(std::move(store), std::move(account))) return err;
  persistenceBindingRequired_.store(true);
  return {};
}

base::Error MessageProcessor::FailPersistenceBinding() {
  std::unique_lock g(persistenceMu_);
  return persistence_->Fail();
}

base::Error MessageProcessor::DetachPersistenceBinding() {
  std::unique_lock g(persistenceMu_);
  return persistence_->Detach();
}

base::Error MessageProcessor::DrainExecutionQueues(const base::Context& ctx) {
  return execution_->DrainQueued(ctx);
}

bool MessageProcessor::transitionAdmissionClosed() {
  if (!persistenceBindingRequired_.load()) return false;
  std::string r = persistence_->Readiness();
  return r == sessions::ReadinessBinding || r == sessions::ReadinessTransitionFailed;
}

base::Error MessageProcessor::WaitForForwarders(const base::Context& ctx) {
  if (!transitionAdmissionClosed())
    return base::New("forwarder barrier requires closed persistence admission");
  // No run-event forwarder exists before the run pipeline; only the context can end the wait.
  return ctx.Err();
}

base::Error MessageProcessor::DrainAccountTransition(
    const base::Context& ctx, const std::function<base::Error(const base::Context&)>& work) {
  if (!transitionAdmissionClosed())
    return base::New("account transition requires closed persistence admission");
  if (auto err = WaitForForwarders(ctx)) return err;
  if (work) return work(ctx);
  return {};
}

void MessageProcessor::WaitQuiescent() { persistence_->WaitQuiescent(); }

void MessageProcessor::RetireForShutdown() { persistence_->RetireForShutdown(); }

}  // namespace quillo::core::processor
