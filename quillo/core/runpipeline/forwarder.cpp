// The run event forwarder: one task per run that turns the items of the run's event queue into
// stored history, live publications and client notifications, then resolves and ends the run.
#include <nlohmann/json.hpp>
#include <atomic>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/runpipeline/forwarder_state.h"
#include "quillo/core/runpipeline/text_rules.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runpipeline {

namespace {

using json = nlohmann::json;
namespace dlog = rer_over::pkg::diagnosticlog;
namespace logs = rer_over::pkg::logs;


// forwardedEvent is what the forwarder reads of an event's body: a member of another kind reads
// as empty.
struct forwardedEvent {
  std::string ID, Type, ParentID;
  std::string Payload;  // raw; empty when absent
  static constexpr std::string_view kRecordName = "forwardedEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("parent_id", s.ParentID);
    v("payload", s.Payload, base::record::Raw);
  }
};

forwardedEvent bodyOf(const RunUIEvent& ev) {
  forwardedEvent out;
  if (base::json::KindName(ev.Body) == "object") (void)base::record::Unmarshal(ev.Body, out);  // lenient
  return out;
}

}  // namespace

namespace {

// forwarderItems is the forwarder as a run hands it its items, each on a task of the run engine's:
// the forwarder holds no thread of its own while the run has nothing to give.
class forwarderItems final : public runapi::RunItemConsumer {
 public:
  forwarderItems(std::shared_ptr<RunPipeline> pl, std::string sessionID, std::string runID, TurnPtr runInput,
                 std::shared_ptr<std::atomic<bool>> consumed, std::function<void(const base::Context&)> started)
      : pl_(std::move(pl)),
        sessionID_(std::move(sessionID)),
        runID_(std::move(runID)),
        runInput_(std::move(runInput)),
        consumed_(std::move(consumed)),
        started_(std::move(started)) {}

  void Begin(const base::Context& runCtx) override {
    consumed_->store(true);
    if (started_) started_(runCtx);
    f_.emplace(*pl_, runCtx, sessionID_, runID_, runInput_);
    f_->begin();
  }
  void Item(RunEvent item) override { f_->handle(std::move(item)); }
  base::Error End(const base::Error& failed) override {
    if (!f_) return failed;
    return f_->end(failed);
  }

 private:
  // The consumer keeps the pipeline (and so its parts) alive until the run has ended.
  const std::shared_ptr<RunPipeline> pl_;
  const std::string sessionID_, runID_;
  const TurnPtr runInput_;
  const std::shared_ptr<std::atomic<bool>> consumed_;
  const std::function<void(const base::Context&)> started_;
  std::optional<runForwarder> f_;
};

}  // namespace

void RunPipeline::StartHandleForwarder(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                       const TurnPtr& runInput, std::shared_ptr<RunHandle> handle,
                                       std::function<void(const base::Context& runCtx)> started) {
  forwarders_.Add();
  auto consumed = std::make_shared<std::atomic<bool>>(false);
  auto items = std::make_shared<forwarderItems>(shared_from_this(), sessionID, runID, runInput, consumed,
                                                std::move(started));
  auto done = [self = shared_from_this(), sessionID, runID, consumed,
               logCtx = base::WithoutCancel(ctx)](const base::Error& err) {
    if (err) {
      logOperationFailure(logCtx, "run.forward", "forward_events", "", sessionID, runID, err);
      if (!consumed->load()) self->recordForwardError(err);
    }
    self->forwarders_.Done();
  };
  if (!handle) {
    done(base::New("consume run: nil handle"));
    return;
  }
  handle->AttachItems(std::move(items), std::move(done));
}

base::Error RunPipeline::forwardEvents(const base::Context& runCtx, const std::string& sessionID,
                                       const std::string& runID, const TurnPtr& runInput,
                                       runapi::RunEventSource& events) {
  runForwarder f(*this, runCtx, sessionID, runID, runInput);
  return f.run(events);
}

void runForwarder::begin() {
  start_ = pl_.Clock().Now();
  dw_ = runDWAccumulatorFromContext(ctx_);
  skillSlot_ = runapi::skillRunSlotFromContext(ctx_);
}

