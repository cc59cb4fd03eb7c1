// The run manager: the engine that owns the one active run a session may have. It draws the run's
// id, registers the run under its session, calls the start function bound by the account set-up,
// runs the run's consumer on the run's relay task, which reads the agent's event queue itself,
// carries steering input into the run, ends runs from outside (interrupt, failure, drain, close)
// and settles each run's terminal status.
//
// The request side reaches it only through the run API's one interface (runapi::RunEngine); the
// server assembly creates it with NewRunManager and binds its start functions and run-id resolver.
//
//   auto runs = runs::NewRunManager({.Clock = &clock});
//   runs->SetStartRunWithModelFunc(startFn);
//   auto started = runs->StartWithModelRegistrationAsync(ctx, session, input, model, registered);
//   started.Handle->Attach([&](const base::Context& runCtx, runapi::RunEventSource& events) { ... }, done);
//
// A consumer given with AttachItems instead is handed each item on a task of the manager's as it
// comes, and the run holds no thread for it while its agent has nothing to give.
//
// The run is finished when the consumer returns: its status is settled ("completed",
// "interrupted" or "error"), the session updated and the run removed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/runs/run_context.h"
#include "quillo/core/sessions/run.h"
#include "quillo/core/sessions/session.h"

namespace quillo::core::runs {

using runapi::DecodeTurn;
using runapi::Turn;
using runapi::TurnPtr;

using runapi::queuedRunInput;
using runapi::RunEvent;
using ModelRef = protocol::ModelRef;

// Run statuses.
inline constexpr std::string_view RunStatusRunning = "running";
inline constexpr std::string_view RunStatusCompleted = "completed";
inline constexpr std::string_view RunStatusInterrupted = "interrupted";
inline constexpr std::string_view RunStatusError = "error";
// IsTerminal: one of the three end statuses.
bool IsTerminal(const sessions::Run& run);

// Who cancelled a run.
inline constexpr std::string_view RunCancellationSourceUser = "user";
inline constexpr std::string_view RunCancellationSourceLogout = "logout";
inline constexpr std::string_view RunCancellationSourceShutdown = "shutdown";

// ErrRunManagerDraining ("run manager is draining"): a start or a drain while a drain lasts.
extern const base::Error ErrRunManagerDraining;

// StartRunFunc starts the agent of a run and returns the read end of its event queue; the agent
// closes the queue when it is done.
using StartRunFunc = std::function<base::Result<base::Chan<RunEvent>>(
    const base::Context&, const std::string& sessionID, const std::string& runID, const TurnPtr& turn)>;
// StartRunWithModelFunc is the model-aware start function.
using StartRunWithModelFunc = std::function<base::Result<base::Chan<RunEvent>>(
    const base::Context&, const std::string& sessionID, const std::string& runID, const ModelRef& model,
    const TurnPtr& turn)>;
// RunIDResolver answers the authoritative id of a run (the credits service's).
using RunIDResolver = std::function<base::Result<std::string>(const base::Context&, const std::string& sessionID,
                                                              const std::string& runID, const ModelRef& model,
                                                              const TurnPtr& turn)>;
// RunPreparation is what a run's preparation began beside the resolution of its id; the start
// function finds it in its context (RunPreparationFromContext) and waits for it there.
class RunPreparation {
 public:
  virtual ~RunPreparation() = default;
};
// RunPreparer begins, just before the run's id is resolved, the part of the start function's work
// that needs neither the run's id nor any effect outside the process. It is called under the
// run's agent context (cancelled with the run, and when the start fails) and must not block; null
// when it begins nothing.
using RunPreparer = std::function<std::shared_ptr<RunPreparation>(const base::Context&, const std::string& sessionID,
                                                                  const TurnPtr& turn)>;
std::shared_ptr<RunPreparation> RunPreparationFromContext(const base::Context& ctx);
// RunIDGeneratorFactory builds the run-id generator; a failure is retried at the next start.
using RunIDGeneratorFactory = std::function<base::Result<std::shared_ptr<idgen::RunIDGenerator>>()>;

// DefaultModelRef is the model of a start that names none: provider "quillo", model "pro".
ModelRef DefaultModelRef();

// RunInputQueue holds the steer inputs of a run until its agent takes them. Closed once, it never
// reopens.
class RunInputQueue {
 public:
  // Drain takes every pending input; the queue stays as it is.
  std::vector<queuedRunInput> Drain();
  // DrainOrSeal takes the pending inputs, or closes the queue when there are none: an input
  // arriving as the agent finishes is either taken or refused, never lost.
  std::vector<queuedRunInput> DrainOrSeal();
  // Close refuses further input; pending inputs stay.
  void Close();
  bool Open() const;

  // ---- the manager's side
  base::Error enqueueFromRun(const std::string& steerID, const TurnPtr& turn,
                             const std::function<base::Error()>& accept);
  void preload(const std::vector<queuedRunInput>& inputs);
  std::vector<queuedRunInput> closeAndTake();
  void seal();

