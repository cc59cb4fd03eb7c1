// The conversation store of a bound account, built in two phases so that a failed or abandoned
// binding can be undone: Stage prepares every piece (the local rollout store under the account's
// folder, the cloud read leg, the upload syncer, the execution reporter) and starts nothing;
// Commit assembles the conversation store and starts the syncer. Staged and active stores close
// what they own; what cannot be closed is handed over as cleanup handles, to be retried later.
//
//   auto binder = binding::NewAccountStoreBinder(deps);
//   if (auto err = binder->Preflight(ctx)) ...;
//   auto staged = binder->Stage(ctx, {.UserID = "u1"}, credentials);
//   auto active = staged.Staged->Commit(ctx);
//   std::shared_ptr<ConversationStore> store = (*active)->ConversationStore();
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/serverapi/session_directory.h"
#include "quillo/core/store/reporter/reporter.h"
#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rolloutsync/syncer.h"
#include "quillo/core/store/store.h"
#include "quillo/core/telemetry/recorder.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/public_api.h"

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
  virtual base::Result<rer_over::qvoclients::credentials::CredentialPtr> Credential(const std::string& language) = 0;
};

// CleanupHandle is what could not be closed: Close retries it.
class CleanupHandle {
 public:
  virtual ~CleanupHandle() = default;
  virtual base::Error Close() = 0;
  virtual std::string Describe() const = 0;
  virtual std::string Key() const = 0;
};
using CleanupHandlePtr = std::shared_ptr<CleanupHandle>;

// CleanupOwner owns pieces of a binding: Close releases them; Cleanup hands out, once each, the
// handles of what a failed Close left behind.
class CleanupOwner {
 public:
  virtual ~CleanupOwner() = default;
  virtual std::vector<CleanupHandlePtr> Cleanup() = 0;
  virtual base::Error Close() = 0;
  virtual std::string Key() const = 0;
};

// CloudPrimaryStoreDeps is what the binder is built from.
struct CloudPrimaryStoreDeps {
  std::string DataDir;
  // The backend public-API client; its message-group pages, message writes and chunk calls are
  // reached through its capabilities (publicapi's narrower interfaces).
  std::shared_ptr<rer_over::qvoclients::PublicAPIClient> PublicAPIClient;
  std::shared_ptr<serverapi::SessionDirectoryAPI> Sessions;
  std::shared_ptr<idgen::IDGenerator> IDGenerator;
  std::shared_ptr<telemetry::Recorder> Telemetry;  // given to the syncer (null: none)
};

// RolloutCloudPrimaryStores are the prepared pieces of one account.
struct RolloutCloudPrimaryStores {
  std::shared_ptr<rollout::LocalRolloutStore> Local;
  std::shared_ptr<rollout::RolloutStore> Cloud;
  std::shared_ptr<rolloutsync::Syncer> Syncer;  // built, not started
  std::shared_ptr<reporter::Reporter> Reporter;
  std::shared_ptr<telemetry::Recorder> Telemetry;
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

std::shared_ptr<AccountStoreBinder> NewAccountStoreBinder(CloudPrimaryStoreDeps deps);

// PreparedStores: the pieces, or an error; both when the release of pieces after a failure could
// not be confirmed.
struct PreparedStores {
  std::shared_ptr<RolloutCloudPrimaryStores> Pieces;
  base::Error Err;
};

// PrepareCloudPrimaryStores builds the pieces in order and starts nothing; a failure releases what
// was built.
PreparedStores PrepareCloudPrimaryStores(const base::Context& ctx, const Identity& identity,
                                         const CloudPrimaryStoreDeps& deps,
                                         std::shared_ptr<CredentialSource> credentials);

// NewRolloutConversationStoreFromParts builds the compose store over local, cloud and the syncer,
// the session repository over the directory and the conversation store on top, then starts the
// syncer ("start rollout message group sync: %w" when it cannot start; the store is closed again).
base::Result<std::shared_ptr<store::ConversationStore>> NewRolloutConversationStoreFromParts(
    const base::Context& ctx, std::shared_ptr<serverapi::SessionDirectoryAPI> sessions,
    std::shared_ptr<rollout::LocalRolloutStore> local, std::shared_ptr<rollout::RolloutStore> cloud,
    std::shared_ptr<rolloutsync::Syncer> syncer, std::shared_ptr<store::ExecutionReporter> reporter,
    std::shared_ptr<telemetry::Recorder> telemetry, std::shared_ptr<idgen::IDGenerator> ids);

namespace internal {
// appendHandle adds the handle unless one with its key is there.
std::vector<CleanupHandlePtr> appendHandle(std::vector<CleanupHandlePtr> list, CleanupHandlePtr handle);
// newActiveAccountStore wraps a conversation store (tests give one whose Close fails).
std::shared_ptr<ActiveAccountStore> newActiveAccountStore(std::shared_ptr<store::ConversationStore> conversation,
                                                          std::string accountID);
// stagedPieces are a staged store's pieces (null once committed or closed); for tests.
std::shared_ptr<RolloutCloudPrimaryStores> stagedPieces(StagedAccountStore& staged);
}  // namespace internal

}  // namespace quillo::core::store::binding
