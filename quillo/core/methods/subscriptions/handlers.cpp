#include "quillo/core/methods/subscriptions/handlers.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/history/records.h"
#include "quillo/core/serverapi/completion.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::subscriptions {

namespace {

namespace errs = internal::errors;
namespace hub = core::sessions;
using dispatch::Access;
using dispatch::Request;
using dispatch::Responder;
using dispatch::Scope;

// newSubscription makes a subscription of the connection: its context is the hub's, not the
// request's, and its notifications go to the outgoing queue, waiting while it is full.
hub::SubscriptionPtr newSubscription(const Services& svc, const std::string& connID, const std::string& sessionID,
                                     const std::string& runID, std::string_view source) {
  return svc.Hub().NewSubscription({.ID = svc.NewID(),
                                    .ConnID = connID,
                                    .SessionID = sessionID,
                                    .RunID = runID,
                                    .Source = std::string(source),
                                    .Send = svc.Send});
}

// relayRemote relays a completion stream into a remote subscription's queue until the stream
// ends, fails, or the subscription is cancelled. Nothing waits on the queue: a subscriber that
// falls behind is ended ("slow_consumer").
void relayRemote(const hub::SubscriptionPtr& sub, const serverapi::CompletionStream& stream,
                 const std::function<int64_t()>& nowMillis) {
  // offer: whether the relay goes on.
  auto offer = [&](hub::CompletionEvent item) {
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
    if (hub::IsInternalFailureStop(ev->Event, ev->Data)) continue;
    received = true;
    if (!offer(hub::CompletionEvent{++forwarded, std::move(ev->Event), std::move(ev->Data), "", nowMillis()}))
      return;
  }
  // The reader puts its one error before it closes the channels, so it is there now if at all.
  if (auto err = stream.Errors.TryRecv(); err && *err) {
    if (sub->Ctx().Err()) return;
    sub->LogFailure("completion_read", *err);
    (void)offer(hub::CompletionEvent{.EndReason = "failed"});
    return;
  }
  (void)offer(hub::CompletionEvent{.EndReason = received ? "upstream_eof" : "not_running"});
}

// watchLocalRun ends a local run's stream with the run's final status once the run is done: the
// engine calls a run done when its consumer has forwarded all of it. The consumer ends the stream
// itself when it forwards the run's end; the watcher serves a run whose end was forwarded before
// this subscription joined, or that never forwards one. It gives up when the subscription ends
// first (the owner's close ends every subscription).
void watchLocalRun(hub::SubscriptionManager& streams, const hub::SubscriptionPtr& sub,
                   const std::shared_ptr<runapi::ActiveRun>& run, const base::Context& taskCtx) {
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
  streams.finishLocal(sub->SessionID, sub->RunID, reason);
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

void answerSubscribed(const base::Context& ctx, Responder& rsp, const hub::SessionSubscription& sub) {
  dispatch::sendWithRunMetadata(ctx, rsp,
                                protocol::SessionSubscribeResult{sub.ID, sub.SessionID, sub.RunID, sub.Source});
}

void subscribeRemote(const Services& svc, const base::Context& ctx, const Request& request, Responder rsp,
                     const protocol::SessionSubscribeRequest& params) {
  auto subscriber = svc.CompletionSubscriber ? svc.CompletionSubscriber() : nullptr;
  if (!subscriber) {
    logSubscribeError(ctx, "session subscription completion client is unavailable", params.SessionID,
                      params.RunID, {});
    rsp.FailCode(errs::CodeInternalError);
    return;
  }
  auto& streams = svc.Hub();
  auto sub = newSubscription(svc, request.ConnectionID, params.SessionID, params.RunID,
                             hub::SubscriptionSourceRemote);
  auto stream = subscriber->SubscribeCompletion(sub->Ctx(), params.SessionID);
  if (!stream) {
    logSubscribeError(ctx, "session subscription completion request failed", params.SessionID, params.RunID,
                      stream.error());
    rsp.FailCode(errs::CodeInternalError);
    sub->Cancel();
    return;
  }
  streams.registerRemote(sub);
  answerSubscribed(ctx, rsp, *sub);
  streams.startDelivery(sub);
  // The owner's close cancels the subscription and joins the task.
  if (!svc.Tasks().Go([now = svc.NowMillis, sub, stream = std::move(*stream)] { relayRemote(sub, stream, now); }))
    sub->Cancel();
}

void subscribeLocal(const Services& svc, const base::Context& ctx, Responder rsp, const Request& request,
                    const protocol::SessionSubscribeRequest& params, const std::shared_ptr<runapi::ActiveRun>& run) {
  const std::string runID = run->Snapshot().RunID;
  auto& streams = svc.Hub();
  auto sub = newSubscription(svc, request.ConnectionID, params.SessionID, runID, hub::SubscriptionSourceLocal);
  hub::SnapshotLoader loader;
  auto current = svc.CurrentStore ? svc.CurrentStore() : nullptr;
  if (auto* offered = current ? current->Snapshotter() : nullptr) {
    // The snapshotter is a part of the store: it shares the store's ownership.
    auto snapshots = std::shared_ptr<store::ActiveGroupSnapshotter>(current, offered);
    // Called inside subscribeLocal, while ctx, params and runID live.
    loader = [snapshots, &ctx, &params, &runID] {
      return snapshots->SnapshotActiveGroup(ctx, params.SessionID, runID);
    };
  }
  if (auto err = streams.subscribeLocal(sub, params.Cursor, loader)) {
    sub->Cancel();
    if (base::Is(err, hub::ErrActiveGroupSnapshot)) {
      logSubscribeError(ctx, "session subscription active group snapshot failed", params.SessionID, runID, err);
      rsp.FailCode(errs::CodeInternalError);
    } else {
      rsp.FailInvalidParams(errs::InvalidField("cursor", base::Errorf("cursor: %w", err)));
    }
    return;
  }
  answerSubscribed(ctx, rsp, *sub);
  streams.startDelivery(sub);
  if (!svc.Tasks().Go([&streams, sub, run](const base::Context& taskCtx) { watchLocalRun(streams, sub, run, taskCtx); }))
    sub->Cancel();
}

void subscribe(const Services& svc, const base::Context& ctx, const Request& request,
               const protocol::SessionSubscribeRequest& params, Responder rsp) {
  if (base::TrimSpace(params.SessionID).empty() || request.ConnectionID.empty()) {
    rsp.FailInvalidParams(
        base::New(params.SessionID.empty() ? "session_id is required" : "a subscription needs a connection"));
    return;
  }
  auto engine = svc.Engine ? svc.Engine() : nullptr;
  base::Result<std::shared_ptr<runapi::ActiveRun>> run =
      engine ? engine->resolveActiveRun(params.SessionID, params.RunID)
             : std::unexpected(
                   base::Errorf("%w: no active run for session %s", runapi::ErrRunNotActive, params.SessionID));
  if (run) {
    subscribeLocal(svc, ctx, std::move(rsp), request, params, *run);
    return;
  }
  // A cursor names an event of a local run: without that run it cannot be served.
  if (base::Is(run.error(), runapi::ErrRunIDMismatch)) {
    rsp.FailInvalidParams(errs::InvalidField(
        "run_id", base::Errorf("run_id %q is not the session's running turn", params.RunID)));
    return;
  }
  if (!params.Cursor.empty()) {
    rsp.FailInvalidParams(errs::InvalidField(
        "cursor", base::New("cursor names an event of a running turn, and the session has none here")));
    return;
  }
  subscribeRemote(svc, ctx, request, std::move(rsp), params);
}

void unsubscribe(const Services& svc, const base::Context& ctx, const Request& request,
                 const protocol::SessionUnsubscribeRequest& params, Responder rsp) {
  if (params.SubscriptionID.empty() || request.ConnectionID.empty()) {
    rsp.FailInvalidParams(base::New(params.SubscriptionID.empty() ? "subscription_id is required"
                                                                  : "a subscription needs a connection"));
    return;
  }
  const bool unsubscribed = svc.Hub().cancel(request.ConnectionID, params.SubscriptionID);
  dispatch::sendWithRunMetadata(ctx, rsp, protocol::SessionUnsubscribeResult{unsubscribed});
}

}  // namespace

base::Error Register(dispatch::Table& t, Services svc) {
  if (!svc.Hub || !svc.NewID || !svc.Send || !svc.Tasks || !svc.NowMillis)
    return base::New("subscription methods: missing services");
  auto shared = std::make_shared<const Services>(std::move(svc));
  // serve registers one method: params decoded by the record codec, an undecodable one logged
  // under its operation before -32602 is answered.
  auto serve = [&t, shared]<class Params>(std::string_view method, Scope scope, std::string_view operation,
                                          void (*fn)(const Services&, const base::Context&, const Request&,
                                                     const Params&, Responder)) {
    return t.Serve<Params>(
        method, scope, Access::LoggedIn,
        dispatch::Stages<Params>{.Rejected =
                                     [operation](const base::Context& ctx, const Request& req, const Params&,
                                                 const base::Error& err) {
                                       dispatch::logRequestFailure(ctx, "session", operation, "parse_params",
                                                                   req.ID, "", err);
                                     }},
        [shared, fn](const base::Context& ctx, const Request& req, Params params, dispatch::Lease,
                     Responder rsp) { fn(*shared, ctx, req, params, std::move(rsp)); });
  };
  // A subscription joins its session's queue; an unsubscribe is served at once, ahead of the queues.
  return base::Join(serve(protocol::MethodSessionSubscribe, Scope::Session, "session.subscribe", &subscribe),
                    serve(protocol::MethodSessionUnsubscribe, Scope::Loop, "session.unsubscribe", &unsubscribe));
}

}  // namespace quillo::core::methods::subscriptions