 private:
  mutable std::mutex mu_;
  bool open_ = true;
  std::vector<queuedRunInput> inputs_;
};

// The context values a run's agent reads: its input queue (null for a run without steering), and
// the callback telling the manager that the run now takes steer input (with the start's error).
std::shared_ptr<RunInputQueue> RunInputQueueFromContext(const base::Context& ctx);
void MarkSteerAdmissionReadyFromContext(const base::Context& ctx, const base::Error& startErr);

struct Options {
  const base::Clock* Clock = nullptr;  // RealClock when null
  // RelayGrace is how long events are still relayed after a run's agent context ended.
  base::Duration RelayGrace = std::chrono::seconds(10);
  // RunIDGenerator builds the run-id generator at construction (idgen::DefaultRunIDGenerator, taken
  // at the first run id, when empty).
  RunIDGeneratorFactory RunIDGenerator;
  // NewDWAccumulator makes the data-warehouse accumulator of a run from its metadata, bound to
  // the reporter its batch goes to; without it a run's accumulator has none (its batch is dropped).
  std::function<std::shared_ptr<runapi::RunDWAccumulator>(const RunDWMetadata&)> NewDWAccumulator;
  // Lifetime is the root of the relays (the server's); they stop with it or at Close.
  base::Context Lifetime;
};

namespace internal {
struct activeRun;
}

class Manager;
// NewRunManager builds a manager; it cannot fail (a generator that cannot be built is retried at
// each start).
std::shared_ptr<Manager> NewRunManager(Options opts = {});

class Manager final : public runapi::RunEngine, public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options opts);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- wiring
  // SetRunIDGenerator: "run ID generator is nil" for a null generator.
  base::Error SetRunIDGenerator(std::shared_ptr<idgen::RunIDGenerator> generator);
  void SetRunIDResolver(RunIDResolver resolver);
  // SetRunPreparer: what a start begins beside the resolution of the run's id (none when null).
  void SetRunPreparer(RunPreparer preparer);
  void SetStartRunFunc(StartRunFunc fn);
  void SetStartRunWithModelFunc(StartRunWithModelFunc fn);

  // ---- starting
  // A detached start hands back the run's event queue itself; the run is finished once the queue
  // has been read to its end (or the manager closes).
  struct DetachedStart {
    std::string RunID;  // also set on some failures (see StartWithModelRegistrationAsync)
    std::optional<base::Chan<RunEvent>> Events;
    base::Error Err;
  };
  DetachedStart Start(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                      const TurnPtr& turn);
  DetachedStart StartWithRegistration(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                                      const TurnPtr& turn, const runapi::RunRegistration& registered);
  DetachedStart StartWithModel(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                               const ModelRef& model, const TurnPtr& turn);
  // StartWithModelRegistration calls the start function before it returns.
  runapi::RunStartOutcome StartWithModelRegistration(const base::Context& ctx,
                                                        std::shared_ptr<sessions::Session> session,
                                                        const TurnPtr& turn, const ModelRef& model,
                                                        const runapi::RunRegistration& registered);
  // StartWithModelRegistrationAsync calls the start function from the run's relay task, after it
  // returned; a failing start function arrives as the one event of the queue, with Error set. The
  // run id comes back with an error when the registration callback, the start function or a close
  // during the start failed it (the caller undoes what it recorded for that id).
  runapi::RunStartOutcome StartWithModelRegistrationAsync(const base::Context& ctx,
                                                             std::shared_ptr<sessions::Session> session,
                                                             const TurnPtr& turn, const ModelRef& model,
                                                             const runapi::RunRegistration& registered) override;

  // ---- queries
  // GetRun copies the session's registered run ("no run for session %s").
  base::Result<sessions::Run> GetRun(const std::string& sessionID) const;
  base::Result<std::shared_ptr<runapi::ActiveRun>> resolveActiveRun(const std::string& sessionID,
                                                                       const std::string& runID) override;
  void RemoveRun(const std::string& sessionID);
  void RemoveRunIfMatch(const std::string& sessionID, const std::string& runID);

  // ---- steering
  base::Result<std::string> Steer(const std::string& sessionID, const std::string& runID,
                                  const TurnPtr& turn);
  base::Result<std::string> SteerWithID(const std::string& sessionID, const std::string& runID,
                                        const std::string& steerID, const TurnPtr& turn,
                                        const std::function<base::Error(const std::string& runID)>& accepted);
  base::Result<std::string> steerWithID(const std::string& sessionID, const std::string& expectedRunID,
                                        const std::string& steerID, bool requireSteerID,
                                        const std::function<base::Error(const std::string& runID)>& accepted,
                                        const TurnPtr& turn) override;
  std::vector<queuedRunInput> finalizeSteerInputs(const std::string& sessionID, const std::string& runID,
                                                  bool deferRemaining) override;
  void DiscardDeferredInputs(const std::string& sessionID) override;

  // ---- ending runs from outside
  base::Error Interrupt(const std::string& sessionID);
  base::Error InterruptIfMatch(const base::Context& ctx, const std::string& sessionID,
                               const std::string& runID) override;
  base::Error InterruptAndWait(const base::Context& ctx, const std::string& sessionID) override;
  // Fail ends the run at once with the failure; it finishes "error".
  base::Error Fail(const std::string& sessionID, const std::string& runID, const base::Error& failure);
  // DrainContext: every running run is cancelled (source "logout", or reason when given), new
  // starts are refused until the runs have ended and final (when given) has returned.
  base::Error DrainContext(const base::Context& ctx, const std::string& reason,
                           const std::function<base::Error(const base::Context&)>& final) override;
  base::Error DrainAndRunContext(const base::Context& ctx, const std::function<base::Error()>& final);
  // CloseContext closes the manager for good, stops every relay and waits for the runs to end.
  base::Error CloseContext(const base::Context& ctx);
  base::Error Close(const base::Context& ctx) override { return CloseContext(ctx); }

 private:
  using activeRun = internal::activeRun;
  struct startRequest;
  friend struct internal::activeRun;

  runapi::RunStartOutcome start(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                                   const TurnPtr& turn, const startRequest& req,
                                   std::shared_ptr<activeRun>* started = nullptr);
  DetachedStart startDetached(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                              const TurnPtr& turn, const startRequest& req);
  base::Error startPreconditionErrorLocked(const std::string& sessionID) const;
  base::Result<std::string> newRunIDLocked(std::unique_lock<std::mutex>& lk, const std::string& sessionID);
  base::Result<base::Chan<RunEvent>> callStart(const base::Context& ctx, const activeRun& a,
                                               const startRequest& req);
  // resolveRunID takes the run's authoritative id from resolver into runID and the run's record,
  // unless the manager closed or the run was replaced meanwhile. lk is released on entry and exit.
  base::Error resolveRunID(std::unique_lock<std::mutex>& lk, const std::shared_ptr<activeRun>& a,
                           const RunIDResolver& resolver, const startRequest& req, std::string& runID);
  // launchRelay starts the run's relay task and answers the handle its consumer attaches through.
  std::shared_ptr<runapi::RunHandle> launchRelay(const std::shared_ptr<activeRun>& a,
                                                 std::optional<base::Chan<RunEvent>> agentEvents,
                                                 const startRequest& req);
  base::Error interruptIfMatch(const std::string& sessionID, const std::string& runID);
  void cleanupFailedStart(const std::shared_ptr<sessions::Session>& session, const std::string& runID,
                          const std::shared_ptr<activeRun>& a);
  void claimDeferredInputsLocked(const std::string& sessionID, activeRun& a);
  class relaySource;
  class itemRelay;
  void relay(const std::shared_ptr<activeRun>& a, std::optional<base::Chan<RunEvent>> agentEvents,
             std::shared_ptr<startRequest> asyncStart);
  // attach hands the run's consumer (both null: none) to its relay task.
  void attach(const std::shared_ptr<activeRun>& a, runapi::RunHandle::Consumer consumer,
              runapi::RunHandle::Items items, runapi::RunHandle::Done done);
  // endRelay finishes a run once its consumer has returned.
  void endRelay(const std::shared_ptr<activeRun>& a, bool ranToEnd, const runapi::RunHandle::Done& done,
                const base::Error& err);
  void observeTerminalEvent(activeRun& a, const RunEvent& ev);
  std::string cancelSourceOf(const activeRun& a) const;
  RunEvent interruptedStop(const activeRun& a) const;
  void finishRun(const std::shared_ptr<activeRun>& a);
  std::string resolveTerminalStatus(const activeRun& a, bool relayErrored, const base::Error& lifecycleErr);
  base::Error drain(const base::Context& ctx, std::string source, const std::function<base::Error()>& final);
  base::Error waitIdle(const base::Context& ctx);

  const base::Clock& clock_;
  const base::Duration grace_;
  const std::function<std::shared_ptr<runapi::RunDWAccumulator>(const RunDWMetadata&)> newDWAccumulator_;

  // mu_ is shared with the runs' snapshots, which may outlive a registration.
  std::shared_ptr<std::mutex> mu_;
  std::map<std::string, std::shared_ptr<activeRun>> runs_;
  std::map<std::string, std::vector<queuedRunInput>> deferredInputs_;
  bool closed_ = false;
  bool draining_ = false;
  base::WaitGroup startWG_;
  base::WaitGroup wg_;
  // abortCtx_ ends when the manager closes: every relay stops.
  base::Context abortCtx_;
  base::CancelFunc closeAbort_;

  std::shared_ptr<idgen::RunIDGenerator> runIDGenerator_;
  base::Error runIDGeneratorErr_;
  RunIDGeneratorFactory runIDGeneratorFactory_;
  uint64_t runIDGeneratorConfigVersion_ = 0;
  RunIDResolver runIDResolver_;
  RunPreparer runPreparer_;
  StartRunFunc startRunFunc_;
  StartRunWithModelFunc startRunWithModelFunc_;

  base::TaskGroup tasks_;  // the relays
};

}  // namespace quillo::core::runs
