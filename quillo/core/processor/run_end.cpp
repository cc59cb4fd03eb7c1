// The forwarder's finish sequence: exactly one run.end, the pending error, "stream.end", the
// abort of an unstaged group and the end of the live subscriptions.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "quillo/core/processor/run_forwarder_state.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {

using json = nlohmann::json;

std::string idOf(const RunUIEvent& ev) {
  json j = json::parse(ev.Body.empty() ? "{}" : ev.Body, nullptr, false);
  if (j.is_object() && j.contains("id") && j["id"].is_string()) return j["id"].get<std::string>();
  return "";
}

}  // namespace

int64_t runEndTerminalCreateTime(const std::vector<std::optional<RunUIEvent>>& events) {
  for (const auto& ev : events)
    if (ev && ev->Type == "run.end") return ev->CreateTime;
  return 0;
}

// deliverRunEnd publishes and sends the run's one run.end. The run.end of the delivery list is
// sent as it stands (stored or not), so its figures (agent time, credits) reach the client; only
// a run without one gets a run.end made from its id.
base::Error RunPipeline::deliverRunEnd(const std::string& sessionID, const std::string& runID,
                                       const std::vector<std::optional<RunUIEvent>>& delivery) {
  std::optional<RunUIEvent> end;
  for (const auto& ev : delivery) {
    if (ev && ev->Type == "run.end" && idOf(*ev) == runID) {
      end = *ev;
      break;
    }
  }
  if (!end) {
    int64_t t = runEndTerminalCreateTime(delivery);
    end = RunUIEvent("run.end", json{{"id", runID}}.dump(), t > 0 ? t : nowMillis());
  }
  const auto bg = base::Context::Background();
  if (auto norm = normalizeRunEvent(runID, *end)) {
    end = *norm;
  } else {
    logOperationFailure(bg, "run.event", "normalize_terminal", "", sessionID, runID, norm.error());
  }
  subs_.withLocalBarrier([&] { publishSubscriptionEventLocked(sessionID, runID, *end); });
  if (auto err = sendRunEventNotification(sessionID, runID, *end)) {
    logOperationFailure(bg, "run.event", "send_notification", "", sessionID, runID, err);
    return err;
  }
  return {};
}

void runForwarder::finish() {
  const auto bg = base::Context::Background();
  finalizeSteers(pending_);
  pl_.Processor().recordRunFinished(
      runID_, outcome_.Status, outcome_.TerminalReason,
      std::chrono::duration_cast<base::Duration>(base::RealClock().Now() - start_), runErr_);
  forwardErr_ = base::Join(forwardErr_, pl_.deliverRunEnd(sessionID_, runID_, delivery_));
  if (hintErr_) pl_.sendRunEventErrorWithHint(sessionID_, runID_, hintErr_, noChargeHint_);
  pl_.sendStreamEnvelope(sessionID_, runID_, "stream.end");
  if (terminal_.empty()) {
    if (auto err = pl_.abortRunGroup(bg, sessionID_, runID_)) {
      logOperationFailure(bg, "run.forward", "abort_run_group", "", sessionID_, runID_, err);
      pl_.recordForwardError(base::Errorf("abort incomplete run group: %w", err));
    }
  }
  pl_.Subscriptions().finishLocal(sessionID_, runID_, subscriptionEndReason_);
}

}  // namespace quillo::core::processor
