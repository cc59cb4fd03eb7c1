// The processor's side of an account transition: the persistence admission gate, the account
// binding and the barriers the account module waits on.
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::processor {

base::Error MessageProcessor::BeginPersistenceBinding() {
  persistenceBindingRequired_.store(true);
  return {};
}

namespace {
const base::Error ErrTransitionBackgroundActive = base::New("account transition background work is still active");
}  // namespace

base::Error MessageProcessor::CloseGate() {
  std::unique_lock g(persistenceMu_);
  if (auto err = persistence_->CloseGate()) return err;
  projectPreviews_.account(false);
  pipeline_->Subscriptions().cancelAll();
  if (auto err = memory_->Detach()) return base::Errorf("detach memory orchestrator: %w", err);
  titles_->CloseAdmission();
  return {};
}

base::Error MessageProcessor::InstallPersistenceBinding(std::shared_ptr<sessions::ConversationStore> store,
                                                        sessions::AccountIdentity account) {
  std::unique_lock g(persistenceMu_);
  if (titles_->HasJobs()) return ErrTransitionBackgroundActive;
  if (auto err = persistence_->Install(std::move(store), std::move(account.UserID), std::move(account.Name),
                                      std::move(account.CorpID))) {
    return err;
  }
  persistenceBindingRequired_.store(true);
  const bool controlled = accountLifecycle_ != nullptr;
  // Without a controller the handlers would change the credential under a bound account's feet;
  // from now on login and logout ask for a restart instead.
  if (!controlled) {
    std::lock_guard g3(authMu_);
    authMutationRestartRequired_.store(true);
  }
  titles_->OpenAdmission();
  projectPreviews_.account(true);
  return {};
}

base::Error MessageProcessor::InstallPersistenceBinding(const account::PersistenceBinding& binding) {
  return InstallPersistenceBinding(binding.ConversationStore,
                                   sessions::AccountIdentity{binding.Identity.UserID, binding.Identity.Name,
                                                             binding.Identity.CorpID});
}

base::Error MessageProcessor::FailPersistenceBinding() {
  std::unique_lock g(persistenceMu_);
  if (auto err = persistence_->Fail()) return err;
  titles_->CloseAdmission();
  return {};
}

base::Error MessageProcessor::DetachPersistenceBinding() {
  std::unique_lock g(persistenceMu_);
  if (titles_->HasJobs()) return ErrTransitionBackgroundActive;
  if (auto err = persistence_->Detach()) return err;
  titles_->CloseAdmission();
  return {};
}

base::Error MessageProcessor::DrainExecutionQueues(const base::Context& ctx) {
  // A preview runs for minutes: the drain stops the running ones and admits none until it is over.
  auto resume = projectPreviews_.pause();
  base::Error err = execution_->DrainQueued(ctx);
  resume();
  return err;
}

bool MessageProcessor::transitionAdmissionClosed() {
  if (!persistenceBindingRequired_.load()) return false;
  std::string r = persistence_->Readiness();
  return r == sessions::ReadinessBinding || r == sessions::ReadinessTransitionFailed;
}

base::Error MessageProcessor::WaitForForwarders(const base::Context& ctx) {
  if (!transitionAdmissionClosed())
    return base::New("forwarder barrier requires closed persistence admission");
  return pipeline_->WaitForwarders(ctx);
}

base::Error MessageProcessor::DrainAccountTransition(
    const base::Context& ctx, const std::function<base::Error(const base::Context&)>& work) {
  if (!transitionAdmissionClosed())
    return base::New("account transition requires closed persistence admission");
  // Tools waiting on a client's answer return first, so that their runs can end.
  serverReqs_->FailAll(methods::serverrequests::ErrCanceled);
  auto afterRuns = [this, &work](const base::Context& c) -> base::Error {
    if (auto err = pipeline_->WaitForwarders(c)) return err;
    if (auto err = titles_->CancelAndWait(c)) return err;
    if (work) return work(c);
    return {};
  };
  // Without a run engine there is no run to drain.
  if (auto runs = runMgr_) return runs->DrainContext(ctx, "logout", afterRuns);
  return afterRuns(ctx);
}

base::Error MessageProcessor::WaitQuiescent(const base::Context& ctx) { return persistence_->WaitQuiescent(ctx); }

base::Error MessageProcessor::RetireForShutdown(const base::Context& ctx) {
  pipeline_->Subscriptions().cancelAll();
  return persistence_->RetireForShutdown(ctx);
}

sessions::Borrowed MessageProcessor::Borrow() { return persistence_->Borrow(); }

}  // namespace quillo::core::processor
