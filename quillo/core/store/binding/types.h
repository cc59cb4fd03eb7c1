// The vocabulary of binding an account's stores, kept apart from the stores themselves so that
// the account module and the runtimes that hand over cleanup handles can name it without the
// store's headers: the account's identity, its credential source, cleanup owners and handles, and
// the binder's staged and active stores.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adk/sandbox/shell/cleanup_handle.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::core::store::binding {

// ErrAccountCleanupUnconfirmed: "account cleanup unconfirmed" — pieces of a binding whose release
// could not be confirmed.
extern const base::Error ErrAccountCleanupUnconfirmed;

// Identity of the account being bound; only UserID names its folder.
struct Identity {
  std::string UserID;
  std::string Name;
  std::string CorpID;
};

// CredentialSource gives the account's credential for a language.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual base::Result<rer_over::qvoclients::credentials::CredentialPtr> Credential(
      const std::string& language) = 0;
};

// CleanupHandle is one unfinished clean-up step (what could not be closed, a process whose end was
// not confirmed): Close tries it again; Key is its identity, under which it is kept once. It is
// the shell's, whose process manager hands its own out as they are.
using CleanupHandle = ::adk::sandbox::shell::CleanupHandle;
using CleanupHandlePtr = ::adk::sandbox::shell::CleanupHandlePtr;

// CleanupOwner owns pieces of a binding: Close releases them; Cleanup hands out, once each, the
// handles of what a failed Close left behind.
class CleanupOwner {
 public:
  virtual ~CleanupOwner() = default;
  virtual std::vector<CleanupHandlePtr> Cleanup() = 0;
  virtual base::Error Close() = 0;
  virtual std::string Key() const = 0;
};

// ActiveAccountStore owns the conversation store of a bound account.
class ActiveAccountStore : public CleanupOwner {
 public:
  virtual std::shared_ptr<store::ConversationStore> ConversationStore() const = 0;
  virtual std::string Describe() const = 0;
};

// StagedAccountStore owns prepared pieces until Commit moves them into an active store.
class StagedAccountStore : public CleanupOwner {
 public:
  virtual base::Result<std::shared_ptr<ActiveAccountStore>> Commit(const base::Context& ctx) = 0;
  virtual std::string Describe() const = 0;
};

// StageResult: Staged on success; Partial when staging failed and left pieces it could not
// release (the account module keeps it as a cleanup owner).
struct StageResult {
  std::shared_ptr<StagedAccountStore> Staged;
  std::shared_ptr<StagedAccountStore> Partial;
  base::Error Err;
};

class AccountStoreBinder {
 public:
  virtual ~AccountStoreBinder() = default;
  // Preflight makes the private data directory (mode 0700).
  virtual base::Error Preflight(const base::Context& ctx) = 0;
  virtual StageResult Stage(const base::Context& ctx, const Identity& identity,
                            std::shared_ptr<CredentialSource> credentials) = 0;
};

}  // namespace quillo::core::store::binding
