// The compose rollout store: the rollout store of an account whose history lives in the cloud. It
// joins the account's local store (every write, and the first answer to every read), the cloud
// read leg (older groups the local log lacks) and the syncer (an Outbox that takes uploads and
// drops, and a BackfillNotifier that learns which groups came down from the cloud).
//
//   auto store = rollout::NewComposeRolloutStore(local, cloud, syncer, {.Clock = &clock});
//   (*store)->Append(ctx, items);                       // local write, then queued for upload
//   auto page = (*store)->Query(ctx, {.SessionID = "s", .Limit = 20});
//   auto ctxItems = (*store)->UntilLastCompact(ctx, "s");   // restores from the cloud when needed
//   (*store)->Close();
//
// A page comes from the local store when it can fill it, and is otherwise topped up with older
// groups from the cloud. Continuation reads restore a session from the cloud at most once at a
// time. Page totals blend the local count with cloud totals cached for 300 s. Two kinds of
// background task keep reads cheap: a refresh of a session's cloud total (10 s time-out) and a
// prewarm that restores a session first seen only in the cloud (30 s time-out, 2 at a time). They
// run in the store's task group: Close cancels and joins them, and the destructor closes.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/store/rollout/capabilities.h"
#include "quillo/core/store/rollout/rollout.h"
#include "quillo/core/store/rollout/sync.h"

namespace quillo::core::store::rollout {

// How long a cached cloud total is fresh, and the cache size above which stale totals are swept.
inline constexpr base::Duration kCloudTotalFresh = std::chrono::seconds(300);
inline constexpr size_t kCloudTotalCacheSweepSize = 1024;
// Background work: the cloud-total refresh and the prewarm restore.
inline constexpr base::Duration kCloudTotalRefreshTimeout = std::chrono::seconds(10);
inline constexpr int kCloudTotalRefreshGroups = 10;
inline constexpr base::Duration kPrewarmTimeout = std::chrono::seconds(30);
inline constexpr int kMaxPrewarms = 2;

struct ComposeOptions {
  const base::Clock* Clock = nullptr;  // the count cache's and the time-outs' clock; null: the real one
  // OnRestoreWait, when set, is called as a continuation read starts waiting for the restore of
  // the session in flight (tests order their steps with it).
  std::function<void(const std::string& sessionID)> OnRestoreWait;
  // Lifetime is the root of the store's background prewarms and count refreshes (the account's,
  // from its binder); they end with it or with the store.
  base::Context Lifetime;
};

class ComposeRolloutStore : public RolloutStore, public SessionRemover, public CreatedSessionMarker {
 public:
  // It removes sessions and learns of created ones; the rest stays with the local store.
  RolloutCapabilities Capabilities() override { return {.Remover = this, .CreatedSessions = this}; }
  // Made by NewComposeRolloutStore; core is the state its background tasks share with it.
  struct core;
  explicit ComposeRolloutStore(std::shared_ptr<core> c);
  ~ComposeRolloutStore() override;
  ComposeRolloutStore(const ComposeRolloutStore&) = delete;
  ComposeRolloutStore& operator=(const ComposeRolloutStore&) = delete;

  // Append writes locally, then queues the batch's groups for upload: an outbox failure gives
  // "rollout: backend unavailable: enqueue outbox: ..." and the local write stays.
  base::Error Append(const base::Context& ctx, std::span<const RolloutItem> items) override;
  // GetByGroup: the local group, else the cloud's without tombstoned groups; an unreachable
  // backend reads as an empty group.
  base::Result<std::vector<ItemPtr>> GetByGroup(const base::Context& ctx, const std::string& sessionID,
                                                int64_t groupID) override;
  // GetByID: the local item, else the cloud leg's answer as it is.
  base::Result<ItemPtr> GetByID(const base::Context& ctx, const std::string& sessionID, int64_t id) override;
  // Query: the local page, topped up with older cloud groups when it is short of Limit groups and
  // has no more; an unreachable backend gives the local items with Complete false.
  base::Result<RolloutPage> Query(const base::Context& ctx, const RolloutQuery& q) override;
  // TombstoneGroup tombstones locally, then queues the drop ("... enqueue drop outbox: ...").
  base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID, int64_t groupID) override;
  // UntilLastCompact: the local continuation, restored from the cloud first when the local copy
  // does not cover the session; one restore at a time per session, the others wait for it. A
  // session created by this process (MarkCreated) is never restored: the cloud holds only what
  // the local log uploads.
  base::Result<std::vector<ItemPtr>> UntilLastCompact(const base::Context& ctx,
                                                      const std::string& sessionID) override;
  // UntilLastCompactSince: the same, the local copy read since the mark while it covers the
  // session; a restore gives the whole continuation.
  base::Result<ContinuationSince> UntilLastCompactSince(const base::Context& ctx, const std::string& sessionID,
                                                        const ContinuationMark& since) override;
  // MarkCreated: the directory has just created the session for this process.
  void MarkCreated(const std::string& sessionID) override;
  // RemoveSession removes the local session when the local store can; nothing goes to the cloud.
  base::Error RemoveSession(const base::Context& ctx, const std::string& sessionID) override;

  // Close cancels the background tasks and waits for them; later reads start none.
  void Close();

 private:
  std::shared_ptr<core> c_;
};

// NewComposeRolloutStore joins the stores. Errors, each "rollout: invalid argument: ...":
// "compose store requires local and cloud", "compose store requires outbox", "local store does not
// support continuation caching" (local names no ContinuationCache). The local store's read state,
// tombstones and removal, and the outbox's backfill notice, are used where they are named
// (RolloutStore::Capabilities, Outbox::Backfill).
base::Result<std::shared_ptr<ComposeRolloutStore>> NewComposeRolloutStore(std::shared_ptr<RolloutStore> local,
                                                                         std::shared_ptr<RolloutStore> cloud,
                                                                         std::shared_ptr<Outbox> outbox,
                                                                         ComposeOptions opts = {});

}  // namespace quillo::core::store::rollout
