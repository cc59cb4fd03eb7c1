// The run API: what the request side (processor, methods) and the run engine share. The engine
// implements RunEngine; run/start, run/steer, run/interrupt, session/subscribe and the account
// transitions call it. Records that cross between them (a run's event queue items, a started
// run's handle) and the values a run's context carries live here too, so that neither side
// includes the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "quillo/core/dw/dw.h"
#include "base/error.h"
#include "adk/extagent/common/user_input.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/sessions/run.h"
#include "quillo/core/sessions/run_event.h"
#include "quillo/protocol/methods.h"

namespace adk::extagent::skilldirective {
class Bridge;
class Registry;
}

namespace quillo::core::sessions {
struct Session;
}

namespace quillo::core::runapi {

using ModelRef = protocol::ModelRef;
using sessions::RunUIEvent;
// A user's turn is the agent kit's one turn record, decoded once where the request arrives and
// handed down the run path as it is.
using adk::extagent::common::DecodeTurn;
using adk::extagent::common::Turn;
using adk::extagent::common::TurnPtr;

// queuedRunInput is one steer waiting in a run's input queue.
struct queuedRunInput {
  std::string steerID;
  TurnPtr turn;
};
// SteerConsumedHandler / SteerFailedHandler record a steer the run took or could not take (run
// id, input).
using SteerConsumedHandler = std::function<base::Error(const std::string& runID, const queuedRunInput&)>;
using SteerFailedHandler = std::function<base::Error(const std::string& runID, const queuedRunInput&)>;

// runSteerConsumption asks the run's consumer to record one consumed steer and answer on accepted.
struct runSteerConsumption {
  std::string consumedRunID;
  queuedRunInput input;
  SteerConsumedHandler handler;
  std::optional<base::Chan<base::Error>> accepted;
};

// RunEvent is one item of a run's event queue. The consumer handles an item by the first kind
// present: steer consumption, token usage, error, event.
struct RunEvent {
  std::optional<RunUIEvent> Event;        // nullopt or an empty event: an empty slot
  std::optional<std::string> TokenUsage;  // the usage report as one JSON object, carried unchanged
  std::optional<base::Chan<base::Error>> TokenUsageAccepted;
  std::shared_ptr<runSteerConsumption> steerConsumption;
  base::Error Error;
  std::string ErrorStack;
  std::string CancellationSource;  // "user", "logout" or "shutdown", with a force.stop
};

// RunEventSource is a started run's event queue as its one consumer reads it.
class RunEventSource {
 public:
  virtual ~RunEventSource() = default;
  // Next gives the run's next item, or nullopt once its producer has ended (or the engine stopped
  // relaying it, or the consumer's stop has ended).
  virtual std::optional<RunEvent> Next() = 0;
  // StopWaitingOn makes a wait for the next item end when stop ends too (a consumer that may give
  // up before the run's end); the run is then ended as interrupted. Once, before the first Next.
  virtual void StopWaitingOn(const base::Context& stop) = 0;
};

// QueueEventSource reads a queue until it is closed, or until ctx (or the stop) ends.
class QueueEventSource final : public RunEventSource {
 public:
  QueueEventSource(base::Context ctx, base::Chan<RunEvent> events)
      : ctx_(std::move(ctx)), events_(std::move(events)) {}
  std::optional<RunEvent> Next() override;
  void StopWaitingOn(const base::Context& stop) override;

