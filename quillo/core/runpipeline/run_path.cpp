// The path the run methods hand a started run to: the run's event group, its steering records
// and its handle go to the pipeline, and a running heartbeat goes to the backend beside the run.
#include <chrono>
#include <memory>
#include <mutex>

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

// runningHeartbeat tells the backend every 30 seconds that the session's run is going, until the
// run's context ends; it reports to the account's store of the moment. Each report is a task of
// the pipeline's; between two it waits on a timer, holding no thread.
class runningHeartbeat : public std::enable_shared_from_this<runningHeartbeat> {
 public:
  static constexpr auto kEvery = std::chrono::seconds(30);

  static void Start(const base::Context& ctx, const std::shared_ptr<RunPipeline>& pl, std::string sessionID,
                    std::string groupID) {
    auto hb = std::shared_ptr<runningHeartbeat>(new runningHeartbeat(ctx, pl, std::move(sessionID), std::move(groupID)));
    // Refused only once the pipeline's tasks are closed, and then the run has ended.
    if (!pl->Tasks().Go([hb] { hb->report(); })) return;
    // Registered without the lock: an ended context runs the stop at once, here.
    base::Subscription ended = base::AfterFunc(ctx, [weak = std::weak_ptr<runningHeartbeat>(hb)] {
      if (auto h = weak.lock()) h->stop();
    });
    std::lock_guard g(hb->mu_);
    hb->ended_ = std::move(ended);
  }

 private:
  runningHeartbeat(base::Context ctx, std::weak_ptr<RunPipeline> pl, std::string sessionID, std::string groupID)
      : ctx_(std::move(ctx)), pl_(std::move(pl)), sessionID_(std::move(sessionID)), groupID_(std::move(groupID)) {}

  void report() {
    auto pl = pl_.lock();
    if (!pl || ctx_.Err()) return;
    if (auto st = pl->store()) {
      base::Error err = st->ReportRunning(ctx_, sessionID_, groupID_);
      if (err && !ctx_.Err()) {
        logs::WithFields({"session_id", cutID(sessionID_), "group_id", cutID(groupID_)})
            ->WithError(err)
            ->Warn("report running execution status failed");
      }
    }
    std::lock_guard g(mu_);
    if (stopped_ || ctx_.Err()) return;
    timer_ = pl->Clock().AfterFunc(kEvery, [self = shared_from_this()] {
      auto pl = self->pl_.lock();
      if (!pl || !pl->Tasks().Go([self] { self->report(); })) return;
    });
  }

  void stop() {
    std::lock_guard g(mu_);
    stopped_ = true;
    (void)timer_.Stop();  // its callback, and the heartbeat it holds, go now
  }

  const base::Context ctx_;
  const std::weak_ptr<RunPipeline> pl_;
  const std::string sessionID_, groupID_;
  std::mutex mu_;
  bool stopped_ = false;
  base::Timer timer_;
  base::Subscription ended_;
};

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
          if (pl->store()) runningHeartbeat::Start(runCtx, pl->shared_from_this(), sessionID, runID);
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
