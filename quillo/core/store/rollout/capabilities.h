// What the stores built over the local rollout store may ask of it beyond RolloutStore: the
// continuation cache and its restore, the read slot of meta.json, the tombstones and the removal
// of a session. The local store offers all of them; a store above it reads each from the store's
// RolloutCapabilities (rollout.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/store/rollout/rollout.h"

namespace quillo::core::store::rollout {

// ContinuationRead is the local copy's continuation and whether it covers the session: the whole
// continuation, or (Whole false) the items after the mark it was read since; Mark is where it ended.
struct ContinuationRead {
  std::vector<ItemPtr> Items;
  bool Covered = false;
  bool Whole = true;
  ContinuationMark Mark;
  std::shared_ptr<const std::vector<ItemPtr>> List;  // as ContinuationSince's
};

// RestoreResult is what a restore from cloud items gives.
struct RestoreResult {
  std::vector<ItemPtr> Items;             // the continuation after the merge, tombstoned groups left out
  std::vector<int64_t> RestoredGroupIDs;  // groups that got new items, ascending
  base::Error Err;                        // set on failure; RestoredGroupIDs may be set with it
};

// ContinuationCache reads the local continuation and merges a cloud continuation into the log.
class ContinuationCache {
 public:
  virtual ~ContinuationCache() = default;
  // ReadContinuationCache reads the whole continuation, or since a mark (UntilLastCompactSince).
  base::Result<ContinuationRead> ReadContinuationCache(const base::Context& ctx, const std::string& sessionID) {
    return ReadContinuationCache(ctx, sessionID, ContinuationMark{});
  }
  virtual base::Result<ContinuationRead> ReadContinuationCache(const base::Context& ctx,
                                                               const std::string& sessionID,
                                                               const ContinuationMark& since) = 0;
  virtual RestoreResult RestoreContinuation(const base::Context& ctx, const std::string& sessionID,
                                            std::span<const ItemPtr> cloudItems) = 0;
};

// ReadStateSource is the read slot of a session's meta.json (raw JSON, empty when absent).
class ReadStateSource {
 public:
  virtual ~ReadStateSource() = default;
  virtual base::Result<std::string> LoadReadState(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Error StoreReadState(const base::Context& ctx, const std::string& sessionID,
                                     std::string_view state) = 0;
};

// TombstoneSource gives a session's tombstoned group ids.
class TombstoneSource {
 public:
  virtual ~TombstoneSource() = default;
  virtual base::Result<TombstoneSet> TombstonedGroups(const base::Context& ctx, const std::string& sessionID) = 0;
};

// CreatedSessionMarker learns of the sessions this process had the directory create: they have no
// history but what this process writes, so their continuation needs nothing from the cloud.
class CreatedSessionMarker {
 public:
  virtual ~CreatedSessionMarker() = default;
  virtual void MarkCreated(const std::string& sessionID) = 0;
};

}  // namespace quillo::core::store::rollout