 private:
  base::Context ctx_;
  base::Chan<RunEvent> events_;
  base::CancelFunc cancelStop_;
  base::Subscription stop_;
};

// RunItemConsumer takes a run's events as they come instead of reading them: the engine hands it
// each item on a task of its pool, one at a time and in order, and holds no thread for it while
// the run has nothing to give (a consumer that reads, below, holds one for the whole run).
class RunItemConsumer {
 public:
  virtual ~RunItemConsumer() = default;
  // Begin runs once, before the first item, with the run's context.
  virtual void Begin(const base::Context& runCtx) = 0;
  virtual void Item(RunEvent item) = 0;
  // End runs once, after the last item; failed is what ended the items early (an Item that
  // threw), else empty. Its error is the consumer's result.
  virtual base::Error End(const base::Error& failed) = 0;
};

// RunHandle hands a started run to its one consumer. The run calls the consumer once, on the
// run's own task (the engine's relay: no queue between the two), with the run's context and its
// events, and finishes the run when the consumer returns. A handle dropped without a consumer
// finishes the run too, so that no run is left behind.
class RunHandle {
 public:
  using Consumer = std::function<base::Error(const base::Context&, RunEventSource&)>;
  using Items = std::shared_ptr<RunItemConsumer>;
  // Done gets the consumer's error once it has returned, or why it could not run.
  using Done = std::function<void(const base::Error&)>;
  // Attacher is the run's side: it runs consumer or items (the one given; neither: the handle was
  // dropped) and then done, each once; when the consumer can no longer run, done alone with the
  // reason.
  using Attacher = std::function<void(Consumer consumer, Items items, Done done)>;
  explicit RunHandle(Attacher attach) : attach_(std::move(attach)) {}
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;
  ~RunHandle();
  // Attach hands consumer to the run and returns; done (may be null) follows as said above. At
  // most once: later calls, and a null consumer, get done with the refusal.
  void Attach(Consumer consumer, Done done);
  // AttachItems is Attach for a consumer that takes the items as they come.
  void AttachItems(Items items, Done done);
  // Consume is Attach that waits for the consumer to return, and returns its error.
  base::Error Consume(const Consumer& consumer);

 private:
  Attacher attach_;
  std::atomic<bool> consumed_{false};
};
// Consume on a missing handle.
base::Error ConsumeRun(const std::shared_ptr<RunHandle>& handle, const RunHandle::Consumer& consumer);
// NewQueuedRunHandle is a handle over a queue its maker fills (a test double's run): the consumer
// runs on tasks over the queue, which it reads until it is closed; finished follows it.
std::shared_ptr<RunHandle> NewQueuedRunHandle(base::Context runCtx, base::Chan<RunEvent> events,
                                              std::function<void()> finished, base::TaskGroup& tasks);

// RunRegistration is called by the engine with the final run id before the agent starts; its
// error fails the start ("register run: %w").
using RunRegistration = std::function<base::Error(const std::string& runID)>;

struct RunStartOutcome {
  std::string RunID;  // may be set also on failure
  std::shared_ptr<RunHandle> Handle;
  base::Error Err;
};

// ActiveRun is a handle on one run the engine holds.
class ActiveRun {
 public:
  virtual ~ActiveRun() = default;
  // Snapshot copies the run's record under the engine's lock.
  virtual sessions::Run Snapshot() const = 0;
  // Done fires once the run has finished; its Status is then final.
  virtual base::Signal Done() const = 0;
};

// ---- run-state errors
extern const base::Error ErrNoRunStarter;       // "run manager cannot start runs"
extern const base::Error ErrRunAlreadyRunning;  // "run already running"
extern const base::Error ErrRunNotActive;       // "run is not active"
extern const base::Error ErrRunIDMismatch;      // "run ID does not match active run"
extern const base::Error ErrRunNotSteerable;    // "run no longer accepts steer input"
extern const base::Error ErrInvalidSteerID;     // "invalid steer ID"
extern const base::Error ErrInvalidSteerInput;  // "invalid steer input"
// The invalid-expert-package failure ("invalid expert package"): a run failing with it is reported
// to the client as "SkillInvalidPackage", whatever business data the error carries.
extern const base::Error ErrInvalidExpertPackage;

// RunIDMismatchError: the request named another run than the session's active one.
class RunIDMismatchError : public base::ErrorValue {
 public:
  RunIDMismatchError(std::string expected, std::string actual)
      : ExpectedRunID(std::move(expected)), ActualRunID(std::move(actual)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {ErrRunIDMismatch}; }
  // The type name the logs have always shown.
  std::string TypeName() const override { return "processor::RunIDMismatchError"; }
  std::string ExpectedRunID;
  std::string ActualRunID;
};
base::Error NewRunIDMismatchError(std::string expected, std::string actual);

// RunEngine is the run engine as the request side uses it. The engine implements all of it; a
// test double overrides what it scripts, and the defaults are what a request sees of an engine
// that cannot do the step.
class RunEngine {
 public:
  virtual ~RunEngine() = default;

