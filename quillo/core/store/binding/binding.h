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

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/serverapi/session_directory.h"
#include "quillo/core/store/binding/types.h"
#include "quillo/core/store/reporter/reporter.h"
#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rolloutsync/syncer.h"
#include "quillo/core/store/store.h"
#include "quillo/core/telemetry/recorder.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/public_api.h"

namespace quillo::core::store::binding {

// CloudPrimaryStoreDeps is what the binder is built from.
struct CloudPrimaryStoreDeps {
  std::string DataDir;
  // The backend public-API client; its message-group pages, message writes and chunk calls are
  // reached through its capabilities (publicapi's narrower interfaces).
  std::shared_ptr<rer_over::qvoclients::PublicAPIClient> PublicAPIClient;
  std::shared_ptr<serverapi::SessionDirectoryAPI> Sessions;
  std::shared_ptr<idgen::IDGenerator> IDGenerator;
  std::shared_ptr<telemetry::Recorder> Telemetry;  // given to the syncer (null: none)
  // Lifetime is the root of the account's background work (the syncer, the store's flushes): the
  // assembly's. Closing the stores ends that work before it ends.
  base::Context Lifetime;
  // LoopEnded is given to the syncer and the conversation store (see their options): a test's
  // watch; none in the program.
  std::function<void(std::string_view loop, const base::Error& err)> LoopEnded;
};

// RolloutCloudPrimaryStores are the prepared pieces of one account.
struct RolloutCloudPrimaryStores {
  std::shared_ptr<rollout::LocalRolloutStore> Local;
  std::shared_ptr<rollout::RolloutStore> Cloud;
  std::shared_ptr<rolloutsync::Syncer> Syncer;  // built, not started
  std::shared_ptr<reporter::Reporter> Reporter;
  std::shared_ptr<telemetry::Recorder> Telemetry;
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
// The store's flushes run under deps.Lifetime and tell deps.LoopEnded.
base::Result<std::shared_ptr<store::ConversationStore>> NewRolloutConversationStoreFromParts(
    const base::Context& ctx, const CloudPrimaryStoreDeps& deps,
    std::shared_ptr<rollout::LocalRolloutStore> local, std::shared_ptr<rollout::RolloutStore> cloud,
    std::shared_ptr<rolloutsync::Syncer> syncer, std::shared_ptr<store::ExecutionReporter> reporter,
    std::shared_ptr<telemetry::Recorder> telemetry);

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
