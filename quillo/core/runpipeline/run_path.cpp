// The path the run methods hand a started run to: the run's event group, its steering records
// and its handle go to the pipeline, and a running heartbeat goes to the backend beside the run.
#include <chrono>

#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/runpipeline/text_rules.h"
#include "quillo/core/store/store.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runpipeline {

namespace {

namespace logs = rer_over::pkg::logs;

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// reportRunningHeartbeat tells the backend every 30 seconds that the session's run is going,
// until ctx ends; it reports to the account's store of the moment.
void reportRunningHeartbeat(const base::Context& ctx, const RunPipeline& pl, const std::string& sessionID,
                            const std::string& groupID) {
  for (;;) {
    if (auto st = pl.store()) {
      base::Error err = st->ReportRunning(ctx, sessionID, groupID);
      if (err && !ctx.Err()) {
        logs::WithFields({"session_id", cutID(sessionID), "group_id", cutID(groupID)})
            ->WithError(err)
            ->Warn("report running execution status failed");
      }
    }
    if (ctx.Done().WaitFor(std::chrono::seconds(30))) return;
  }
}

// pipelinePath is the run path over one pipeline.
class pipelinePath final : public methods::runs::RunPath {
 public:
  explicit pipelinePath(std::shared_ptr<RunPipeline> pl) : pl_(std::move(pl)) {}
  base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                         const sessions::Session& session) override {
    if (auto err = pl_->Recorder().BeginRunGroup(ctx, sessionID, runID)) return err;
    pl_->Metrics().Started(runID, &session);
    return {};
  }
  base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID, const std::string& runID) override {
    return pl_->Recorder().AbortRunGroup(ctx, sessionID, runID);
  }
  void PublishLocal(const std::string& sessionID, const std::string& runID, const std::string& event,
                    const std::string& body, int64_t createTime) override {
    pl_->Subscriptions().publishLocal(sessionID, runID, event, body, createTime);
  }
  void SendEnvelope(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                    std::string_view method) override {
    pl_->sendStreamEnvelope(ctx, sessionID, runID, method);
  }
  base::Error Notify(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                     const RunUIEvent& ev, int64_t createTime) override {
    return createTime ? pl_->sendRunEventNotificationAt(ctx, sessionID, runID, ev, createTime)
                      : pl_->sendRunEventNotification(ctx, sessionID, runID, ev);
  }
  base::Result<std::optional<RunUIEvent>> StoreSteerRecord(const base::Context& ctx, const std::string& sessionID,
                                                           const std::string& runID, const RunUIEvent& ev) override {
    auto res = pl_->Recorder().StoreRunEvent(ctx, sessionID, runID, ev, false, true);
    if (res.Err) return std::unexpected(res.Err);
    return res.Stored;
  }
  base::Error SteerConsumed(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const std::string& steerID) override {
    return pl_->consumeSteer(ctx, sessionID, runID, steerID);
  }
  base::Error SteerFailed(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                          const std::string& steerID) override {
    return pl_->persistFailedSteerWithRecovery(ctx, sessionID, runID, false, steerID);
  }
  // Forward hands the run's handle to the pipeline's forwarder (counted by the pipeline from here
  // on), which consumes it on a task of its own, and runs the running heartbeat beside the run,
  // until the run's context ends.
  void Forward(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
               const TurnPtr& input, std::shared_ptr<runapi::RunHandle> handle,
               std::chrono::steady_clock::time_point start) override {
    pl_->StartHandleForwarder(
        ctx, sessionID, runID, input, std::move(handle),
        [pl = pl_.get(), sessionID, runID, start](const base::Context& runCtx) {
          if (pl->store()) {
            // Refused only once the pipeline's tasks are closed, and then the run has ended.
            (void)pl->Tasks().Go([runCtx, pl, sessionID, runID] {
              reportRunningHeartbeat(runCtx, *pl, sessionID, runID);
            });
          }
          logs::WithFields({"component", "run", "operation", "run.forward", "stage", "started", "session_id",
                            cutID(sessionID), "run_id", cutID(runID), "duration_ms", millisSince(start)})
              ->Info("run forwarding started");
        });
  }

 private:
  const std::shared_ptr<RunPipeline> pl_;
};

}  // namespace

std::shared_ptr<methods::runs::RunPath> NewRunPath(std::shared_ptr<RunPipeline> pipeline) {
  return std::make_shared<pipelinePath>(std::move(pipeline));
}

}  // namespace quillo::core::runpipeline
