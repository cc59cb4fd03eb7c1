// What the cloud syncer reads from the local rollout store, and how the stores above it hand
// sessions to the syncer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/store/rollout/rollout.h"

namespace quillo::core::store::rollout {

// SyncSource is the local store as the syncer reads it. Group ids ascend.
class GroupIDReleaser;
class SyncSource {
 public:
  virtual ~SyncSource() = default;
  // Releaser is the source's release of cached group-id lists, or null when it caches none.
  virtual GroupIDReleaser* Releaser() { return nullptr; }
  // GetByGroup: the group's items in log order.
  virtual base::Result<std::vector<ItemPtr>> GetByGroup(const base::Context& ctx, const std::string& sessionID,
                                                        int64_t groupID) = 0;
  // GroupIDs: the distinct group ids of the session's log, ascending; empty without a log.
  virtual base::Result<std::vector<int64_t>> GroupIDs(const base::Context& ctx, const std::string& sessionID) = 0;
  // LoadSyncState: the raw JSON of the sync slot of meta.json; empty when absent or removed.
  virtual base::Result<std::string> LoadSyncState(const base::Context& ctx, const std::string& sessionID) = 0;
  // SessionIDs: every stored session that has a rollout log.
  virtual base::Result<std::vector<std::string>> SessionIDs(const base::Context& ctx) = 0;
  // StoreSyncState replaces the sync slot durably; for a removed session it writes nothing.
  virtual base::Error StoreSyncState(const base::Context& ctx, const std::string& sessionID,
                                     std::string_view state) = 0;
  virtual base::Result<TombstoneSet> TombstonedGroups(const base::Context& ctx, const std::string& sessionID) = 0;
};

// GroupIDReleaser is offered by a source that caches group-id lists: the syncer releases a
// session's list after each pass over it.
class GroupIDReleaser {
 public:
  virtual ~GroupIDReleaser() = default;
  virtual void ReleaseGroupIDs(const std::string& sessionID) = 0;
};

// Outbox takes sessions whose committed groups (Enqueue) or tombstones (EnqueueDrop) should
// reach the cloud; the group lists are hints, the syncer finds the work itself.
class BackfillNotifier;
class Outbox {
 public:
  virtual ~Outbox() = default;
  // Backfill is the outbox's notice of restored groups, or null when it takes none.
  virtual BackfillNotifier* Backfill() { return nullptr; }
  virtual base::Error Enqueue(const base::Context& ctx, const std::string& sessionID,
                              const std::vector<int64_t>& groupIDs) = 0;
  virtual base::Error EnqueueDrop(const base::Context& ctx, const std::string& sessionID,
                                  const std::vector<int64_t>& groupIDs) = 0;
};

// BackfillNotifier learns of groups restored from the cloud: they need no upload.
class BackfillNotifier {
 public:
  virtual ~BackfillNotifier() = default;
  virtual base::Error MarkBackfilled(const base::Context& ctx, const std::string& sessionID, int64_t maxGroupID,
                                     const std::vector<int64_t>& groupIDs) = 0;
};

}  // namespace quillo::core::store::rollout
