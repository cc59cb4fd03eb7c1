// session/subscribe and session/unsubscribe: a client follows a session's run live. A run this
// server executes is followed through the subscription hub ("local"); any other run through the
// backend's completion stream of the session, relayed into the subscription's queue ("remote").
// The answer is queued before the subscription's delivery task starts, so the client sees it
// ahead of the first event.
#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/history/records.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/run_events.h"
#include "quillo/core/serverapi/completion.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/subscriptions.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {

// newSubscription makes a subscription of the connection: its context is the hub's, not the
// request's, and its notifications go to the processor's outgoing queue, waiting while it is full.
sessions::SubscriptionPtr newSubscription(MessageProcessor& p, const std::string& connID,
                                          const std::string& sessionID, const std::string& runID,
                                          std::string_view source) {
  return p.RunEvents()->Subscriptions().NewSubscription(
      {.ID = p.IDGen()->NewGroupID(),
       .ConnID = connID,
       .SessionID = sessionID,
       .RunID = runID,
       .Source = std::string(source),
       .Send = [out = p.Outgoing()](const base::Context& ctx, protocol::JSONRPCMessage msg) {
         return out.Send(ctx, std::move(msg));
       }});
}

// runRemoteSubscription relays a completion stream into a remote subscription's queue until the
// stream ends, fails, or the subscription is cancelled. Nothing waits on the queue: a subscriber
// that falls behind is ended ("slow_consumer").
void runRemoteSubscription(const sessions::SubscriptionPtr& sub, const serverapi::CompletionStream& stream,
                           const std::function<int64_t()>& nowMillis) {
  // offer: whether the relay goes on.
  auto offer = [&](sessions::CompletionEvent item) {
    if (sub->Ctx().Err()) return false;
    if (sub->Queue().TrySend(std::move(item))) return true;
    if (!sub->Ctx().Err()) sub->Complete("slow_consumer");
    return false;
  };
  uint64_t forwarded = 0;
  bool received = false;
  for (;;) {
    auto ev = stream.Events.Recv(sub->Ctx());
    if (!ev) {
      if (!base::Is(ev.error(), base::ErrChanClosed)) return;  // cancelled
      break;
    }
    if (history::IsHiddenSystemInjectRecord(ev->Event, ev->Data)) {
      received = true;
      continue;
    }
    if (sessions::IsInternalFailureStop(ev->Event, ev->Data)) continue;
    received = true;
    if (!offer(sessions::CompletionEvent{++forwarded, std::move(ev->Event), std::move(ev->Data), "",
                                         nowMillis()}))
      return;
  }
  // The reader puts its one error before it closes the channels, so it is there now if at all.
  if (auto err = stream.Errors.TryRecv(); err && *err) {
    if (sub->Ctx().Err()) return;
    sub->LogFailure("completion_read", *err);
    (void)offer(sessions::CompletionEvent{.EndReason = "failed"});
    return;
  }
  (void)offer(sessions::CompletionEvent{.EndReason = received ? "upstream_eof" : "not_running"});
}

// watchLocalRun ends a local run's stream with the run's final status once the run is done: the
// run engine calls a run done when its consumer, the pipeline, has forwarded all of it. The
// pipeline ends the stream itself when it forwards the run's end; the watcher serves a run whose
// end was forwarded before this subscription joined, or that never forwards one. It gives up when
// the subscription ends first (the processor's close ends every subscription).
void watchLocalRun(RunPipeline& pipeline, const sessions::SubscriptionPtr& sub,
                   const std::shared_ptr<ActiveRun>& run, const base::Context& taskCtx) {
  auto [ctx, cancel] = base::WithCancel(sub->Ctx());
  auto closing = base::AfterFunc(taskCtx, cancel);
  base::Signal either;
  {
    auto done = run->Done().OnFire([either] { either.Fire(); });
    auto ended = ctx.Done().OnFire([either] { either.Fire(); });
    either.Wait();
  }
  if (!run->Done().Fired()) return;
  const std::string status = run->Snapshot().Status;
  const std::string reason = status == "completed" || status == "interrupted" ? status : "failed";
  pipeline.Subscriptions().finishLocal(sub->SessionID, sub->RunID, reason);
}

// logSubscribeError writes an error of session/subscribe with the ids it concerns (cut to 128
// bytes, as the client chooses them) and the error, redacted.
void logSubscribeError(const base::Context& ctx, const std::string& message, const std::string& sessionID,
                       const std::string& runID, const base::Error& err) {
  rer_over::pkg::logs::KVs kvs{"session_id", rer_over::pkg::diagnosticlog::truncate(sessionID, 128), "run_id",
                               rer_over::pkg::diagnosticlog::truncate(runID, 128)};
  if (err) kvs.insert(kvs.end(), {"err", quillo::internal::diagnosticlog::SafeError(err)});
  rer_over::pkg::logs::WithContext(ctx)->WithFields(kvs)->Error(message);
}

void answerSubscribed(const base::Context& ctx, dispatch::Responder& rsp,
                      const sessions::SessionSubscription& sub) {
  sendWithRunMetadata(ctx, rsp,
                      protocol::SessionSubscribeResult{sub.ID, sub.SessionID, sub.RunID, sub.Source});
}

