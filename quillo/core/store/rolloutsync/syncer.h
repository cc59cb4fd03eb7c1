// The rollout syncer mirrors every session's committed rollout history to the backend in the
// background: each committed event group is uploaded once, as one chunk, in group order, and
// tombstoned groups are dropped on the cloud (messages, then file messages). Progress per session
// lives in the sync slot of its meta.json, so that work resumes after a restart.
//
//   auto syncer = rolloutsync::NewSyncer(&localStore, chunkClient, {});
//   syncer->SetTelemetryRecorder(recorder);
//   if (auto err = syncer->Start(ctx)) ...;
//   (void)syncer->Enqueue(ctx, sessionID, {groupID});     // after each commit
//   auto err = syncer->FlushGroup(ctx, sessionID, "42");   // wait until 42 is on the cloud
//   (void)syncer->Close();
//
// Five workers run one pass at a time each; a pass makes at most one backend call of each kind and
// gives its worker back. Sessions woken by live activity are high priority; sessions found on disk
// at start are normal, run one at a time and let through after at most eight high hand-outs.
// Failures never reach the callers of Enqueue: they are counted, logged, retried with backoff, and
// handed to a waiting FlushGroup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/store/rollout/sync.h"
#include "quillo/core/store/rolloutsync/chunk_client.h"
#include "quillo/core/store/rolloutsync/scheduler.h"
#include "quillo/core/store/rolloutsync/sync_meta.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::store::rolloutsync {

// Options of NewSyncer; the defaults are what the server runs with. Tests replace the clock, the
// timers and the random source.
struct Options {
  base::Duration RetryMinimum = std::chrono::seconds(1);          // first delay after a failure
  base::Duration RetryMaximum = std::chrono::seconds(60);         // cap of every backoff
  base::Duration UploadTimeout = std::chrono::seconds(60);        // time limit of one chunk upload
  base::Duration SuccessPacing = std::chrono::milliseconds(500);  // between uploads of a normal session
  base::Duration ConflictBackoff = std::chrono::seconds(3);       // after "an upload is in progress"
  int Concurrency = 5;                                            // workers at most
  base::Duration WorkerIdle = std::chrono::seconds(5);            // a worker idle this long ends
  std::function<base::Time()> Now;                                // default: the system clock
  std::function<void(base::Duration, std::function<void()>)> AfterFunc;  // default: a one-shot timer
  std::function<double()> JitterRand;  // [0, 1); default: a process-wide source
  // Lifetime is the root of the syncer's own context (the account's, from the assembly); its end
  // stops the syncer's work as Close does.
  base::Context Lifetime;
  // LoopEnded, when set, is told "sync workers" (and no error) once the started syncer has
  // stopped (Close or the end of Lifetime) and its last worker has ended, on that worker's thread
  // or on the stopping one when no worker was live: what a test of the syncer's owners watches.
  std::function<void(std::string_view loop, const base::Error& err)> LoopEnded;
};

class Syncer final : public rollout::Outbox, public rollout::BackfillNotifier {
 public:
  rollout::BackfillNotifier* Backfill() override { return this; }
  Syncer(rollout::SyncSource* source, std::shared_ptr<ChunkClient> client, Options opts);
  ~Syncer() override;
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // SetTelemetryRecorder replaces the failure recorder (not owned; nullptr: the no-op recorder).
  void SetTelemetryRecorder(telemetry::Recorder* recorder);

  // Start wakes every stored session at normal priority. Workers start as sessions wait, up to
  // Concurrency, and each ends once it has waited WorkerIdle for one.
  base::Error Start(const base::Context& ctx);
  // Workers is how many workers are live.
  int Workers() const;
  // Close stops the workers after their passes; a second Close waits for the first. Never fails.
  base::Error Close();

  // Notify, Enqueue and EnqueueDrop wake the session at high priority; the group lists are hints.
  base::Error Notify(const std::string& sessionID);
  base::Error Enqueue(const base::Context& ctx, const std::string& sessionID,
                      const std::vector<int64_t>& groupIDs) override;
  base::Error EnqueueDrop(const base::Context& ctx, const std::string& sessionID,
                          const std::vector<int64_t>& groupIDs) override;

