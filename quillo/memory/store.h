// Store is one account's memory database (memory.db): the durable job queue of phase 1 and of the
// global consolidation, the stage-1 outputs, the bookkeeping of memory runs, the import queue and
// the published revisions, behind one SQLite connection in write-ahead-log mode. Every operation
// takes the caller's context, and every write of more than one statement runs in one immediate
// transaction, so a decision and its write are atomic against every other writer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/memory/holder.h"
#include "quillo/memory/job_store.h"
#include "quillo/memory/jobs.h"
#include "quillo/memory/records.h"
#include "quillo/memory/revision.h"
#include "quillo/memory/sqlite/sqlite.h"
#include "quillo/memory/stage1.h"

namespace quillo::memory {

// ErrOwnershipLost is wrapped by every operation whose caller no longer owns its claim: its lease
// was reclaimed or another worker claimed the job. Test for it with base::Is.
extern const base::Error ErrOwnershipLost;

struct StoreOptions {
  // Clock stamps every time the store writes; null is the system clock. It must outlive the store.
  const base::Clock* Clock = nullptr;
  // NewID makes ownership and lease tokens; empty makes random version-4 UUIDs. Called from any
  // task.
  std::function<std::string()> NewID;
  // Holder is the holder text every claim records (holder.h); empty: a lock of the store's own in
  // the holder folder beside the database.
  std::string Holder;
};

// ImmediateTx is the connection of one running immediate transaction: everything inside the
// transaction runs on it, never on the store (which waits for this very connection).
class ImmediateTx {
 public:
  explicit ImmediateTx(sqlite::Conn& conn) : conn_(conn) {}
  base::Result<sqlite::ExecResult> Exec(const base::Context& ctx, std::string_view sql, sqlite::Args args = {}) {
    return conn_.Exec(ctx, sql, args);
  }
  base::Result<sqlite::Rows> Query(const base::Context& ctx, std::string_view sql, sqlite::Args args = {}) {
    return conn_.Query(ctx, sql, args);
  }
  // QueryRowContext answers sqlite::ErrNoRows when the query gave no row.
  base::Result<sqlite::Rows> QueryRowContext(const base::Context& ctx, std::string_view sql,
                                             sqlite::Args args = {}) {
    return conn_.QueryRow(ctx, sql, args);
  }

 private:
  sqlite::Conn& conn_;
};

using TxFunc = std::function<base::Error(ImmediateTx&)>;

class Store : public JobStore, public ConsolidationInputSource, public ConsolidationQueue {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Close closes the database handle; operations after it fail.
  base::Error Close() override;

  // ---- the queue

  // EnqueueJobVersioned asks for a job to process up to watermark: it creates the job, or records
  // a newer watermark on it; changed says whether the job row changed. With a run id the run is
  // linked to the job at the watermark used, changed or not.
  base::Result<bool> EnqueueJobVersioned(const base::Context& ctx, std::string_view kind, std::string_view jobKey,
                                         std::string_view inputWatermark, std::string_view runID);
  base::Error EnqueueJob(const base::Context& ctx, std::string_view kind, std::string_view jobKey,
                         std::string_view inputWatermark);
  base::Error EnqueueJobForRun(const base::Context& ctx, std::string_view kind, std::string_view jobKey,
                               std::string_view inputWatermark, std::string_view runID);
  // EnsureConsolidationQueued queues the consolidation job when it is missing or done.
  base::Result<bool> EnsureConsolidationQueued(const base::Context& ctx) override;
  // TryClaimGlobalJobWithCooldown claims the consolidation job (the one kind it takes) when it has
  // new input, no live lease, no retry wait, no cooldown after a success and no unfinished stage-1
  // work of the same runs.
  base::Result<ClaimResult> TryClaimGlobalJobWithCooldown(const base::Context& ctx, std::string_view kind,
                                                          std::string_view workerID, base::Duration lease,
                                                          base::Duration cooldown) override;
  // TryClaimGlobalJob and TryClaimGlobalPhase2 claim with a 6-hour cooldown.
  base::Result<ClaimResult> TryClaimGlobalJob(const base::Context& ctx, std::string_view kind,
                                              std::string_view workerID, base::Duration lease);
  base::Result<ClaimResult> TryClaimGlobalPhase2(const base::Context& ctx, std::string_view workerID,
                                                 base::Duration lease);
  // HeartbeatJob moves the lease end of a held claim; an ended consolidation lease is not renewed.
  base::Error HeartbeatJob(const base::Context& ctx, const JobClaim& claim, base::Duration lease) override;
  // CompleteJob ends a held claim at the completed watermark: done, or queued when newer input
  // arrived meanwhile.
  base::Error CompleteJob(const base::Context& ctx, const JobClaim& claim, std::string_view completedWatermark);
  // FailJob ends a held claim with a failure: one retry fewer, the next attempt after retryDelay.
  base::Error FailJob(const base::Context& ctx, const JobClaim& claim, const base::Error& failure,
                      base::Duration retryDelay) override;
  // RecoverExpiredJobs returns the jobs whose lease ended to the queue (or to "error" without
  // retries left); the count variant says how many.
  base::Error RecoverExpiredJobs(const base::Context& ctx);
  base::Result<int64_t> RecoverExpiredJobsCount(const base::Context& ctx) override;
  // ReleaseAbandonedJobs ends the running claims whose holder has ended (a killed process, a
  // machine booted since) the way their holder's own clean stop would have: "error", one retry
  // fewer, the next attempt after retryDelay. Claims of a live holder, of one this process cannot
  // see, and claims that record no holder (written by earlier versions) wait for their lease. It
  // answers how many it released.
  base::Result<int64_t> ReleaseAbandonedJobs(const base::Context& ctx, base::Duration retryDelay) override;
  // ListJobs lists the jobs of a kind and key (empty: any), latest claimed first, never claimed
  // last.
  base::Result<std::vector<JobRecord>> ListJobs(const base::Context& ctx, std::string_view kind,
                                                std::string_view jobKey) override;

