// Run events on their way to the clients: each stored first through the engine's run lifecycle,
// then its wire form sent, and what the client is told when the store refuses one.
#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/history/records.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/sessions/registry.h"

namespace quillo::core::runpipeline {

namespace {

bool hiddenEvent(const RunUIEvent& ev) { return history::IsSystemInjectRecord(ev.Type, ev.Body); }

}  // namespace

void RunPipeline::publishSubscriptionEvent(const std::string& sessionID, const std::string& runID,
                                           const RunUIEvent& ev) {
  if (ev.Empty()) return;
  auto data = ev.MarshalJSON();
  if (!data) return;
  recorder_->Subscriptions().publishLocal(sessionID, runID, ev.Type, *data, ev.CreateTime);
}

base::Error RunPipeline::persistAndNotify(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                          const RunUIEvent& ev) {
  const bool hidden = hiddenEvent(ev);
  auto res = recorder_->StoreRunEvent(ctx, sessionID, runID, ev, false, true);
  if (res.Err) {
    logOperationFailure(ctx, "run.event", "persist_event", "", sessionID, runID, res.Err);
    if (hidden) {
      sendRunEventErrorWithHint(ctx, sessionID, runID, res.Err, false);
      return res.Err;
    }
    auto wire = wireRunEventForClient(runID, ev);
    if (!wire) {
      auto joined = base::Join(res.Err, wire.error());
      sendRunEventErrorWithHint(ctx, sessionID, runID, joined, false);
      return joined;
    }
    if (auto sendErr = sendRunEventNotification(ctx, sessionID, runID, *wire)) {
      auto joined = base::Join(res.Err, sendErr);
      sendRunEventErrorWithHint(ctx, sessionID, runID, joined, false);
      logOperationFailure(ctx, "run.event", "send_after_persist_failure", "", sessionID, runID, sendErr);
      return joined;
    }
    sendRunEventErrorWithHint(ctx, sessionID, runID, res.Err, false);
    return res.Err;
  }
  if (hidden) return {};
  auto wire = wireRunEventForClient(runID, *res.Stored);
  if (!wire) {
    logOperationFailure(ctx, "run.event", "normalize_notification", "", sessionID, runID, wire.error());
    sendRunEventErrorWithHint(ctx, sessionID, runID, wire.error(), false);
    return wire.error();
  }
  if (auto err = sendRunEventNotification(ctx, sessionID, runID, *wire)) {
    logOperationFailure(ctx, "run.event", "send_notification", "", sessionID, runID, err);
    sendRunEventErrorWithHint(ctx, sessionID, runID, err, false);
    return err;
  }
  return {};
}

}  // namespace quillo::core::runpipeline
