#include "quillo/core/runapi/run_api.h"

#include <charconv>
#include <shared_mutex>

#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/sessions/session.h"

namespace quillo::core::runapi {

namespace {

const base::ContextKey<std::string> requestIDKey("run.user_input_request_id");
const base::ContextKey<int64_t> createTimeKey("run.user_input_create_time");
const base::ContextKey<SteerConsumedHandler> steerConsumedKey("run.steer_consumed_handler");
const base::ContextKey<SteerFailedHandler> steerFailedKey("run.steer_failed_handler");
const base::ContextKey<RunReadiness> runReadinessKey("run.readiness");
const base::ContextKey<std::string> cancelSourceKey("run.cancel_source");
const base::ContextKey<std::function<std::string()>> cancelSourceLookupKey("run.cancel_source_lookup");
const base::ContextKey<std::shared_ptr<skillRunSlot>> skillRunSlotKey("run.skill_slot");

}  // namespace

const base::Error ErrNoRunStarter = base::New("run manager cannot start runs");
const base::Error ErrRunAlreadyRunning = base::New("run already running");
const base::Error ErrRunNotActive = base::New("run is not active");
const base::Error ErrRunIDMismatch = base::New("run ID does not match active run");
const base::Error ErrRunNotSteerable = base::New("run no longer accepts steer input");
const base::Error ErrInvalidSteerID = base::New("invalid steer ID");
const base::Error ErrInvalidSteerInput = base::New("invalid steer input");
const base::Error ErrInvalidExpertPackage = base::New("invalid expert package");

std::string RunIDMismatchError::Text() const {
  return base::Sprintf("%s: expected %q, actual %q", ErrRunIDMismatch.Text(), ExpectedRunID, ActualRunID);
}

base::Error NewRunIDMismatchError(std::string expected, std::string actual) {
  return base::Error(std::make_shared<RunIDMismatchError>(std::move(expected), std::move(actual)));
}

// ---- run handle

std::optional<RunEvent> QueueEventSource::Next() {
  auto got = events_.Recv(ctx_);
  if (!got) return std::nullopt;
  return std::move(*got);
}

void QueueEventSource::StopWaitingOn(const base::Context& stop) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  ctx_ = ctx;
  cancelStop_ = cancel;
  stop_ = base::AfterFunc(stop, cancel);
}

RunHandle::~RunHandle() {
  if (!consumed_.exchange(true) && attach_) attach_(nullptr, nullptr, nullptr);
}

void RunHandle::Attach(Consumer consumer, Done done) {
  if (!consumer) {
    if (done) done(base::New("consume run: nil consumer"));
    return;
  }
  if (consumed_.exchange(true)) {
    if (done) done(base::New("consume run: handle already consumed"));
    return;
  }
  attach_(std::move(consumer), nullptr, std::move(done));
}

void RunHandle::AttachItems(Items items, Done done) {
  if (!items) {
    if (done) done(base::New("consume run: nil consumer"));
    return;
  }
  if (consumed_.exchange(true)) {
    if (done) done(base::New("consume run: handle already consumed"));
    return;
  }
  attach_(nullptr, std::move(items), std::move(done));
}

base::Error RunHandle::Consume(const Consumer& consumer) {
  struct outcome {
    base::Signal done;
    base::Error err;
  };
  auto out = std::make_shared<outcome>();
  Attach(consumer, [out](const base::Error& err) {
    out->err = err;
    out->done.Fire();
  });
  out->done.Wait();
  return out->err;
}

base::Error ConsumeRun(const std::shared_ptr<RunHandle>& handle, const RunHandle::Consumer& consumer) {
  if (!handle) return base::New("consume run: nil handle");
  return handle->Consume(consumer);
}

std::shared_ptr<RunHandle> NewQueuedRunHandle(base::Context runCtx, base::Chan<RunEvent> events,
                                              std::function<void()> finished, base::TaskGroup& tasks) {
  return std::make_shared<RunHandle>([runCtx = std::move(runCtx), events = std::move(events),
                                      finished = std::move(finished), &tasks](RunHandle::Consumer consumer,
                                                                              RunHandle::Items items,
                                                                              RunHandle::Done done) {
    if (!consumer && !items) {
      if (finished) finished();
      return;
    }
    auto work = [runCtx, events, finished, consumer = std::move(consumer), items = std::move(items), done] {
      // The queue is read to its end: the run's cancellation stops its producer, not the reading.
      QueueEventSource source(base::WithoutCancel(runCtx), events);
      base::Error err;
      if (consumer) {
        err = consumer(runCtx, source);
      } else {
        items->Begin(runCtx);
        while (auto item = source.Next()) items->Item(std::move(*item));
        err = items->End({});
      }
      if (finished) finished();
      if (done) done(err);
    };
    if (!tasks.Go(std::move(work))) {
      if (finished) finished();
      if (done) done(base::New("consume run: the run's tasks have ended"));
    }
  });
}

// ---- the engine's defaults

RunStartOutcome RunEngine::StartWithModelRegistrationAsync(const base::Context&, std::shared_ptr<sessions::Session>,
                                                           const TurnPtr&, const ModelRef&, const RunRegistration&) {
  return RunStartOutcome{"", nullptr, ErrNoRunStarter};
}

