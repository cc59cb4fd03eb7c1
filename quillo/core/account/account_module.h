// The account module is the server's single-account state machine: it binds the one account a
// process serves (resolves who it is, stages and commits its stores, settles the credential and
// installs the result into the request processor's persistence admission), unbinds it at logout
// and retires everything at shutdown. Every failure leaves the process either cleanly unbound, so
// the operation may be tried again, or terminal: then every error carries ErrAccountRestartRequired
// and only a restart helps.
//
//   auto m = account::NewAccountModule({.Control = processor, .Store = binder, .Resolver = resolver,
//                                       .Credentials = credentialStore, .Runtime = setup,
//                                       .Gate = server, .Policy = {.AllowDynamic = true}});
//   if (auto err = m->Login(ctx, {.Mode = "velo_sid", .SID = sid})) ...;
//   ...
//   (void)m->Close(shutdownCtx);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/store/binding/types.h"

namespace quillo::core::auth {
class AuthManager;
}

namespace quillo::core::account {

using Identity = store::binding::Identity;
using CredentialSource = store::binding::CredentialSource;
using CleanupOwner = store::binding::CleanupOwner;
using CleanupHandle = store::binding::CleanupHandle;
using CleanupHandlePtr = store::binding::CleanupHandlePtr;
using AccountStoreBinder = store::binding::AccountStoreBinder;
using StagedAccountStore = store::binding::StagedAccountStore;
using ActiveAccountStore = store::binding::ActiveAccountStore;
using StageResult = store::binding::StageResult;

// ErrAccountRestartRequired: "account restart required" — the process can no longer bind.
extern const base::Error ErrAccountRestartRequired;
// ErrAccountShutdownStarted: "account shutdown started".
extern const base::Error ErrAccountShutdownStarted;
// ErrAccountGateClosed ("account gate closed", the persistence admission's) and
// ErrAccountCleanupUnconfirmed ("account cleanup unconfirmed", the stores') make a binding failure
// terminal.
extern const base::Error& ErrAccountGateClosed;
extern const base::Error& ErrAccountCleanupUnconfirmed;

// Credential is a credential as a login hands it in.
struct Credential {
  std::string Mode;  // normally "velo_sid"
  std::string SID;
  std::string Region;
  std::string Lang;
};

// CredentialConfig: the defaults a backend credential is built with (the region sent as
// x_cc_region, and the language).
struct CredentialConfig {
  std::string XCCRegion;
  std::string Lang;
};

// PersistenceBinding is what a binding installs into the persistence admission.
struct PersistenceBinding {
  std::shared_ptr<store::ConversationStore> ConversationStore;
  account::Identity Identity;
};

// PersistenceControl is the request processor's control of persistence admission, in the orders
// the module drives it: bind CloseGate, InstallPersistenceBinding (on failure
// DetachPersistenceBinding or FailPersistenceBinding); logout DrainExecutionQueues, CloseGate,
// FailPendingReverseRequests, WaitQuiescent, DrainAccountTransition, DetachPersistenceBinding;
// shutdown RetireForShutdown.
class PersistenceControl {
 public:
  virtual ~PersistenceControl() = default;
  virtual base::Error CloseGate() = 0;
  virtual base::Error InstallPersistenceBinding(const PersistenceBinding& binding) = 0;
  virtual base::Error FailPersistenceBinding() = 0;
  virtual base::Error DetachPersistenceBinding() = 0;
  virtual base::Error DrainExecutionQueues(const base::Context& ctx) = 0;
  virtual void FailPendingReverseRequests(const base::Error& err) = 0;
  virtual base::Error WaitQuiescent(const base::Context& ctx) = 0;
  // DrainAccountTransition runs task once running work has drained.
  virtual base::Error DrainAccountTransition(
      const base::Context& ctx, const std::function<base::Error(const base::Context&)>& task) = 0;
  virtual base::Error RetireForShutdown(const base::Context& ctx) = 0;
};

// IdentityResolver asks the backend who the account behind a credential is.
class IdentityResolver {
 public:
  virtual ~IdentityResolver() = default;
  virtual base::Result<Identity> Resolve(const base::Context& ctx, const Credential& credential) = 0;
};

// AccountCredentialStore settles the session credential of a binding: Adopt takes over the one in
// force (static), Commit writes the login's (dynamic), Rollback removes what Commit wrote.
class AccountCredentialStore {
 public:
  virtual ~AccountCredentialStore() = default;
  virtual base::Error Adopt(const base::Context& ctx, const Credential& credential) = 0;
  virtual base::Error Commit(const base::Context& ctx, const Credential& credential) = 0;
  virtual base::Error Rollback() = 0;
  virtual std::shared_ptr<auth::AuthManager> AuthManager() const = 0;
  // Source is the credential source of one binding.
  virtual std::shared_ptr<CredentialSource> Source() = 0;
};

// AccountRuntime is the per-account runtime: a logout resets it (a fresh runner for the next
// account), shutdown closes it and takes the handles it could not finish.
class AccountRuntime : public CleanupOwner {
 public:
  virtual base::Error ResetAccountRuntime() = 0;
};

// ShutdownGate holds the shutdown back while a binding is installed.
class ShutdownGate {
 public:
  virtual ~ShutdownGate() = default;
  // EnterTransition: ok=false means shutdown has started; otherwise call release exactly once.
  virtual std::pair<std::function<void()>, bool> EnterTransition() = 0;
};

// KnownIdentities keeps who the account behind a credential was when it was last bound: a bind at
// start-up of a credential bound before stages the account's stores at once, and what waits for
// the binding (session/start) does not wait for the backend's profile, asked once it is installed.
class KnownIdentities {
 public:
  virtual ~KnownIdentities() = default;
  // Recall is the identity kept for the credential; nullopt when none is.
  virtual std::optional<Identity> Recall(const Credential& credential) = 0;
  // Remember keeps identity for the credential; nullopt forgets what was kept.
  virtual base::Error Remember(const Credential& credential, const std::optional<Identity>& identity) = 0;
};

// NewKnownIdentities keeps them in one private file (0600), by a digest of each credential, never
// the credential itself. A file that does not read as theirs keeps nothing.
std::shared_ptr<KnownIdentities> NewKnownIdentities(std::string path);
// KnownIdentitiesPath is the file a data folder keeps them in (its writes' temporaries beside it).
std::string KnownIdentitiesPath(const std::string& dataDir);

// AccountLifecyclePolicy: AllowDynamic binds by login and unbinds by logout; otherwise the account
// is bound once, at start-up.
struct AccountLifecyclePolicy {
  bool AllowDynamic = false;
};

struct AccountModuleDeps {
  std::shared_ptr<PersistenceControl> Control;
  std::shared_ptr<AccountStoreBinder> Store;
  std::shared_ptr<IdentityResolver> Resolver;
  std::shared_ptr<AccountCredentialStore> Credentials;
  std::shared_ptr<AccountRuntime> Runtime;  // may be null
  // Known is where a start-up bind finds the account's identity kept; null: every bind asks the
  // backend first.
  std::shared_ptr<KnownIdentities> Known;
  // Gate is the host; weak, since the host holds the module.
  std::weak_ptr<ShutdownGate> Gate;
  AccountLifecyclePolicy Policy;
  // FlushBeforeLogout exports or drops the client-side traces before the credential goes (may be
  // empty).
  std::function<void()> FlushBeforeLogout;
  const base::Clock* Clock = nullptr;  // the real clock when null
};

class AccountModule;
namespace internal {
// PendingKeys are the keys of the owners and handles the module still holds; for tests.
std::pair<std::vector<std::string>, std::vector<std::string>> PendingKeys(AccountModule& m);
}  // namespace internal

class AccountModule {
 public:
  explicit AccountModule(AccountModuleDeps deps);
  virtual ~AccountModule() = default;
  AccountModule(const AccountModule&) = delete;
  AccountModule& operator=(const AccountModule&) = delete;

