// The processor's side of run/start: the run path the run methods hand a started run to (over
// the run pipeline) and the registration of the run methods.
#include "quillo/core/processor/run_start.h"

#include "base/fmt.h"
#include "quillo/core/methods/runs/handlers.h"
#include "quillo/core/processor/text_rules.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/run_config.h"
#include "quillo/core/store/store.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {

namespace logs = rer_over::pkg::logs;

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// ---- forwarding

namespace {

// reportRunningHeartbeat tells the backend every 30 seconds that the session's run is going,
// until ctx ends.
void reportRunningHeartbeat(const base::Context& ctx, std::shared_ptr<sessions::AccountRegistry> registry,
                            const std::string& sessionID, const std::string& groupID) {
  for (;;) {
    if (auto st = registry->ConversationStore()) {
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

// startRunForwarding hands the run's handle to the pipeline's forwarder (counted by the pipeline
// from here on), which consumes it on a task of its own, and runs the running heartbeat beside the
// run, until the run's context ends.
void startRunForwarding(MessageProcessor& p, const base::Context& ctx, const std::string& sessionID,
                        const std::string& runID,
                        const TurnPtr& runInput, const std::shared_ptr<RunHandle>& handle,
                        std::chrono::steady_clock::time_point start) {
  std::shared_ptr<RunPipeline> pipeline = RunPipeline::Of(p);
  auto registry = p.Persistence();
  pipeline->StartHandleForwarder(
      ctx, sessionID, runID, runInput, handle,
      [pl = pipeline.get(), registry, sessionID, runID, start](const base::Context& runCtx) {
        if (registry->ConversationStore()) {
          // Refused only once the processor has closed, and then the run has ended.
          (void)pl->Tasks().Go([runCtx, registry, sessionID, runID] {
            reportRunningHeartbeat(runCtx, registry, sessionID, runID);
          });
        }
        logs::WithFields({"component", "run", "operation", "run.forward", "stage", "started", "session_id",
                          cutID(sessionID), "run_id", cutID(runID), "duration_ms", millisSince(start)})
            ->Info("run forwarding started");
      });
}

}  // namespace

// ---- the run path over the pipeline

namespace {

// pipelinePath is the run path of this processor: the run pipeline, made on first use.
class pipelinePath final : public methods::runs::RunPath {
 public:
  explicit pipelinePath(MessageProcessor& p) : p_(p) {}
  base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                         const sessions::Session& session) override {
    if (auto err = RunPipeline::Of(p_)->Recorder().BeginRunGroup(ctx, sessionID, runID)) return err;
    RunPipeline::Of(p_)->Metrics().Started(runID, &session);
    return {};
  }
  base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID, const std::string& runID) override {
    return RunPipeline::Of(p_)->Recorder().AbortRunGroup(ctx, sessionID, runID);
  }
  void PublishLocal(const std::string& sessionID, const std::string& runID, const std::string& event,
                    const std::string& body, int64_t createTime) override {
    RunPipeline::Of(p_)->Subscriptions().publishLocal(sessionID, runID, event, body, createTime);
  }
  void SendEnvelope(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                    std::string_view method) override {
    RunPipeline::Of(p_)->sendStreamEnvelope(ctx, sessionID, runID, method);
  }
  base::Error Notify(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                     const RunUIEvent& ev, int64_t createTime) override {
    auto pipeline = RunPipeline::Of(p_);
    return createTime ? pipeline->sendRunEventNotificationAt(ctx, sessionID, runID, ev, createTime)
                      : pipeline->sendRunEventNotification(ctx, sessionID, runID, ev);
  }
  base::Result<std::optional<RunUIEvent>> StoreSteerRecord(const base::Context& ctx, const std::string& sessionID,
                                                           const std::string& runID, const RunUIEvent& ev) override {
    auto res = RunPipeline::Of(p_)->Recorder().StoreRunEvent(ctx, sessionID, runID, ev, false, true);
    if (res.Err) return std::unexpected(res.Err);
    return res.Stored;
  }
  base::Error SteerConsumed(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const std::string& steerID) override {
    return RunPipeline::Of(p_)->consumeSteer(ctx, sessionID, runID, steerID);
  }
  base::Error SteerFailed(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                          const std::string& steerID) override {
    return RunPipeline::Of(p_)->persistFailedSteerWithRecovery(ctx, sessionID, runID, false, steerID);
  }
  void Forward(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
               const TurnPtr& input, std::shared_ptr<RunHandle> handle,
               std::chrono::steady_clock::time_point start) override {
    startRunForwarding(p_, ctx, sessionID, runID, input, handle, start);
  }

 private:
  MessageProcessor& p_;
};

}  // namespace

base::Error MessageProcessor::registerRunMethods() {
  return methods::runs::Register(
      methods_, {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
                 .CurrentStore = [this] { return persistence_->ConversationStore(); },
                 .Sessions = sessionMgr_,
                 .Engine = [this] { return runMgr_; },
                 .Path = std::make_shared<pipelinePath>(*this),
                 .ResolveModel = [this] { return resolveModel_; },
                 .ReplaceWait = [this] { return replaceInterrupt_; },
                 .Closing =
                     [this] {
                       std::lock_guard g(closeMu_);
                       return closeStarted_;
                     },
                 .Title = [this](const std::string& sessionID, const std::string& runID, const TurnPtr& input,
                                 const std::string& language) { startTitleGeneration(sessionID, runID, input, language); },
                 .TriggerMemory = [this](const base::Context& ctx, const std::string& sessionID,
                                         bool compact) { triggerMemory(ctx, sessionID, compact); },
                 .ApplyMemoryBasePath =
                     [this](const std::shared_ptr<const sessions::AccountBinding>& lease,
                            sessions::SessionRunConfig cfg) {
                       return memory_->ApplyBasePath(lease, std::move(cfg), CurrentDeviceID());
                     },
                 .MemoryImportHasNoSources =
                     [this](const base::Context& ctx, const std::string& sessionID,
                            const adk::extagent::common::UserInput& input) {
                       return methods::memory::ImportHasNoSources(ctx, persistence_->ConversationStore(), sessionID,
                                                                  input);
                     },
                 .ReportStartFailure =
                     [this](const base::Context& ctx, const sessions::Session* session, const base::Error& err) {
                       reportMemoryImportStartFailure(ctx, session, err);
                     },
                 .Clock = clock_});
}

}  // namespace quillo::core::processor
