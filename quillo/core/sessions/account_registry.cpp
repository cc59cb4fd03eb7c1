#include "quillo/core/sessions/account_registry.h"

#include "base/fmt.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::sessions {

const base::Error ErrAccountGateClosed = base::New("account gate closed");
const base::Error ErrInvalidPersistenceTransition = base::New("invalid persistence binding transition");
const base::Error ErrInvalidPersistenceBinding = base::New("invalid persistence binding");

namespace internal {

base::Error validatePersistenceBinding(const AccountBinding& binding) {
  if (!binding.Store) return base::Errorf("%w: conversation store is required", ErrInvalidPersistenceBinding);
  return {};
}

}  // namespace internal

AccountRegistry::AccountRegistry(std::shared_ptr<RuntimeSessionRegistry> registry,
                                 std::shared_ptr<store::ConversationStore> legacy)
    : registry_(std::move(registry)), book_(std::make_shared<loanBook>()), conversation_(std::move(legacy)) {}

AccountRegistry::~AccountRegistry() = default;

std::shared_ptr<AccountRegistry> NewAccountRegistry(std::shared_ptr<RuntimeSessionRegistry> registry,
                                                    std::shared_ptr<store::ConversationStore> legacy) {
  return std::make_shared<AccountRegistry>(std::move(registry), std::move(legacy));
}

// The rows are tested in this order: a failed gate is transitioning too.
AccountReadiness AccountRegistry::readinessOf(const accountGate* gate) {
  if (!gate || gate->retired) return AccountReadiness(ReadinessUnbound);
  if (gate->failed) return AccountReadiness(ReadinessTransitionFailed);
  if (gate->transitioning) return AccountReadiness(ReadinessBinding);
  if (gate->binding) return AccountReadiness(ReadinessBound);
  return AccountReadiness(ReadinessUnbound);
}

bool AccountRegistry::usable(const accountGate* gate) {
  return gate && gate->binding && !gate->retired && !gate->transitioning && !gate->failed;
}

void AccountRegistry::publishLocked(accountGate next) {
  gate_.store(std::make_shared<const accountGate>(std::move(next)));
  generation_.fetch_add(1);
}

AccountReadiness AccountRegistry::Readiness() const { return readinessOf(gate_.load().get()); }

std::shared_ptr<store::ConversationStore> AccountRegistry::ConversationStore() const {
  auto gate = gate_.load();
  if (!gate) return conversation_.load();
  return gate->binding ? gate->binding->Store : nullptr;
}

Borrowed AccountRegistry::Borrow() {
  auto gate = gate_.load();
  if (usable(gate.get())) {
    std::unique_lock g(book_->mu);
    // A transition may have published its gate since the first read: it must not see a new loan.
    gate = gate_.load();
    if (usable(gate.get())) {
      ++book_->refs;
      g.unlock();
      auto released = std::make_shared<std::atomic<bool>>(false);
      // A second call returns nothing: a loan counted twice would end a wait too early.
      std::function<void()> release = [book = book_, released] {
        if (released->exchange(true)) return;
        std::lock_guard g2(book->mu);
        if (--book->refs == 0) book->refCond.notify_all();
      };
      return Borrowed{gate->binding, std::move(release), AccountReadiness(ReadinessBound)};
    }
  }
  return Borrowed{nullptr, nullptr, readinessOf(gate.get())};
}

base::Error AccountRegistry::CloseGate() {
  bool hadBinding;
  {
    std::lock_guard g(book_->mu);
    auto cur = gate_.load();
    if (cur && (cur->retired || cur->failed || cur->transitioning)) return ErrAccountGateClosed;
    auto binding = cur ? cur->binding : nullptr;
    hadBinding = binding != nullptr;
    publishLocked(accountGate{.binding = std::move(binding), .transitioning = true});
    if (!hadBinding) conversation_.store(nullptr);
  }
  if (!hadBinding && registry_) registry_->Clear();
  return {};
}

base::Error AccountRegistry::Install(std::shared_ptr<store::ConversationStore> store, std::string userID,
                                     std::string name, std::string corpID) {
  std::lock_guard g(book_->mu);
  auto cur = gate_.load();
  if (cur && cur->retired) return base::Errorf("%w: install after retirement", ErrAccountGateClosed);
  if (!cur || !cur->transitioning || cur->failed || cur->binding || conversation_.load()) {
    return base::Errorf("%w: install requires an empty binding transition", ErrInvalidPersistenceTransition);
  }
  AccountBinding binding{.Identity = {std::move(userID), std::move(name), std::move(corpID)},
                         .Store = std::move(store)};
  if (auto err = internal::validatePersistenceBinding(binding)) return err;
  // The binding takes the number of its own transition.
  binding.Gen = generation_.load() + 1;
  publishLocked(accountGate{.binding = std::make_shared<const AccountBinding>(std::move(binding))});
  return {};
}

base::Error AccountRegistry::Fail() {
  std::lock_guard g(book_->mu);
  auto cur = gate_.load();
  if (!cur || !cur->transitioning || cur->failed) {
    return base::Errorf("%w: failure requires binding state", ErrInvalidPersistenceTransition);
  }
  publishLocked(accountGate{.binding = cur->binding, .transitioning = true, .failed = true});
  return {};
}

base::Error AccountRegistry::Detach() {
  {
    std::lock_guard g(book_->mu);
    auto cur = gate_.load();
    if (cur && cur->retired) return {};
    if (cur && cur->binding && !cur->transitioning && !cur->failed) {
      return base::Errorf("%w: detach requires closed admission", ErrInvalidPersistenceTransition);
    }
    publishLocked(accountGate{});
  }
  if (registry_) registry_->Clear();
  return {};
}

base::Error AccountRegistry::WaitQuiescent(const base::Context& ctx) {
  auto book = book_;
  // Wakes the wait below when ctx ends; declared first so that the lock is given up before the
  // subscription's end waits for a callback that may be taking it.
  base::Subscription watcher = base::AfterFunc(ctx, [book] {
    std::lock_guard g(book->mu);
    book->refCond.notify_all();
  });
  std::unique_lock g(book->mu);
  while (book->refs > 0) {
    if (auto err = ctx.Err()) return err;
    book->refCond.wait(g);
  }
  return ctx.Err();
}

base::Error AccountRegistry::RetireForShutdown(const base::Context& ctx) {
  {
    std::lock_guard g(book_->mu);
    publishLocked(accountGate{.retired = true});
  }
  return WaitQuiescent(ctx);
}

base::Error AccountRegistry::Close() {
  auto store = ConversationStore();
  if (!store) return {};
  return store->Close();
}

int64_t AccountRegistry::Loans() const {
  std::lock_guard g(book_->mu);
  return book_->refs;
}

}  // namespace quillo::core::sessions