base::Error runForwarder::run(runapi::RunEventSource& events) {
  begin();
  try {
    // The run engine ends the events (its producer ended, or the engine stopped relaying).
    while (auto item = events.Next()) handle(std::move(*item));
  } catch (...) {
    try {
      finish();
    } catch (...) {
      // The finish sequence must not turn an unwinding forwarder into a termination.
    }
    throw;
  }
  return end({});
}

base::Error runForwarder::end(const base::Error& failed) {
  struct finishGuard {
    runForwarder* f;
    ~finishGuard() {
      try {
        f->finish();
      } catch (...) {
        // The finish sequence must not turn an unwinding forwarder into a termination.
      }
    }
  };
  {
    finishGuard guard{this};
    if (!failed) resolveTerminal();
  }
  if (failed) return base::Join(failed, forwardErr_, sideErr_);
  return base::Join(forwardErr_, sideErr_);
}

void runForwarder::handle(RunEvent item) {
  if (item.steerConsumption) {
    auto& sc = *item.steerConsumption;
    base::Error answer = sc.handler ? sc.handler(sc.consumedRunID, sc.input)
                                    : base::New("steer consumption handler is unavailable");
    if (sc.accepted) (void)sc.accepted->TrySend(answer);  // the one answer it waits for
    return;
  }
  if (item.TokenUsage) {
    base::Error err = pl_.persistTokenUsageHistory(out_, sessionID_, runID_, *item.TokenUsage);
    if (item.TokenUsageAccepted) (void)item.TokenUsageAccepted->TrySend(err);
    if (err) {
      runErr_ = base::Join(runErr_, err);
      forwardErr_ = base::Join(forwardErr_, err);
      return;
    }
    if (auto sendErr = pl_.sendTokenUsageNotification(out_, sessionID_, runID_, *item.TokenUsage)) {
      logs::WithFields({"session_id", dlog::truncate(sessionID_, 128), "run_id", dlog::truncate(runID_, 128)})
          ->WithError(sendErr)
          ->Warn(std::string("send token usage notification failed"));
      // A usage announcement that did not reach the client says nothing about the run itself:
      // it is returned by the forwarder but never decides the run's outcome.
      sideErr_ = base::Join(sideErr_, sendErr);
    }
    return;
  }
  if (item.Error) {
    runErr_ = base::Join(runErr_, item.Error);
    if (errorStack_.empty()) errorStack_ = item.ErrorStack;
    return;
  }
  if (!item.Event || item.Event->Empty()) {
    base::Error err = base::New("nil run event");
    runErr_ = base::Join(runErr_, err);
    forwardErr_ = base::Join(forwardErr_, err);
    pl_.sendRunEventErrorWithHint(out_, sessionID_, runID_, err, false);
    return;
  }
  RunUIEvent& ev = *item.Event;
  const forwardedEvent body = bodyOf(ev);
  if (ev.Type == "run.end" && body.ID == runID_) {
    terminal_.push_back(ev);
    return;
  }
  if (ev.Type == "force.stop") {
    terminal_.push_back(ev);
    forceStopped_ = true;
    if (cancelReason_.empty()) cancelReason_ = mapCancellationSource(item.CancellationSource);
    return;
  }
  if (ev.Type == "component.start") {
    const std::string& typ = body.Type;
    if (isInteractionType(typ)) awaitingInteraction_ = true;
    open_.push_back(openComponent{body.ID, typ, body.ParentID, body.Payload});
  } else if (ev.Type == "component.end") {
    const auto* skills = pl_.SkillDirectives();
    if (skills && skills->Lookup(body.Type)) {
      // Ends of skill components are made by the settlement at the run's end, for its outcome.
      logs::WithFields({"component", "run", "operation", "run.forward", "stage", "drop_skill_component_end",
                        "session_id", dlog::truncate(sessionID_, 128), "run_id", dlog::truncate(runID_, 128),
                        "component_type", body.Type})
          ->Warn(std::string("producer end for skill component dropped"));
      return;
    }
    const std::string& id = body.ID;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->id == id) {
        open_.erase(std::next(it).base());
        break;
      }
    }
  }
  answers_.Observe(ev);
  if (auto err = pl_.persistAndNotify(out_, sessionID_, runID_, ev)) {
    runErr_ = base::Join(runErr_, err);
    forwardErr_ = base::Join(forwardErr_, err);
  }
}

}  // namespace quillo::core::runpipeline