base::Error RunEngine::InterruptAndWait(const base::Context& ctx, const std::string& sessionID) {
  // An engine that cannot wait only interrupts; without a run that reports nothing to stop, which
  // is not a failure here.
  (void)InterruptIfMatch(ctx, sessionID, "");
  return ctx.Err();
}

void RunEngine::DiscardDeferredInputs(const std::string&) {}

base::Error RunEngine::DrainContext(const base::Context& ctx, const std::string&,
                                    const std::function<base::Error(const base::Context&)>& final) {
  // An engine that cannot drain leaves its runs' consumers to end with the runs.
  return final ? final(ctx) : base::Error{};
}

base::Result<std::shared_ptr<ActiveRun>> RunEngine::resolveActiveRun(const std::string& sessionID,
                                                                     const std::string&) {
  return std::unexpected(base::Errorf("%w: no active run for session %s", ErrRunNotActive, sessionID));
}

base::Result<std::string> RunEngine::steerWithID(const std::string&, const std::string&, const std::string&, bool,
                                                 const std::function<base::Error(const std::string&)>&,
                                                 const TurnPtr&) {
  return std::unexpected(base::New("run manager is unavailable"));
}

std::vector<queuedRunInput> RunEngine::finalizeSteerInputs(const std::string&, const std::string&, bool) {
  return {};
}

// ---- context values

base::Context WithUserInput(const base::Context& ctx, std::string requestID, int64_t createTime) {
  return base::WithValue(base::WithValue(ctx, requestIDKey, std::move(requestID)), createTimeKey, createTime);
}
std::string UserInputRequestIDFromContext(const base::Context& ctx) {
  const std::string* v = ctx.Value(requestIDKey);
  return v ? *v : "";
}
int64_t UserInputCreateTimeFromContext(const base::Context& ctx) {
  const int64_t* v = ctx.Value(createTimeKey);
  return v ? *v : 0;
}
base::Context WithSteerHandlers(const base::Context& ctx, SteerConsumedHandler consumed, SteerFailedHandler failed) {
  return base::WithValue(base::WithValue(ctx, steerConsumedKey, std::move(consumed)), steerFailedKey,
                         std::move(failed));
}
SteerConsumedHandler SteerConsumedHandlerFromContext(const base::Context& ctx) {
  const SteerConsumedHandler* v = ctx.Value(steerConsumedKey);
  return v ? *v : nullptr;
}
SteerFailedHandler SteerFailedHandlerFromContext(const base::Context& ctx) {
  const SteerFailedHandler* v = ctx.Value(steerFailedKey);
  return v ? *v : nullptr;
}

base::Context WithRunReadiness(const base::Context& ctx, RunReadiness ready) {
  return base::WithValue(ctx, runReadinessKey, std::move(ready));
}
RunReadiness RunReadinessFromContext(const base::Context& ctx) {
  const RunReadiness* v = ctx.Value(runReadinessKey);
  return v ? *v : nullptr;
}

base::Context WithRunCancelSource(const base::Context& ctx, std::string source) {
  return base::WithValue(ctx, cancelSourceKey, std::move(source));
}
base::Context WithRunCancelSourceLookup(const base::Context& ctx, std::function<std::string()> lookup) {
  return base::WithValue(ctx, cancelSourceLookupKey, std::move(lookup));
}
std::string runCancelSourceFromContext(const base::Context& ctx) {
  if (const std::string* v = ctx.Value(cancelSourceKey); v && !v->empty()) return *v;
  const auto* lookup = ctx.Value(cancelSourceLookupKey);
  return lookup && *lookup ? (*lookup)() : "";
}
base::Context WithSkillRunSlot(const base::Context& ctx, std::shared_ptr<skillRunSlot> slot) {
  return base::WithValue(ctx, skillRunSlotKey, std::move(slot));
}
std::shared_ptr<skillRunSlot> skillRunSlotFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value(skillRunSlotKey);
  return v ? *v : nullptr;
}

// ---- checks

bool isPositiveDecimalInt64(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size() && v > 0;
}

bool sessionSupportsRunSteer(const sessions::Session* session) {
  if (!session) return false;
  std::shared_lock g(session->mu);
  if (session->Agent != "quilloperch") return false;
  return !session->RunConfig.AgentProfile || session->RunConfig.AgentProfile->BuiltinAgentID.empty();
}

base::Error validateSteerInput(std::string_view agentInput) {
  if (auto err = validateRequiredJSONObject(agentInput)) return base::Errorf("%w: %v", ErrInvalidSteerInput, err);
  return {};
}

base::Error validateTurnObject(const TurnPtr& turn) {
  // A decoded turn's JSON is valid: only its kind is left to check.
  const std::string_view text = turn ? std::string_view(turn->JSON) : std::string_view();
  if (text.empty() || text == "null") return base::New("must be a required JSON object");
  if (text.front() != '{') return base::Errorf("json: cannot unmarshal %s into a JSON object", base::json::KindName(text));
  return {};
}

base::Error validateSteerTurn(const TurnPtr& turn) {
  if (auto err = validateTurnObject(turn)) return base::Errorf("%w: %v", ErrInvalidSteerInput, err);
  return {};
}

}  // namespace quillo::core::runapi