  // Bootstrap binds the credential in force at start-up (static policy, nothing bound). With the
  // identity kept for the credential it binds that account without asking the backend, and
  // ConfirmBootstrap asks it afterwards.
  virtual base::Error Bootstrap(const base::Context& ctx, const Credential& credential);
  // ConfirmBootstrap asks the backend who the account of a bootstrap bound with a kept identity
  // is (nothing when none is to be confirmed): the same account, or no answer, keeps the binding;
  // another ends it for good (ErrAccountRestartRequired), keeping the answer for the next start.
  virtual base::Error ConfirmBootstrap(const base::Context& ctx);
  // Login binds the login's credential (dynamic policy, nothing bound).
  virtual base::Error Login(const base::Context& ctx, const Credential& credential);
  // Logout unbinds (dynamic policy): runs drain, the runtime is reset, the stores retired and the
  // credential rolled back.
  virtual base::Error Logout(const base::Context& ctx);
  // Close retires everything for good; it may be called again to retry what is still pending.
  virtual base::Error Close(const base::Context& ctx);
  // HasActiveStore: an account's stores are bound.
  virtual bool HasActiveStore();

 protected:
  // For test doubles of the host, which override every operation.
  AccountModule() = default;

 private:
  friend std::pair<std::vector<std::string>, std::vector<std::string>> internal::PendingKeys(
      AccountModule& m);
  enum class bindingKind { none = 0, bindingStatic = 1, bindingDynamic = 2 };

  base::Error refusalLocked(bool forLogin);
  base::Error bindLocked(const base::Context& ctx, bindingKind kind, const Credential& credential);
  base::Error confirmLocked(const base::Context& ctx, const Credential& credential, const Identity& known);
  // toConfirm is the bootstrap's credential and kept identity until ConfirmBootstrap asked.
  std::optional<std::pair<Credential, Identity>> toConfirm_;
  void rememberLocked(const Credential& credential, const std::optional<Identity>& identity);
  base::Error failBindingLocked(const base::Context& ctx, const base::Error& cause,
                                std::vector<base::Error> further);
  base::Error retireLocked(const std::shared_ptr<CleanupOwner>& owner);
  base::Error retireStagedLocked();
  base::Error retireActiveLocked();
  void recordPartialLocked(const std::shared_ptr<CleanupOwner>& owner);
  void keepHandlesLocked(std::vector<CleanupHandlePtr> handles);
  base::Error retireForShutdownLocked(const base::Context& ctx);
  base::Error reclaimLocked();
  base::Error closePendingLocked();

  std::mutex transitionMu_;
  AccountModuleDeps deps_;
  bindingKind kind_ = bindingKind::none;
  bool closed_ = false;
  bool terminal_ = false;
  std::shared_ptr<ActiveAccountStore> active_;
  std::shared_ptr<StagedAccountStore> staged_;
  std::map<std::string, std::shared_ptr<CleanupOwner>> pendingOwners_;
  std::map<std::string, CleanupHandlePtr> pendingTermination_;
};

std::shared_ptr<AccountModule> NewAccountModule(AccountModuleDeps deps);

}  // namespace quillo::core::account