  // StartWithModelRegistrationAsync starts the session's run without waiting for the agent. A
  // session with an active run fails with ErrRunAlreadyRunning. Default: ErrNoRunStarter.
  virtual RunStartOutcome StartWithModelRegistrationAsync(const base::Context& ctx,
                                                          std::shared_ptr<sessions::Session> session,
                                                          const TurnPtr& turn, const ModelRef& model,
                                                          const RunRegistration& registered);
  // InterruptIfMatch interrupts the session's active run when its id is runID (any run when empty).
  virtual base::Error InterruptIfMatch(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& runID) = 0;
  // InterruptAndWait: when the session has a running run that is not already being interrupted,
  // its deferred inputs are dropped, it is marked as interrupted by the user and cancelled; then
  // the call waits until the session's active run has ended (success) or ctx ends (ctx's error).
  // Default: the interrupt only, then ctx's error (a missing run is not a failure).
  virtual base::Error InterruptAndWait(const base::Context& ctx, const std::string& sessionID);
  // DiscardDeferredInputs drops the run inputs the session still keeps for a later run.
  virtual void DiscardDeferredInputs(const std::string& sessionID);
  // DrainContext cancels every running run with the cancellation reason, refuses new runs while it
  // lasts, waits until all runs have ended and then runs final (when given), returning its error.
  // When ctx ends before the runs do, it returns ctx's error and final does not run. Default:
  // final at once.
  virtual base::Error DrainContext(const base::Context& ctx, const std::string& reason,
                                   const std::function<base::Error(const base::Context&)>& final);
  // Close interrupts and awaits all runs.
  virtual base::Error Close(const base::Context& ctx) = 0;

  // resolveActiveRun returns the session's run whose status is "running" when runID is empty or
  // its id; otherwise ErrRunIDMismatch (ids differ) or ErrRunNotActive (the default).
  virtual base::Result<std::shared_ptr<ActiveRun>> resolveActiveRun(const std::string& sessionID,
                                                                    const std::string& runID);