  // FlushGroup waits until the group (decimal text) is confirmed on the cloud: uploaded, passed
  // over by the watermark, restored from the cloud, or, when tombstoned, dropped there.
  base::Error FlushGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID);
  // FlushGroupThen is FlushGroup for a caller that does not wait: done gets the same result once,
  // on a worker's thread, on the thread that ends ctx or the syncer, or on this one for a request
  // refused at once. Nothing waits meanwhile.
  void FlushGroupThen(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                      std::function<void(base::Error)> done);

  // MarkBackfilled records groups restored from the cloud, which need no upload.
  base::Error MarkBackfilled(const base::Context& ctx, const std::string& sessionID, int64_t maxGroupID,
                             const std::vector<int64_t>& groupIDs) override;

 private:
  struct pendingBackfill {
    int64_t maxGroupID = 0;
    std::unordered_set<int64_t> groups;
    int64_t attempts = 0;
  };
  struct fileDropAnswer {
    bool more = false;
    base::Duration delay{0};
  };

  void runWorker();
  void workerStopped();  // a worker's end: the last one tells LoopEnded
  void recoverSessions(std::vector<std::string> sessionIDs);
  void completeFlushWaiters(const internal::syncWorkerPtr& w);
  void releaseGroupIDs(const std::string& sessionID);

  // The pass and its phases.
  void synchronizeSessionPass(const std::string& s);
  void dropPendingMessages(const std::string& s, int64_t g);
  fileDropAnswer dropPendingFilesBatch(const std::string& s);
  void uploadNext(const std::string& s);
  void retryAfterFailure(const std::string& s, int64_t g, std::string_view operation, const base::Error& err,
                         std::string_view failed, std::string_view deferred);
  base::Error resetFileDropAttempts(const std::string& s);

  // Delays and per-session state.
  void retryAfter(const std::string& s, base::Duration d);  // d already jittered
  void paceAfter(const std::string& s, base::Duration d);
  void scheduleFileDropRetry(const std::string& s, base::Duration d);
  void requestNextPass(const std::string& s);
  bool sessionIsHigh(const std::string& s);
  std::pair<bool, int64_t> fileRetryState(const std::string& s);
  void advanceFileCursor(const std::string& s, int64_t g);
  base::Duration jitter(base::Duration d) const;
  base::Duration backoff(int64_t n) const;

  // Failure accounting.
  void recordSyncFailure(std::string_view operation, const base::Error& err, bool storage);
  void recordSessionFailure(const std::string& s, std::string_view operation, const base::Error& err,
                            bool storage);

  // The sync record; callers hold metaMu_.
  base::Result<internal::syncMeta> loadMetaLocked(const std::string& s);
  base::Error storeMetaLocked(const std::string& s, const internal::syncMeta& m);
  base::Error recordDrop(const std::string& s, std::vector<int64_t> internal::syncMeta::*list, int64_t g);
  base::Result<int64_t> nextPendingGroupLocked(const std::string& s, const internal::syncMeta& m);
  // noteHeadGroup records g as the head group (its attempts counted from 0 where it was not).
  base::Error noteHeadGroup(const std::string& s, int64_t g);
  base::Result<base::Duration> bumpAttempts(const std::string& s);
  base::Error advanceSyncedGroupTo(const std::string& s, int64_t g);
  bool hasPendingGroup(const std::string& s);
  base::Error retryBackfillLocked(const std::string& s);
  base::Error markBackfilledLocked(const std::string& s, int64_t maxGroupID,
                                   const std::unordered_set<int64_t>& groups);

  rollout::SyncSource* source_;
  std::shared_ptr<ChunkClient> client_;
  Options opts_;

  std::shared_ptr<internal::scheduler> sched_;  // mu, records, queues
  telemetry::Recorder* telemetry_;              // under sched_->mu
  base::Signal closeDone_;
  base::Context ctx_;  // the syncer's own: cancelled by Close
  base::CancelFunc cancel_;
  // loopEnd is LoopEnded and whether it was told (under sched_->mu), shared with ctxEnded_.
  struct loopEnd {
    std::function<void(std::string_view loop, const base::Error& err)> fn;
    bool told = false;
  };
  std::shared_ptr<loopEnd> loopEnd_;
  base::Subscription ctxEnded_;  // wakes the idle workers when ctx_ ends
  base::TaskGroup tasks_;

  std::mutex metaMu_;  // before sched_->mu, never after
  std::unordered_map<std::string, pendingBackfill> pendingBackfills_;
};

// NewSyncer makes an unstarted syncer over the local store and the chunk client.
std::unique_ptr<Syncer> NewSyncer(rollout::SyncSource* source, std::shared_ptr<ChunkClient> client,
                                  Options opts = {});

}  // namespace quillo::core::store::rolloutsync
