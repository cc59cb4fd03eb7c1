// Run notifications to the clients, the run's terminal reports to the backend, and the pipeline's
// own wiring and task accounting.
#include <thread>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/runs/lifecycle.h"
#include "quillo/core/sessions/session.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runpipeline {

namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;


RunPipeline::RunPipeline(Parts parts)
    : recorder_(std::move(parts.Recorder)),
      recommend_(std::move(parts.Recommend)),
      runs_(std::move(parts.Runs)),
      sessions_(std::move(parts.Sessions)),
      ids_(std::move(parts.IDs)),
      outgoing_(std::move(parts.Outgoing)),
      clock_(parts.Clock),
      metrics_(std::move(parts.Metrics)),
      memory_(std::move(parts.Memory)),
      skillDirectives_(adk::extagent::skilldirective::DefaultRegistry()),
      tasks_(parts.Lifetime) {}

sessions::SubscriptionManager& RunPipeline::Subscriptions() { return recorder_->Subscriptions(); }

std::shared_ptr<store::ConversationStore> RunPipeline::store() const { return recorder_->ConversationStore(); }

std::shared_ptr<RecommendationClient> RunPipeline::recommendationClient() const { return recommend_; }

int64_t RunPipeline::nowMillis() const { return base::UnixMilli(Clock().Now()); }

std::string RunPipeline::newMessageID() { return ids_->NewMessageID(); }

std::string RunPipeline::newV7() { return idgen::newV7(); }

base::Error RunPipeline::WaitForwarders(const base::Context& ctx) { return forwarders_.Wait(ctx); }

void RunPipeline::CloseTasks() { tasks_.Close(); }

base::Error RunPipeline::ForwardErr() const {
  std::lock_guard g(forwardErrMu_);
  return forwardErr_;
}

void RunPipeline::recordForwardError(const base::Error& err) {
  if (!err) return;
  std::lock_guard g(forwardErrMu_);
  forwardErr_ = base::Join(forwardErr_, err);
}

void RunPipeline::enqueue(const base::Context& ctx, protocol::JSONRPCMessage msg) {
  (void)outgoing_.Send(ctx, std::move(msg));
}

// ---- notifications

base::Error RunPipeline::sendRunEventNotification(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                                  const RunUIEvent& ev) {
  return sendRunEventNotificationAt(ctx, sessionID, runID, ev, ev.Type == "user.input" ? 0 : ev.CreateTime);
}

base::Error RunPipeline::sendRunEventNotificationAt(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                                    const RunUIEvent& ev, int64_t createTime) {
  if (ev.Empty()) return base::New("create run event notification: nil event");
  // The params are read and written once, with the session id in them.
  base::Result<protocol::JSONRPCMessage> msg;
  if (ev.Type == "user.input") {
    rer_over::ollmagent::agui::v3::UserInput input(ev.Body);
    msg = protocol::NewSessionNotificationFromAGUIEvent(sessionID, runID, &input, createTime);
  } else {
    msg = protocol::NewSessionNotificationFromAGUIEvent(sessionID, runID, &ev, createTime);
  }
  if (!msg) return msg.error();
  msg->RouteSessionID = sessionID;
  return outgoing_.Send(ctx, std::move(*msg));
}

void RunPipeline::sendStreamEnvelope(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                     std::string_view method) {
  auto msg = protocol::NewStreamBoundaryNotification(runID, method);
  if (!msg) {
    logOperationFailure(ctx, "run.event", "build_stream_envelope", "", sessionID, runID, msg.error());
    return;
  }
  msg->RouteSessionID = sessionID;
  if (auto err = protocol::AttachSessionID(&*msg, sessionID)) {
    logOperationFailure(ctx, "run.event", "attach_stream_session", "", sessionID, runID, err);
    return;
  }
  recorder_->Subscriptions().publishLocal(sessionID, runID, std::string(method), msg->Params, protocol::CreateTimeOf(&*msg));
  enqueue(ctx, std::move(*msg));
}