  // ---- stage-1 claims

  // ClaimStage1Candidate claims the stage-1 job of one session under the cap on running ones.
  base::Result<ClaimResult> ClaimStage1Candidate(const base::Context& ctx,
                                                 const Stage1ClaimRequest& req) override;
  // ClaimStage1JobsForStartup claims stage-1 jobs for the candidates of a pass into batch; a
  // failure ends the walk with the claims made so far kept in batch.
  base::Error ClaimStage1JobsForStartup(const base::Context& ctx, Stage1CandidateSource& source,
                                        const Stage1ClaimOptions& opts, Stage1ClaimBatch& batch) override;
  // ClaimPendingStage1Job claims the first ready stage-1 job of the queue, latest claimed first.
  base::Result<ClaimResult> ClaimPendingStage1Job(const base::Context& ctx, std::string_view workerID,
                                                  base::Duration lease, int maxRunning) override;
  // GetWatermark is the watermark a session was last distilled at: its output's, else its job's
  // last success; empty when neither exists.
  base::Result<std::string> GetWatermark(const base::Context& ctx, std::string_view sessionID);

  // ---- records

  // UpsertOutput writes an output unless one of a greater or equal watermark is stored; true when
  // a row was inserted or changed. The selection columns are never touched.
  base::Result<bool> UpsertOutput(const base::Context& ctx, const Stage1Output& out);
  // CompleteStage1 ends a held stage-1 claim: it writes the output (filling its session id and
  // watermark from the claim), or with noop removes the session's output, and arms the
  // consolidation when the outputs changed.
  base::Result<Stage1Completion> CompleteStage1(const base::Context& ctx, const JobClaim& claim,
                                                Stage1Output* out, bool noop) override;
  base::Result<std::vector<Stage1Output>> ListStage1Outputs(const base::Context& ctx, int limit);
  base::Error CreateRun(const base::Context& ctx, std::string_view runID, std::string_view trigger);
  // CreateRunForStage1Claims creates a run and links it to every claim, or nothing at all.
  base::Error CreateRunForStage1Claims(const base::Context& ctx, std::string_view runID,
                                       std::string_view trigger,
                                       const std::vector<Stage1Claim>& claims) override;
  base::Error FinishRun(const base::Context& ctx, std::string_view runID, std::string_view status,
                        std::string_view errorText) override;
  // RunTrigger is the run's trigger; empty for an unknown run.
  base::Result<std::string> RunTrigger(const base::Context& ctx, std::string_view runID);
  base::Error UpdateRunCounters(const base::Context& ctx, std::string_view runID, int64_t p1Prepared,
                                int64_t p1Failed, int64_t p1Skipped, bool p2Consolidated,
                                bool p3Published) override;
  base::Error AppendTrace(const base::Context& ctx, std::string_view runID, std::string_view phase,
                          std::string_view jobKey, std::string_view status, std::string_view message,
                          std::string_view payload) override;
  base::Result<std::vector<RunRecord>> ListRuns(const base::Context& ctx, int limit);
  base::Result<std::vector<RunRecord>> ListRunningRuns(const base::Context& ctx) override;
  base::Result<std::vector<RunJobRecord>> ListRunJobs(const base::Context& ctx, std::string_view runID, int limit);
  base::Result<std::vector<RunJobRecord>> ListAllRunJobs(const base::Context& ctx,
                                                         std::string_view runID) override;
  base::Result<std::vector<std::string>> ListRunIDsForJob(const base::Context& ctx, std::string_view kind,
                                                          std::string_view jobKey,
                                                          std::string_view inputWatermark) override;
  base::Result<std::vector<TraceRecord>> ListTrace(const base::Context& ctx, std::string_view runID, int limit);
  // ListForPhase2 picks at most limit outputs with a summary used within the last maxUnusedDays,
  // most recent first, and returns them by session id.
  base::Result<std::vector<Stage1Output>> ListForPhase2(const base::Context& ctx, int limit, int64_t maxUnusedDays);
  base::Result<ConsolidationInput> LoadConsolidationInputs(const base::Context& ctx, int limit,
                                                           int64_t maxUnusedDays) override;
  base::Error MarkPhase2Selected(const base::Context& ctx, const std::vector<std::string>& sessionIDs);
  // CompletePhase2 ends a held consolidation claim: the outputs it consolidated (where unchanged)
  // become the selection, and the revisions it published are recorded.
  base::Result<JobStatus> CompletePhase2(
      const base::Context& ctx, const JobClaim& claim, const std::vector<Stage1Output>& outputs,
      const std::vector<std::optional<PublishRevision>>& revisions = {}) override;
  // PruneExpired deletes up to 200 unselected outputs not used within maxUnusedDays, oldest first.
  base::Result<int64_t> PruneExpired(const base::Context& ctx, int64_t maxUnusedDays) override;

