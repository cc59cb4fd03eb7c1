// The account registry: the admission gate of persistent work, which lends the bound account's
// conversation store to one operation at a time and lets an account transition wait for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/store/store.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::sessions {

// The registry holds the account's conversation store.
using ConversationStore = store::ConversationStore;

// AccountReadiness is the error catalog's readiness of the account's persistence, one of the four
// values below; a refused borrow reports it to the client.
using AccountReadiness = std::string;
inline constexpr std::string_view ReadinessUnbound = "unbound";
inline constexpr std::string_view ReadinessBinding = "binding";
inline constexpr std::string_view ReadinessBound = "bound";
inline constexpr std::string_view ReadinessTransitionFailed = "transition_failed";

// Generation numbers the registry's transitions; a binding carries the one it was installed under.
using Generation = uint64_t;

// AccountIdentity names the bound account.
struct AccountIdentity {
  std::string UserID;
  std::string Name;
  std::string CorpID;
};

// AccountBinding is one bound account with its conversation store. It never changes once
// installed and is shared with every borrower, which compares Gen to notice a replacement.
struct AccountBinding {
  Generation Gen = 0;
  AccountIdentity Identity;
  std::shared_ptr<ConversationStore> Store;
};

extern const base::Error ErrAccountGateClosed;             // "account gate closed"
extern const base::Error ErrInvalidPersistenceTransition;  // "invalid persistence binding transition"
extern const base::Error ErrInvalidPersistenceBinding;     // "invalid persistence binding"

namespace internal {
// validatePersistenceBinding: a binding needs a conversation store; its identity is not examined.
base::Error validatePersistenceBinding(const AccountBinding& binding);
}  // namespace internal

// Borrowed is the answer of AccountRegistry::Borrow: the binding with its release operation and
// "bound", or no binding, no release and the readiness that refused it.
struct Borrowed {
  std::shared_ptr<const AccountBinding> Binding;
  std::function<void()> Release;  // call exactly once; empty when refused
  AccountReadiness Readiness;
};

// AccountRegistry admits persistent work only while an account is bound. Work borrows the binding
// before it starts and releases it when it ends; the account lifecycle closes admission for a
// transition (CloseGate), installs a new binding (Install), marks a failed transition (Fail),
// drops the binding (Detach) and waits for borrowed work to drain (WaitQuiescent). Before any
// transition the legacy store given at construction serves.
//
// The gate is an immutable record replaced whole, so readers need no lock; transitions and the
// borrow count are serialised by one mutex, and a borrow is checked again under it, so that once
// CloseGate or RetireForShutdown has returned the count can only fall.
class AccountRegistry {
 public:
  // A null legacy store counts as none.
  AccountRegistry(std::shared_ptr<RuntimeSessionRegistry> registry,
                  std::shared_ptr<store::ConversationStore> legacy);
  ~AccountRegistry();
  AccountRegistry(const AccountRegistry&) = delete;
  AccountRegistry& operator=(const AccountRegistry&) = delete;

  AccountReadiness Readiness() const;
  // ConversationStore is the store in effect: the binding's once a transition has begun (none
  // without a binding), the legacy store before.
  std::shared_ptr<store::ConversationStore> ConversationStore() const;
  Borrowed Borrow();

  // CloseGate closes admission for a transition; the binding's store stays in effect. Without a
  // binding it drops the legacy store and clears the runtime sessions.
  base::Error CloseGate();
  // Install completes a transition that holds no binding.
  base::Error Install(std::shared_ptr<store::ConversationStore> store, std::string userID, std::string name,
                      std::string corpID);
  base::Error Fail();
  // Detach leaves a closed, failed or empty gate empty and clears the runtime sessions.
  base::Error Detach();
  // WaitQuiescent waits until every borrow has been released; it returns ctx's error when ctx
  // ends first (or has ended by then).
  base::Error WaitQuiescent(const base::Context& ctx);
  // RetireForShutdown refuses every borrow from now on ("unbound") and then waits as WaitQuiescent.
  base::Error RetireForShutdown(const base::Context& ctx);
  // Close closes the store in effect, if any, and returns its error.
  base::Error Close();
  // Loans counts the borrows not yet released.
  int64_t Loans() const;

 private:
  struct accountGate {
    std::shared_ptr<const AccountBinding> binding;
    bool transitioning = false;
    bool failed = false;
    bool retired = false;
  };
  // The lock and the borrow count live apart from the registry, so that a release never touches a
  // registry that is gone.
  struct loanBook {
    std::mutex mu;
    std::condition_variable refCond;
    int64_t refs = 0;
  };
  static AccountReadiness readinessOf(const accountGate* gate);
  static bool usable(const accountGate* gate);
  // publishLocked replaces the gate and counts the transition; mu is held.
  void publishLocked(accountGate next);

  std::shared_ptr<RuntimeSessionRegistry> registry_;
  std::atomic<std::shared_ptr<const accountGate>> gate_;
  std::shared_ptr<loanBook> book_;
  std::atomic<Generation> generation_{0};
  std::atomic<std::shared_ptr<store::ConversationStore>> conversation_;
};

// NewAccountRegistry makes a registry over the runtime session registry and the legacy store.
std::shared_ptr<AccountRegistry> NewAccountRegistry(std::shared_ptr<RuntimeSessionRegistry> registry,
                                                    std::shared_ptr<store::ConversationStore> legacy);

}  // namespace quillo::core::sessions
