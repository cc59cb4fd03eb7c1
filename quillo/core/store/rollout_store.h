// The conversation store of a bound account: a thin composition of the session directory (session
// operations), the rollout store (event history, written at commit as one batch per group) and the
// execution reporter (run state). Open groups are buffered in memory. It also offers
// SyncExecutionReporter, ActiveGroupSnapshotter and GroupTombstoner.
//
//   auto st = store::NewRolloutConversationStore({.Sessions = repo, .Rollout = compose,
//                                                 .Reporter = rep, .FlushGroup = flush,
//                                                 .OnClose = closeSyncer});
//
// Group and message ids here are positive decimals (parseDecimalID). At the end of a run,
// ReportExecutionFinishedSync also has the terminal group uploaded at once through FlushGroup, in
// a background task of the store (30 seconds at most) that Close cancels and joins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/store/rollout/rollout.h"
#include "quillo/core/store/store.h"

namespace quillo::core::store {

// How long the background upload of a run's terminal group may take.
inline constexpr std::chrono::seconds kTerminalGroupFlushTimeout{30};

// FlushGroupFunc has one group uploaded at once and waits until the cloud confirms it.
using FlushGroupFunc = std::function<base::Error(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& groupID)>;
// FlushGroupThenFunc has one group uploaded at once and calls done once the cloud confirms it (or
// the upload failed, or ctx ended), without a thread waiting meanwhile.
using FlushGroupThenFunc = std::function<void(const base::Context& ctx, const std::string& sessionID,
                                              const std::string& groupID, std::function<void(base::Error)> done)>;

struct RolloutConversationStoreConfig {
  // Sessions (required): every session operation. When it names a DetailKeeper, a session it has
  // just created is read ahead in the background and each committed group is noted to it.
  std::shared_ptr<SessionRepository> Sessions;
  // Rollout (required): the event history; when its capabilities name a CreatedSessionMarker, it
  // learns of the sessions created here (not made from another session).
  std::shared_ptr<rollout::RolloutStore> Rollout;
  // Reporter: run-state reports (none: ReportRunning succeeds and nothing is reported). When it
  // names a Sync reporter, ReportExecutionFinishedSync goes through it.
  std::shared_ptr<ExecutionReporter> Reporter;
  std::shared_ptr<idgen::IDGenerator> IDGen;  // message ids; none: the default generator
  FlushGroupFunc FlushGroup;                  // optional: the syncer's immediate upload of a group
  // FlushGroupThen, when set, is used in place of FlushGroup: no task of the pool waits for the
  // upload (a wave of finished runs would hold a thread each).
  FlushGroupThenFunc FlushGroupThen;
  std::function<base::Error()> OnClose;       // optional: called once by Close (the syncer's Close)
  const base::Clock* Clock = nullptr;         // creation times and the flush limit; none: the wall clock
  // Lifetime is the root the store's flushes run under (the account's, from the assembly): no
  // caller's cancellation reaches them, only its end or Close.
  base::Context Lifetime;
  // LoopEnded, when set, is told "terminal group flush" with the flush's result on the flush's
  // task as each terminal group's flush ends: what a test of the store's owners watches.
  std::function<void(std::string_view loop, const base::Error& err)> LoopEnded;
};

// NewRolloutConversationStore builds the store. A missing Sessions or Rollout fails with
// ErrInvalidConversationStoreConfig ("...: sessions repository is required", "...: rollout store
// is required"). Close does not close Sessions or Rollout.
base::Result<std::unique_ptr<ConversationStore>> NewRolloutConversationStore(
    RolloutConversationStoreConfig cfg);

}  // namespace quillo::core::store
