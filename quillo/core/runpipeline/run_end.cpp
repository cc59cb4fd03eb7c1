// The forwarder's finish sequence: exactly one run.end, the pending error, "stream.end", the
// abort of an unstaged group and the end of the live subscriptions.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/runpipeline/forwarder_state.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runpipeline {

namespace {

using json = nlohmann::json;

struct endEventID {
  std::string ID;
  static constexpr std::string_view kRecordName = "endEventID";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
  }
};

std::string idOf(const RunUIEvent& ev) {
  endEventID e;
  if (base::json::KindName(ev.Body) == "object") (void)base::record::Unmarshal(ev.Body, e);  // lenient
  return e.ID;
}

}  // namespace

DWOutcome dwOutcome(const std::string& status, const std::optional<TerminalErrorDetail>& detail,
                    const base::Error& runErr, std::optional<base::Time> start, base::Time now) {
  DWOutcome out;
  out.Status = !status.empty() ? status : runErr ? "failed" : "pending";
  if (start) out.DurationMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count();
  if (detail) out.FailureReason = !detail->Kind.empty() ? detail->Kind : detail->Type;
  if (out.FailureReason.empty() && runErr) out.FailureReason = rer_over::pkg::diagnosticlog::ErrorKind(runErr);
  return out;
}

RunUIEvent idOnlyRunEnd(const std::string& runID, int64_t createTime) {
  rer_over::ollmagent::agui::v3::RunEnd end;
  end.ID = runID;
  return RunUIEvent("run.end", end.MarshalJSON().value_or(base::json::Marshal(json{{"id", runID}})),
                    createTime);
}

int64_t runEndTerminalCreateTime(const std::vector<std::optional<RunUIEvent>>& events) {
  for (const auto& ev : events)
    if (ev && ev->Type == "run.end") return ev->CreateTime;
  return 0;
}

// deliverRunEnd publishes and sends the run's one run.end. The run.end of the delivery list is
// sent as it stands (stored or not), so its figures (agent time, credits) reach the client; only
// a run without one gets a run.end made from its id.
base::Error RunPipeline::deliverRunEnd(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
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
    end = idOnlyRunEnd(runID, t > 0 ? t : nowMillis());
  }
  const base::Context& bg = ctx;
  if (auto norm = normalizeRunEvent(runID, *end)) {
    end = *norm;
  } else {
    logOperationFailure(bg, "run.event", "normalize_terminal", "", sessionID, runID, norm.error());
  }
  publishSubscriptionEvent(sessionID, runID, *end);
  if (auto err = sendRunEventNotification(ctx, sessionID, runID, *end)) {
    logOperationFailure(bg, "run.event", "send_notification", "", sessionID, runID, err);
    return err;
  }
  return {};
}

void runForwarder::finish() {
  const base::Context& bg = out_;
  finalizeSteers(pending_);
  pl_.Metrics().Finished(
      runID_, outcome_.Status, outcome_.TerminalReason,
      std::chrono::duration_cast<base::Duration>(pl_.Clock().Now() - start_), runErr_);
  forwardErr_ = base::Join(forwardErr_, pl_.deliverRunEnd(out_, sessionID_, runID_, delivery_));
  if (hintErr_) pl_.sendRunEventErrorWithHint(out_, sessionID_, runID_, hintErr_, noChargeHint_);
  if (historyErr_) pl_.sendRunEventErrorWithHint(out_, sessionID_, runID_, historyErr_, false);
  pl_.sendStreamEnvelope(out_, sessionID_, runID_, "stream.end");
  if (terminal_.empty()) {
    if (auto err = pl_.Recorder().AbortRunGroup(bg, sessionID_, runID_)) {
      logOperationFailure(bg, "run.forward", "abort_run_group", "", sessionID_, runID_, err);
      pl_.recordForwardError(base::Errorf("abort incomplete run group: %w", err));
    }
  }
  pl_.Subscriptions().finishLocal(sessionID_, runID_, subscriptionEndReason_);
  flushDW();
}

// flushDW completes the run's data-warehouse record and hands it on beside the run's end: the
// run is over for its session (its next run may start) while the batch is sent, and the
// pipeline's close waits for it like for the forwarders. The flush keeps the run context's values
// but not its cancellation, so a cancelled run's record still goes out, and it is cut off after 3
// seconds.
void runForwarder::flushDW() {
  if (!dw_) return;
  auto o = dwOutcome(outcome_.Status, outcome_.ErrorDetail, runErr_, start_, pl_.Clock().Now());
  dw_->SetOutcome(o.Status, o.DurationMillis, o.FailureReason);
  auto flush = [dw = dw_, runCtx = base::WithoutCancel(ctx_), sessionID = sessionID_, runID = runID_] {
    namespace dlog = rer_over::pkg::diagnosticlog;
    auto [ctx, cancel] = base::WithTimeout(runCtx, base::Duration(std::chrono::seconds(3)));
    base::Error err = dw->Flush(ctx);
    cancel();
    if (!err) return;
    rer_over::pkg::logs::WithContext(runCtx)
        ->WithFields({"component", std::string("dw"), "operation", std::string("report_batch"), "stage",
                      std::string("flush"), "session_id", dlog::truncate(sessionID, 128), "run_id",
                      dlog::truncate(runID, 128), "span_count", static_cast<int64_t>(dw->SpanCount()),
                      "error_kind", dlog::ErrorKind(err), "err", dlog::SafeError(err)})
        ->Warn(std::string("DW batch report failed"));
  };
  pl_.forwarders_.Add();
  if (pl_.Tasks().Go([flush, self = pl_.shared_from_this()] {
        flush();
        self->forwarders_.Done();
      }))
    return;
  // The pipeline's tasks are closed: the record goes out before the run ends, as it must go out.
  flush();
  pl_.forwarders_.Done();
}

}  // namespace quillo::core::runpipeline