  // ---- published revisions

  // LatestPublishedRevision and PublishedRevision answer sqlite::ErrNoRows when there is none.
  base::Result<PublishRevision> LatestPublishedRevision(const base::Context& ctx);
  base::Result<PublishRevision> PublishedRevision(const base::Context& ctx, std::string_view revisionID);
  // BorrowDB lends the store's handle (the personal presentation keeps its tables through it); the
  // store stays its owner.
  sqlite::DB* BorrowDB() { return db_.get(); }
  Store* Database() override { return this; }
  // initializeWorkspaceIfIdle runs step inside one immediate transaction unless a consolidation is
  // running (whatever its lease); true when it ran and committed. step may be empty.
  base::Result<bool> initializeWorkspaceIfIdle(const base::Context& ctx, const TxFunc& step);

  // ---- what the package's operations share

  // withImmediateTx runs fn in one immediate transaction: committed when fn succeeds, rolled back
  // otherwise (also for a cancelled caller), fn's error returned unchanged.
  base::Error withImmediateTx(const base::Context& ctx, const TxFunc& fn);
  base::Time currentTime() const;
  std::string nextID() const;
  // savePublishedRevision records a revision inside the caller's transaction; none records nothing.
  base::Error savePublishedRevision(const base::Context& ctx, ImmediateTx& tx,
                                    const std::optional<PublishRevision>& rev);

 protected:
  // A store that a test derives from takes over an opened one, whose shell then closes nothing.
  Store(Store&& opened) noexcept = default;

 private:
  friend base::Result<std::unique_ptr<Store>> OpenStoreContext(const base::Context&, std::string_view, StoreOptions);
  Store(std::unique_ptr<sqlite::DB> db, StoreOptions opts);
  // withConn runs fn on the connection, outside any transaction.
  base::Error withConn(const base::Context& ctx, const std::function<base::Error(sqlite::Conn&)>& fn);
  int64_t nowUnix() const;
  // holderOf is what a claim under token records as its holder; empty when no holder is known.
  std::string holderOf(std::string_view token) const;
  // claimStage1 is ClaimStage1Candidate inside its transaction.
  base::Error claimStage1(const base::Context& ctx, ImmediateTx& tx, const Stage1ClaimRequest& req, int maxRunning,
                          ClaimResult& out);

  std::unique_ptr<sqlite::DB> db_;
  StoreOptions opts_;
  // The holder folder beside the database, and this store's lock in it (none with a Holder given,
  // or where no lock could be kept: claims then name this process by its pid).
  std::string holderDir_;
  std::unique_ptr<HolderLock> holderLock_;
};

// OpenStoreContext opens (creating it when missing) the memory database at path and brings its
// schema up to date.
base::Result<std::unique_ptr<Store>> OpenStoreContext(const base::Context& ctx, std::string_view path,
                                                      StoreOptions opts = {});
// OpenAccountStoreContext opens <accountRoot>/memory.db.
base::Result<std::unique_ptr<Store>> OpenAccountStoreContext(const base::Context& ctx, std::string_view accountRoot,
                                                             StoreOptions opts = {});

// requireSingleOwnedRow checks that a guarded write changed exactly one row; otherwise the holder
// has lost its claim.
base::Error requireSingleOwnedRow(const sqlite::ExecResult& res, std::string_view description);

}  // namespace quillo::memory
