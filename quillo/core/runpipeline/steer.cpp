// The steer records of a run: consumed or failed.
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/runpipeline/pipeline.h"

namespace quillo::core::runpipeline {

// ---- steer records

base::Error RunPipeline::consumeSteer(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                      const std::string& steerID) {
  protocol::SteerConsumedEvent ev;
  ev.SteerID = steerID;
  ev.RunID = runID;
  ev.GroupID = runID;
  auto uiev = RunUIEventFrom(ev);
  if (!uiev) return uiev.error();
  auto res = recorder_->StoreRunEvent(ctx, sessionID, runID, *uiev, false, true);
  if (!res.Err) {
    if (res.Stored) {
      if (auto err = sendRunEventNotification(ctx, sessionID, runID, *res.Stored))
        logOperationFailure(ctx, "run.steer", "send_consumed", "", sessionID, runID,
                            err);
    }
    return {};
  }
  protocol::SteerFailedEvent failed;
  failed.SteerID = steerID;
  failed.RunID = runID;
  failed.GroupID = runID;
  auto failedEv = RunUIEventFrom(failed);
  if (!failedEv) return base::Join(res.Err, failedEv.error());
  auto res2 = recorder_->StoreRunEvent(ctx, sessionID, runID, *failedEv, false, true);
  base::Error second = res2.Err;
  if (res2.Stored) second = base::Join(second, sendRunEventNotification(ctx, sessionID, runID, *res2.Stored));
  return base::Join(res.Err, second);
}

base::Error RunPipeline::persistFailedSteerWithRecovery(const base::Context& ctx, const std::string& sessionID,
                                                        const std::string& runID, bool retryAsNewRun,
                                                        const std::string& steerID, int64_t after) {
  protocol::SteerFailedEvent failed;
  failed.SteerID = steerID;
  failed.RunID = runID;
  failed.GroupID = runID;
  failed.RetryAsNewRun = retryAsNewRun;
  auto ev = RunUIEventFrom(failed);
  if (!ev) return ev.error();
  if (after > 0) ev->CreateTime = std::max(base::UnixMilli(Clock().Now()), after + 1);
  auto res = recorder_->StoreRunEvent(ctx, sessionID, runID, *ev, false, true);
  base::Error sendErr;
  if (res.Stored) sendErr = sendRunEventNotification(ctx, sessionID, runID, *res.Stored);
  return base::Join(res.Err, sendErr);
}

base::Error RunPipeline::persistFailedSteers(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                             const std::vector<queuedRunInput>& steers, bool retryAsNewRun,
                                             int64_t after) {
  std::vector<base::Error> errs;
  for (const auto& s : steers)
    errs.push_back(persistFailedSteerWithRecovery(ctx, sessionID, runID, retryAsNewRun, s.steerID, after));
  return base::Join(std::move(errs));
}

}  // namespace quillo::core::runpipeline