void RunPipeline::sendRunEventErrorWithHint(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                            const base::Error& err, bool noCharge) {
  errs::BusinessErrorData data = errs::BusinessErrorDataFor(err);
  if (base::Is(err, ErrInvalidExpertPackage)) data = errs::NewBusinessErrorData("SkillInvalidPackage");
  if (noCharge && errs::IsNoChargeResult(data.Result))
    data.Hint = errs::AppendNoChargeHint(data.Hint, data.V7Code);
  auto msg = protocol::NewRunErrorNotificationAt(sessionID, runID, 0, data);
  if (!msg) {
    logOperationFailure(ctx, "run.event", "build_error_notification", "", sessionID,
                        runID, msg.error());
    return;
  }
  recorder_->Subscriptions().publishLocal(sessionID, runID, "error", msg->Params, protocol::CreateTimeOf(&*msg));
  enqueue(ctx, std::move(*msg));
}

namespace {

// reportContext bounds a terminal report: the run's values without its cancellation (an
// interrupted run is reported too), 30 seconds.
std::pair<base::Context, base::CancelFunc> reportContext(const base::Context& parent, const std::string& sessionID,
                                                         const std::string& runID) {
  namespace dlog = rer_over::pkg::diagnosticlog;
  auto ctx = logs::AppendKVs(base::WithoutCancel(parent), {"session_id", dlog::truncate(sessionID, 128),
                                                           "run_id", dlog::truncate(runID, 128)});
  return base::WithTimeout(ctx, base::Duration(std::chrono::seconds(30)));
}

// syncReporterOf is the store's synchronous report of a run's end, sharing the store's ownership;
// null when it has none.
std::shared_ptr<SyncExecutionReporter> syncReporterOf(const std::shared_ptr<store::ConversationStore>& st) {
  auto* sync = st ? st->Sync() : nullptr;
  if (!sync) return nullptr;
  return std::shared_ptr<SyncExecutionReporter>(st, sync);
}

}  // namespace

bool RunPipeline::reportTerminalForErrorHint(const base::Context& runCtx, const std::string& sessionID,
                                             const std::string& runID, const RunTerminalOutcome& outcome) {
  auto reporter = syncReporterOf(store());
  if (!reporter) return false;
  auto [ctx, cancel] = reportContext(runCtx, sessionID, runID);
  auto confirmed = reporter->ReportExecutionFinishedSync(ctx, sessionID, runID, outcome);
  cancel();
  if (!confirmed) {
    logOperationFailure(ctx, "run.event", "report_terminal_for_error_hint", "", sessionID, runID,
                        confirmed.error());
    return false;
  }
  logs::WithContext(ctx)->Info(base::Sprintf("服务端是否确认失败：%v", *confirmed));
  return *confirmed;
}

void RunPipeline::reportTerminalAsync(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                      const RunTerminalOutcome& outcome) {
  auto reporter = syncReporterOf(store());
  if (!reporter) return;
  forwarders_.Add();
  const bool started = Tasks().Go(
      [self = shared_from_this(), reporter, sessionID, runID, outcome,
       runCtx = base::WithoutCancel(ctx)] {
        auto [ctx, cancel] = reportContext(runCtx, sessionID, runID);
        auto res = reporter->ReportExecutionFinishedSync(ctx, sessionID, runID, outcome);
        if (!res) logOperationFailure(ctx, "run.terminal", "report_async", "", sessionID, runID, res.error());
        cancel();
        self->forwarders_.Done();
      });
  if (!started) forwarders_.Done();  // the pipeline's tasks are closed
}

void RunPipeline::ReportMemoryImportRefusal(const base::Context& ctx, const sessions::Session* session,
                                            const base::Error& err) {
  if (!session || !err) return;
  {
    std::shared_lock g(session->mu);
    if (session->SessionType != methods::memory::MemoryImportSessionType) return;
  }
  const std::string result = internal::errors::BusinessErrorDataFor(err).Result;
  if (result != "CreditInsufficient" && result != "TeamCreditInsufficient") return;
  const auto group = runs::creditGroupIDFromError(err);
  if (group.GroupID.empty()) {
    logOperationFailure(ctx, "memory.import", "report_start_failure", "", session->SessionID, "",
                        base::Errorf("credit rejection has no valid group ID: %s", group.SkipReason));
    return;
  }
  RunTerminalOutcome outcome{
      .Status = "failed",
      .TerminalReason = "runtime_error",
      .ErrorDetail = store::TerminalErrorDetail{.Kind = "admission",
                                                .Type = "",
                                                .Code = result,
                                                .Message = "memory import run rejected before startup",
                                                .Chain = {},
                                                .Stack = ""}};
  reportTerminalAsync(ctx, session->SessionID, group.GroupID, outcome);
}

}  // namespace quillo::core::runpipeline