void subscribeToRemoteRun(MessageProcessor& p, const base::Context& ctx, const dispatch::Request& request,
                          dispatch::Responder rsp, const protocol::SessionSubscribeRequest& params) {
  auto subscriber = p.CompletionSubscriber();
  if (!subscriber) {
    logSubscribeError(ctx, "session subscription completion client is unavailable", params.SessionID,
                      params.RunID, {});
    rsp.FailCode(internal::errors::CodeInternalError);
    return;
  }
  auto pipeline = p.RunEvents();
  auto& hub = pipeline->Subscriptions();
  auto sub = newSubscription(p, request.ConnectionID, params.SessionID, params.RunID,
                             sessions::SubscriptionSourceRemote);
  auto stream = subscriber->SubscribeCompletion(sub->Ctx(), params.SessionID);
  if (!stream) {
    logSubscribeError(ctx, "session subscription completion request failed", params.SessionID, params.RunID,
                      stream.error());
    rsp.FailCode(internal::errors::CodeInternalError);
    sub->Cancel();
    return;
  }
  hub.registerRemote(sub);
  answerSubscribed(ctx, rsp, *sub);
  hub.startDelivery(sub);
  // The task keeps the pipeline (and so the hub) alive; the processor's close cancels the
  // subscription and joins the task.
  if (!p.SideTasks().Go([pipeline, sub, stream = std::move(*stream)] {
        runRemoteSubscription(sub, stream, [&pipeline] { return pipeline->nowMillis(); });
      })) {
    sub->Cancel();
  }
}

void subscribeToLocalRun(MessageProcessor& p, const base::Context& ctx, dispatch::Responder rsp,
                         const dispatch::Request& request, const protocol::SessionSubscribeRequest& params,
                         const std::shared_ptr<ActiveRun>& run) {
  const std::string runID = run->Snapshot().RunID;
  auto pipeline = p.RunEvents();
  auto& hub = pipeline->Subscriptions();
  auto sub =
      newSubscription(p, request.ConnectionID, params.SessionID, runID, sessions::SubscriptionSourceLocal);
  sessions::SnapshotLoader loader;
  if (auto snapshots =
          std::dynamic_pointer_cast<store::ActiveGroupSnapshotter>(p.Persistence()->ConversationStore())) {
    // Called inside subscribeLocal, while ctx, params and runID live.
    loader = [snapshots, &ctx, &params, &runID] {
      return snapshots->SnapshotActiveGroup(ctx, params.SessionID, runID);
    };
  }
  if (auto err = hub.subscribeLocal(sub, params.Cursor, loader)) {
    sub->Cancel();
    if (base::Is(err, sessions::ErrActiveGroupSnapshot)) {
      logSubscribeError(ctx, "session subscription active group snapshot failed", params.SessionID, runID,
                        err);
      rsp.FailCode(internal::errors::CodeInternalError);
    } else {
      rsp.FailCode(internal::errors::CodeInvalidParams);
    }
    return;
  }
  answerSubscribed(ctx, rsp, *sub);
  hub.startDelivery(sub);
  if (!p.SideTasks().Go([pipeline, sub, run](const base::Context& taskCtx) {
        watchLocalRun(*pipeline, sub, run, taskCtx);
      })) {
    sub->Cancel();
  }
}

}  // namespace

void MessageProcessor::SetCompletionSubscriber(
    std::shared_ptr<core::serverapi::CompletionSubscriber> subscriber) {
  std::lock_guard g(mu_);
  completionSubscriber_ = std::move(subscriber);
}

std::shared_ptr<core::serverapi::CompletionSubscriber> MessageProcessor::CompletionSubscriber() const {
  {
    std::lock_guard g(mu_);
    if (completionSubscriber_) return completionSubscriber_;
  }
  return std::dynamic_pointer_cast<core::serverapi::CompletionSubscriber>(ServerAPIClient());
}

void serveSessionSubscribe(MessageProcessor& p, const base::Context& ctx, const dispatch::Request& request,
                           dispatch::Responder rsp) {
  protocol::SessionSubscribeRequest params;
  if (auto err = protocol::UnmarshalValue(request.Params, params)) {
    logRequestFailure(ctx, "session", "session.subscribe", "parse_params", request.ID, "", err);
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  if (base::TrimSpace(params.SessionID).empty() || request.ConnectionID.empty()) {
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  auto view = std::dynamic_pointer_cast<RunView>(p.GetRunManager());
  base::Result<std::shared_ptr<ActiveRun>> run =
      view ? view->resolveActiveRun(params.SessionID, params.RunID)
           : std::unexpected(
                 base::Errorf("%w: no active run for session %s", ErrRunNotActive, params.SessionID));
  if (run) {
    subscribeToLocalRun(p, ctx, std::move(rsp), request, params, *run);
    return;
  }
  // A cursor names an event of a local run: without that run it cannot be served.
  if (base::Is(run.error(), ErrRunIDMismatch) || !params.Cursor.empty()) {
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  subscribeToRemoteRun(p, ctx, request, std::move(rsp), params);
}

void serveSessionUnsubscribe(MessageProcessor& p, const base::Context& ctx, const dispatch::Request& request,
                             dispatch::Responder rsp) {
  protocol::SessionUnsubscribeRequest params;
  if (auto err = protocol::UnmarshalValue(request.Params, params)) {
    logRequestFailure(ctx, "session", "session.unsubscribe", "parse_params", request.ID, "", err);
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  if (params.SubscriptionID.empty() || request.ConnectionID.empty()) {
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  const bool unsubscribed =
      p.RunEvents()->Subscriptions().cancel(request.ConnectionID, params.SubscriptionID);
  sendWithRunMetadata(ctx, rsp, protocol::SessionUnsubscribeResult{unsubscribed});
}

}  // namespace quillo::core::processor