  // steerWithID queues a steer for the session's active run and returns that run's id. accepted
  // runs under the run's input queue lock (and no lock of the engine's) before the steer is
  // queued; its failure refuses the steer.
  // Default: "run manager is unavailable".
  virtual base::Result<std::string> steerWithID(const std::string& sessionID, const std::string& expectedRunID,
                                                const std::string& steerID, bool requireSteerID,
                                                const std::function<base::Error(const std::string& runID)>& accepted,
                                                const TurnPtr& turn);
  // finalizeSteerInputs closes the run's input queue and returns the steers never consumed (none
  // when a pending run keeps them for the session's next run, and by default).
  virtual std::vector<queuedRunInput> finalizeSteerInputs(const std::string& sessionID, const std::string& runID,
                                                          bool pending);
};

// BillingRunFactory registers a run with the credits service and answers the run id under which
// it is billed; run-id resolution and the IM-history compactor use it before an agent starts.
class BillingRunFactory {
 public:
  virtual ~BillingRunFactory() = default;
  virtual base::Result<std::string> Create(const base::Context& ctx, const std::string& sessionID,
                                           const std::string& clientRequestID,
                                           const std::string& sessionClientType, const protocol::ModelRef& model,
                                           const std::string& agentInput) = 0;
};

// RunDWAccumulator is a run's data-warehouse record (quillo/core/dw): the run engine attaches it to
// the run's contexts as a span attribute, the span collector appends the run's spans, and the
// run's consumer sets its outcome and flushes it once, when the run has ended.
using RunDWAccumulator = dw::RunDWAccumulator;

// ---- context values a run reads
// WithUserInput records the run/start request id (as text) and the time of the user's input
// (Unix milliseconds).
base::Context WithUserInput(const base::Context& ctx, std::string requestID, int64_t createTime);
// UserInputRequestIDFromContext: the run/start request id as text ("" when absent).
std::string UserInputRequestIDFromContext(const base::Context& ctx);
// UserInputCreateTimeFromContext: the time of the user's input, Unix milliseconds (0 when absent).
int64_t UserInputCreateTimeFromContext(const base::Context& ctx);
// WithSteerHandlers attaches the run's steering handlers (a session that steers runs).
base::Context WithSteerHandlers(const base::Context& ctx, SteerConsumedHandler consumed, SteerFailedHandler failed);
SteerConsumedHandler SteerConsumedHandlerFromContext(const base::Context& ctx);
SteerFailedHandler SteerFailedHandlerFromContext(const base::Context& ctx);
// RunReadiness is what a run needs before it registers and its agent starts, but not before its
// id is asked for: the session's detail that a new session's first run reads goes out beside the
// credits run. WithRunReadiness attaches it to a start; the engine calls it once the run's id is
// resolved, and its error fails the start unchanged (before anything of the run is stored).
using RunReadiness = std::function<base::Error()>;
base::Context WithRunReadiness(const base::Context& ctx, RunReadiness ready);
RunReadiness RunReadinessFromContext(const base::Context& ctx);
// WithRunCancelSource records who cancels a run ("user", "logout", "shutdown") in its context.
base::Context WithRunCancelSource(const base::Context& ctx, std::string source);
// WithRunCancelSourceLookup attaches a live lookup instead: the engine records the source when it
// cancels the run, after the context was made. A fixed source set later takes precedence.
base::Context WithRunCancelSourceLookup(const base::Context& ctx, std::function<std::string()> lookup);
std::string runCancelSourceFromContext(const base::Context& ctx);
// WithRunReportMode records how the run reaches its model ("direct" or "proxy") as the run's
// dw.report_mode span attribute; it decides whether a model's network failure is reported as
// such, and how the run's spans are reported.
inline base::Context WithRunReportMode(const base::Context& ctx, std::string mode) {
  return dw::WithReportMode(ctx, mode);
}
// ReportModeFromContext: "direct" or "proxy" (also when none was recorded).
using dw::ReportModeFromContext;
// runDWAccumulatorFromContext: the run's accumulator, or null.
inline std::shared_ptr<RunDWAccumulator> runDWAccumulatorFromContext(const base::Context& ctx) {
  return dw::AccumulatorFromContext(ctx);
}

// skillRunSlot holds the run's skill directive bridge once the run engine has made it, so the
// forwarder can settle it at the run's end; one slot per run, shared by its contexts.
class skillRunSlot {
 public:
  void Store(std::shared_ptr<adk::extagent::skilldirective::Bridge> b) { bridge_.store(std::move(b)); }
  std::shared_ptr<adk::extagent::skilldirective::Bridge> Load() const { return bridge_.load(); }

 private:
  std::atomic<std::shared_ptr<adk::extagent::skilldirective::Bridge>> bridge_;
};
base::Context WithSkillRunSlot(const base::Context& ctx, std::shared_ptr<skillRunSlot> slot);
std::shared_ptr<skillRunSlot> skillRunSlotFromContext(const base::Context& ctx);

// ---- checks both sides make
// isPositiveDecimalInt64: digits only, and a signed 64-bit value above 0.
bool isPositiveDecimalInt64(std::string_view text);
// sessionSupportsRunSteer: the session's agent steers runs ("quilloperch"), unless its run
// configuration names a built-in agent profile.
bool sessionSupportsRunSteer(const sessions::Session* session);
// validateSteerInput: the input must be a JSON object ("invalid steer input: …"); validateSteerTurn
// is that check of a decoded turn (null for none).
base::Error validateSteerInput(std::string_view agentInput);
base::Error validateSteerTurn(const TurnPtr& turn);
// validateTurnObject is validateRequiredJSONObject of a decoded turn's JSON, without reading it again.
base::Error validateTurnObject(const TurnPtr& turn);
using sessions::validateRequiredJSONObject;

}  // namespace quillo::core::runapi
