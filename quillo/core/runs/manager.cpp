// The run manager: starts, relays and finishes runs. Steering and the ways of ending a run from
// outside are in steer.cpp and stop.cpp.
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/run_task.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/free_memory.h"
#include "base/json.h"
#include "base/strings.h"
#include "adk/sandbox/runmeta/runmeta.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"
#include "quillo/core/runs/run_state.h"
#include "quillo/core/tracing/tracing.h"

namespace quillo::core::runs {

namespace {

const base::ContextKey<std::shared_ptr<RunInputQueue>> inputQueueKey("runs.input_queue");
const base::ContextKey<std::function<void(const base::Error&)>> steerAdmissionKey("runs.steer_admission");
const base::ContextKey<std::shared_ptr<RunPreparation>> preparationKey("runs.preparation");

constexpr size_t runEventQueueSize = 128;
constexpr size_t maxRunIDBytes = 128;

// runEndID is the "id" member of a run.end event's body ("" when it has none).
std::string runEndID(const runapi::RunUIEvent& ev) {
  auto members = base::json::Members(ev.Body);
  if (!members) return "";
  for (const auto& m : *members) {
    if (m.key != "id") continue;
    auto text = base::json::Unquote(m.value);
    return text ? *text : "";
  }
  return "";
}

// graceState is shared between a relay and its timers, which may fire after the relay left.
struct graceState {
  std::mutex mu;
  bool exited = false;
  base::Timer timer;
  std::atomic<bool> fired{false};
  base::CancelFunc stopRecv;
};

}  // namespace

const base::Error ErrRunManagerDraining = base::New("run manager is draining");

bool IsTerminal(const sessions::Run& run) {
  return run.Status == RunStatusCompleted || run.Status == RunStatusInterrupted || run.Status == RunStatusError;
}

ModelRef DefaultModelRef() {
  ModelRef m;
  m.Provider = "quillo";
  m.ModelName = "pro";
  return m;
}

std::shared_ptr<RunInputQueue> RunInputQueueFromContext(const base::Context& ctx) {
  const auto* q = ctx.Value(inputQueueKey);
  return q ? *q : nullptr;
}

std::shared_ptr<RunPreparation> RunPreparationFromContext(const base::Context& ctx) {
  const auto* p = ctx.Value(preparationKey);
  return p ? *p : nullptr;
}

void MarkSteerAdmissionReadyFromContext(const base::Context& ctx, const base::Error& startErr) {
  if (const auto* mark = ctx.Value(steerAdmissionKey); mark && *mark) (*mark)(startErr);
}

// ---- construction and wiring

std::shared_ptr<Manager> NewRunManager(Options opts) { return std::make_shared<Manager>(std::move(opts)); }

Manager::Manager(Options opts)
    : clock_(opts.Clock ? *opts.Clock : base::RealClock()),
      grace_(opts.RelayGrace),
      newDWAccumulator_(std::move(opts.NewDWAccumulator)),
      mu_(std::make_shared<std::mutex>()),
      tasks_(opts.Lifetime) {
  std::tie(abortCtx_, closeAbort_) = base::WithCancel(tasks_.Ctx());
  if (!opts.RunIDGenerator) {
    // The process-wide generator is taken at the first run id, through the retry of a missing
    // generator, rather than here: making it logs the machine number it cuts to ten bits, a
    // warning on most hosts that belongs to the first run, not to every start of the server.
    runIDGeneratorFactory_ = [] { return idgen::DefaultRunIDGenerator(); };
    runIDGeneratorErr_ = base::New("default generator not taken yet");
    return;
  }
  runIDGeneratorFactory_ = std::move(opts.RunIDGenerator);
  auto gen = runIDGeneratorFactory_();
  if (gen && *gen)
    runIDGenerator_ = *gen;
  else
    runIDGeneratorErr_ = gen ? base::New("default generator is nil") : gen.error();
}

Manager::~Manager() {
  closeAbort_();
  tasks_.Close();
}

base::Error Manager::SetRunIDGenerator(std::shared_ptr<idgen::RunIDGenerator> generator) {
  if (!generator) return base::New("run ID generator is nil");
  std::lock_guard g(*mu_);
  runIDGenerator_ = std::move(generator);
  runIDGeneratorErr_ = {};
  runIDGeneratorFactory_ = nullptr;
  ++runIDGeneratorConfigVersion_;
  return {};
}

void Manager::SetRunIDResolver(RunIDResolver resolver) {
  std::lock_guard g(*mu_);
  runIDResolver_ = std::move(resolver);
}
void Manager::SetRunPreparer(RunPreparer preparer) {
  std::lock_guard g(*mu_);
  runPreparer_ = std::move(preparer);
}
void Manager::SetStartRunFunc(StartRunFunc fn) {
  std::lock_guard g(*mu_);
  startRunFunc_ = std::move(fn);
}
void Manager::SetStartRunWithModelFunc(StartRunWithModelFunc fn) {
  std::lock_guard g(*mu_);
  startRunWithModelFunc_ = std::move(fn);
}

// ---- starting

struct Manager::startRequest {
  bool withModel = false;
  ModelRef model;
  runapi::RunRegistration registered;
  bool async = false;
};

base::Error Manager::startPreconditionErrorLocked(const std::string& sessionID) const {
  if (closed_) return base::New("run manager closed");
  if (draining_) return ErrRunManagerDraining;
  if (auto it = runs_.find(sessionID); it != runs_.end() && it->second->run.Status == RunStatusRunning)
    return base::Errorf("%w: session %s", runapi::ErrRunAlreadyRunning, sessionID);
  if (!startRunFunc_ && !startRunWithModelFunc_) return base::New("startRunFunc not set");
  // What the open-file limit carries is not asked here: a registered run holds no descriptor until
  // its agent takes a slot, and past what the slots carry it waits for one (RunSlots).
  return {};
}

base::Result<std::string> Manager::newRunIDLocked(std::unique_lock<std::mutex>& lk, const std::string& sessionID) {
  if (runIDGeneratorErr_ && runIDGeneratorFactory_) {
    const uint64_t version = runIDGeneratorConfigVersion_;
    RunIDGeneratorFactory factory = runIDGeneratorFactory_;
    lk.unlock();
    auto gen = factory();
    lk.lock();
    if (version == runIDGeneratorConfigVersion_ && runIDGeneratorErr_ && runIDGeneratorFactory_) {
      if (gen && *gen) {
        runIDGenerator_ = *gen;
        runIDGeneratorErr_ = {};
      } else {
        runIDGeneratorErr_ = gen ? base::New("default generator is nil") : gen.error();
      }
    }
    if (auto err = startPreconditionErrorLocked(sessionID)) return std::unexpected(err);
  }
  if (runIDGeneratorErr_) return std::unexpected(base::Errorf("generate run ID: %w", runIDGeneratorErr_));
  if (!runIDGenerator_) return std::unexpected(base::New("generate run ID: generator is not configured"));
  auto id = runIDGenerator_->NewRunID();
  if (!id) return std::unexpected(base::Errorf("generate run ID: %w", id.error()));
  if (!runapi::isPositiveDecimalInt64(*id))
    return std::unexpected(base::Errorf("generate run ID: generator returned non-snowflake ID %q", *id));
  return *id;
}

base::Result<base::Chan<RunEvent>> Manager::callStart(const base::Context& ctx, const activeRun& a,
                                                      const startRequest& req) {
  StartRunFunc plain;
  StartRunWithModelFunc withModel;
  std::string runID;
  {
    std::lock_guard g(*mu_);
    plain = startRunFunc_;
    withModel = startRunWithModelFunc_;
    runID = a.run.RunID;
  }
  const std::string& sessionID = a.run.SessionID;
  if (req.withModel) {
    if (!withModel) return std::unexpected(base::New("model-aware startRunFunc not set"));
    return withModel(ctx, sessionID, runID, req.model, a.turn);
  }
  if (plain) return plain(ctx, sessionID, runID, a.turn);
  if (withModel) return withModel(ctx, sessionID, runID, DefaultModelRef(), a.turn);
  return std::unexpected(base::New("startRunFunc not set"));
}

namespace {

// newActiveRun is a run of session as it starts: its record, its turn (a start without input has
// a turn without members), and its contexts: the lifecycle (which tells its cancellation's
// source, even after the manager is gone: a consumer keeps its context), the agent's within it,
// and the relay's, ended by the manager's abort.
std::shared_ptr<internal::activeRun> newActiveRun(const base::Context& ctx,
                                                  const std::shared_ptr<std::mutex>& mu,
                                                  const base::Clock& clock, const base::Context& abortCtx,
                                                  std::shared_ptr<sessions::Session> session,
                                                  const TurnPtr& turn, const std::string& id) {
  auto a = std::make_shared<internal::activeRun>(mu);
  a->run = sessions::Run{.RunID = id,
                         .SessionID = session->SessionID,
                         .StartTime = clock.Now(),
                         .EndTime = {},
                         .Status = std::string(RunStatusRunning)};
  a->session = std::move(session);
  a->turn = turn ? turn : std::make_shared<const Turn>();
  std::weak_ptr<internal::activeRun> weak = a;
  auto [lifecycle, cancelLifecycle] = base::WithCancel(ctx);
  a->lifecycleCtx = runapi::WithRunCancelSourceLookup(lifecycle, [mu, weak]() -> std::string {
    auto run = weak.lock();
    if (!run) return "";
    std::lock_guard g(*mu);
    return run->cancelSource;
  });
  a->cancelLifecycle = cancelLifecycle;
  std::tie(a->agentCtx, a->cancelAgent) = base::WithCancel(a->lifecycleCtx);
  std::tie(a->relayAbortCtx, a->closeRelayAbort) = base::WithCancel(abortCtx);
  std::tie(a->relayStopCtx, a->stopRelay) = base::WithCancel(a->relayAbortCtx);
  return a;
}

// attachRunRecords gives both of the run's contexts its data-warehouse record (the same
// accumulator: every span the run starts carries it) and its skill slot. The manager's lock is held.
void attachRunRecords(internal::activeRun& a, const std::shared_ptr<runapi::RunDWAccumulator>& accumulator,
                      const RunDWMetadata& metadata) {
  a.lifecycleCtx = dw::WithAccumulatorContext(a.lifecycleCtx, accumulator, metadata);
  a.agentCtx = dw::WithAccumulatorContext(a.agentCtx, accumulator, metadata);
  auto slot = std::make_shared<runapi::skillRunSlot>();
  a.lifecycleCtx = runapi::WithSkillRunSlot(a.lifecycleCtx, slot);
  a.agentCtx = runapi::WithSkillRunSlot(a.agentCtx, slot);
}

// startContextOf is the context the start function runs in: the agent's, with the run's steering
// queue and admission, the relay's stop, what was prepared beside the id's resolution, and the
// run's names for the sandbox and the logs.
base::Context startContextOf(const std::shared_ptr<internal::activeRun>& a, const std::string& sessionID,
                             const std::string& runID, std::shared_ptr<RunPreparation> prepared) {
  base::Context startCtx = a->agentCtx;
  if (a->inputQueue) {
    std::weak_ptr<internal::activeRun> weak = a;
    startCtx = base::WithValue(startCtx, inputQueueKey, a->inputQueue);
    startCtx = base::WithValue(startCtx, steerAdmissionKey,
                               std::function<void(const base::Error&)>([weak](const base::Error& err) {
                                 if (auto run = weak.lock()) run->markSteerAdmissionReady(err);
                               }));
  }
  startCtx = WithRelayStop(startCtx, a->relayStopCtx);
  if (prepared) startCtx = base::WithValue(startCtx, preparationKey, std::move(prepared));
  startCtx = adk::sandbox::runmeta::WithMetadata(
      startCtx, adk::sandbox::runmeta::Metadata{.SessionID = sessionID, .RunID = runID, .RequestID = ""});
  return rer_over::pkg::logs::AppendKVs(
      startCtx, {"session_id", rer_over::pkg::diagnosticlog::truncate(sessionID, 128), "run_id",
                 rer_over::pkg::diagnosticlog::truncate(runID, 128)});
}

}  // namespace

base::Error Manager::resolveRunID(std::unique_lock<std::mutex>& lk, const std::shared_ptr<activeRun>& a,
                                  const RunIDResolver& resolver, const startRequest& req,
                                  std::string& runID) {
  const std::string& sessionID = a->run.SessionID;
  auto resolved =
      resolver(a->lifecycleCtx, sessionID, runID, req.withModel ? req.model : DefaultModelRef(), a->turn);
  if (!resolved) return base::Errorf("resolve authoritative run ID: %w", resolved.error());
  std::string trimmed(base::TrimSpace(*resolved));
  if (trimmed.empty() || trimmed.size() > maxRunIDBytes)
    return base::New("resolve authoritative run ID: invalid run ID");
  lk.lock();
  if (closed_ || runs_[sessionID] != a) {
    if (runs_[sessionID] == nullptr) runs_.erase(sessionID);
    lk.unlock();
    return base::New("run manager closed during run ID resolution");
  }
  a->run.RunID = trimmed;
  runID = trimmed;
  lk.unlock();
  return {};
}

std::shared_ptr<runapi::RunHandle> Manager::launchRelay(const std::shared_ptr<activeRun>& a,
                                                        std::optional<base::Chan<RunEvent>> agentEvents,
                                                        const startRequest& req) {
  auto self = shared_from_this();
  std::shared_ptr<startRequest> asyncStart = req.async ? std::make_shared<startRequest>(req) : nullptr;
  auto handle = std::make_shared<runapi::RunHandle>([self, a](runapi::RunHandle::Consumer consumer,
                                                              runapi::RunHandle::Items items,
                                                              runapi::RunHandle::Done done) {
    self->attach(a, std::move(consumer), std::move(items), std::move(done));
  });
  if (!tasks_.Go([self, a, agentEvents, asyncStart] { self->relay(a, agentEvents, asyncStart); })) {
    // Only a manager being destroyed refuses tasks: the run ends without its agent or consumer.
    {
      std::lock_guard g(a->attachMu);
      a->attachOpen = false;
    }
    a->cancelLifecycle();
    a->cancelAgent();
    a->relayDone.Fire();
    finishRun(a);
  }
  return handle;
}

runapi::RunStartOutcome Manager::start(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                                       const TurnPtr& turn, const startRequest& req,
                                       std::shared_ptr<activeRun>* started) {
  if (!session) return {"", nullptr, base::New("start run: nil session")};
  const std::string sessionID = session->SessionID;
  // The session's persistence cursor is taken before the manager's lock: its holder may be
  // storing the session's records, and the other sessions' runs do not wait for that store.
  auto persistence = sessions::lockSessionPersistence(session.get());
  std::unique_lock lk(*mu_);
  if (auto err = startPreconditionErrorLocked(sessionID)) return {"", nullptr, err};
  auto id = newRunIDLocked(lk, sessionID);
  if (!id) return {"", nullptr, id.error()};

  // 1-3: the run, its contexts and its steering state.
  std::shared_ptr<activeRun> a = newActiveRun(ctx, mu_, clock_, abortCtx_, session, turn, *id);
  // Whether the run takes steering follows the session's run configuration: a start that still
  // waits for it (its readiness) decides once it is ready. No steer reaches the run before its
  // id is resolved: a steer names the resolved id.
  const runapi::RunReadiness ready = runapi::RunReadinessFromContext(ctx);
  auto decideSteering = [&a, &session] {
    if (!runapi::sessionSupportsRunSteer(session.get())) return;
    a->inputQueue = std::make_shared<RunInputQueue>();
    a->steerAdmissionReady = base::Signal();
  };
  if (!ready) decideSteering();

  // 4-6: registered, and the session marks a run in progress.
  runs_[sessionID] = a;
  if (!persistence) {
    runs_.erase(sessionID);
    a->cancelAgent();
    a->cancelLifecycle();
    a->done.Fire();
    return {"", nullptr, persistence.error()};
  }
  session->SetLocalTerminalRun(std::nullopt);
  session->SetRunInProgress(true);
  session->SetCancelFunc(a->cancelLifecycle);
  persistence->unlock();
  // 7: counted until this start returns.
  startWG_.Add();
  struct startDone {
    base::WaitGroup& wg;
    ~startDone() { wg.Done(); }
  } counted{startWG_};
  RunIDResolver resolver = runIDResolver_;
  RunPreparer preparer = resolver ? runPreparer_ : nullptr;
  lk.unlock();

  std::string runID = *id;
  auto fail = [&](std::string returnedID, base::Error err) -> runapi::RunStartOutcome {
    cleanupFailedStart(session, runID, a);
    return {std::move(returnedID), nullptr, std::move(err)};
  };
  if (!a->turn->JSON.empty()) {
    if (auto err = runapi::validateTurnObject(a->turn))
      return fail("", base::Errorf("validate agent input: %w", err));
  }
  // 9: what the start function can do without the run's id begins beside the resolution.
  std::shared_ptr<RunPreparation> prepared = preparer ? preparer(a->agentCtx, sessionID, a->turn) : nullptr;
  if (resolver) {
    if (auto err = resolveRunID(lk, a, resolver, req, runID)) return fail("", err);
  }
  if (ready) {
    if (auto err = ready()) return fail("", err);
    lk.lock();
    decideSteering();
    lk.unlock();
  }
  if (req.registered) {
    if (auto err = req.registered(runID)) return fail(runID, base::Errorf("register run: %w", err));
  }
  // 12 (prepared): the run's data-warehouse record, in both contexts.
  RunDWMetadata metadata = dwMetadataForRun(session.get(), runID, req.withModel, a->turn.get(),
                                            req.withModel ? req.model : DefaultModelRef());
  metadata.TraceID = core::tracing::TraceIDFromContext(a->lifecycleCtx);
  std::shared_ptr<runapi::RunDWAccumulator> accumulator =
      newDWAccumulator_ ? newDWAccumulator_(metadata) : dw::NewRunDWAccumulator(metadata);
  lk.lock();
  claimDeferredInputsLocked(sessionID, *a);
  attachRunRecords(*a, accumulator, metadata);
  lk.unlock();
  a->startCtx = startContextOf(a, sessionID, runID, std::move(prepared));
  std::optional<base::Chan<RunEvent>> agentEvents;
  base::Error startErr;
  if (!req.async) {
    auto got = callStart(a->startCtx, *a, req);
    if (got)
      agentEvents = *got;
    else
      startErr = got.error();
    a->markSteerAdmissionReady(startErr);
  }
  lk.lock();
  if (startErr) {
    lk.unlock();
    return fail(runID, startErr);
  }
  if (closed_) {
    lk.unlock();
    return fail(runID, base::New("run manager closed during run start"));
  }
  // 15: the relay task starts the agent (when asynchronous), then runs the consumer its handle gives.
  wg_.Add();
  lk.unlock();
  auto handle = launchRelay(a, std::move(agentEvents), req);
  if (started) *started = a;
  return {runID, std::move(handle), {}};
}

void Manager::cleanupFailedStart(const std::shared_ptr<sessions::Session>& session, const std::string& runID,
                                 const std::shared_ptr<activeRun>& a) {
  a->cancelLifecycle();
  a->cancelAgent();
  {
    std::lock_guard g(*mu_);
    auto it = runs_.find(a->run.SessionID);
    if (it != runs_.end() && it->second == a && a->run.RunID == runID) {
      if (a->claimedDeferred && !a->claimedDeferred->empty())
        deferredInputs_[a->run.SessionID] = std::move(*a->claimedDeferred);
      a->claimedDeferred.reset();
      if (a->inputQueue) a->inputQueue->seal();
      runs_.erase(it);
    }
  }
  a->done.Fire();
  session->SetRunInProgress(false);
  session->SetCancelFunc(nullptr);
  if (session->CurrentGroupID() == runID) session->SetCurrentGroupID("");
}

runapi::RunStartOutcome Manager::StartWithModelRegistration(const base::Context& ctx,
                                                               std::shared_ptr<sessions::Session> session,
                                                               const TurnPtr& turn, const ModelRef& model,
                                                               const runapi::RunRegistration& registered) {
  return start(ctx, std::move(session), turn,
               startRequest{.withModel = true, .model = model, .registered = registered, .async = false});
}

runapi::RunStartOutcome Manager::StartWithModelRegistrationAsync(const base::Context& ctx,
                                                                    std::shared_ptr<sessions::Session> session,
                                                                    const TurnPtr& turn,
                                                                    const ModelRef& model,
                                                                    const runapi::RunRegistration& registered) {
  return start(ctx, std::move(session), turn,
               startRequest{.withModel = true, .model = model, .registered = registered, .async = true});
}

Manager::DetachedStart Manager::startDetached(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                                              const TurnPtr& turn, const startRequest& req) {
  std::shared_ptr<activeRun> a;
  auto started = start(ctx, std::move(session), turn, req, &a);
  if (started.Err) return {started.RunID, std::nullopt, started.Err};
  // The handle is detached: its consumer copies the run's events to a queue of their own. A reader
  // of that queue that stopped reading must not hold the run for ever: the copy gives up once the
  // relay is aborted or the manager closes, and the run is finished all the same.
  base::Chan<RunEvent> detached(runEventQueueSize);
  started.Handle->Attach(
      [a, detached](const base::Context&, runapi::RunEventSource& events) -> base::Error {
        while (auto ev = events.Next()) {
          if (detached.Send(a->relayAbortCtx, std::move(*ev))) break;
        }
        return {};
      },
      [detached](const base::Error&) { detached.Close(); });
  return {started.RunID, detached, {}};
}

Manager::DetachedStart Manager::Start(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                                      const TurnPtr& turn) {
  return StartWithRegistration(ctx, std::move(session), turn, nullptr);
}

Manager::DetachedStart Manager::StartWithRegistration(const base::Context& ctx,
                                                      std::shared_ptr<sessions::Session> session,
                                                      const TurnPtr& turn,
                                                      const runapi::RunRegistration& registered) {
  return startDetached(ctx, std::move(session), turn, startRequest{.registered = registered});
}

Manager::DetachedStart Manager::StartWithModel(const base::Context& ctx, std::shared_ptr<sessions::Session> session,
                                               const ModelRef& model, const TurnPtr& turn) {
  return startDetached(ctx, std::move(session), turn, startRequest{.withModel = true, .model = model});
}

// ---- relay

std::string Manager::cancelSourceOf(const activeRun& a) const {
  std::lock_guard g(*mu_);
  return a.cancelSource;
}

void Manager::observeTerminalEvent(activeRun& a, const RunEvent& ev) {
  terminalOwner cause = terminalOwner::none;
  if (ev.Error) {
    cause = terminalOwner::failure;
  } else if (ev.Event && ev.Event->Type == "force.stop") {
    cause = terminalOwner::forceStop;
  } else if (ev.Event && ev.Event->Type == "run.end") {
    std::string runID;
    {
      std::lock_guard g(*mu_);
      runID = a.run.RunID;
    }
    if (runEndID(*ev.Event) == runID) cause = terminalOwner::runEnd;
  }
  if (cause == terminalOwner::none) return;
  std::lock_guard g(*mu_);
  auto it = runs_.find(a.run.SessionID);
  if (it == runs_.end() || it->second->run.RunID != a.run.RunID || a.run.Status != RunStatusRunning ||
      a.owner != terminalOwner::none)
    return;
  a.owner = cause;
  if (cause == terminalOwner::failure) a.failureErr = base::Join(a.failureErr, ev.Error);
}

// interruptedStop is the engine's own end of an interrupted run: reason "interrupted", by whoever
// cancelled it.
RunEvent Manager::interruptedStop(const activeRun& a) const {
  RunEvent stop;
  std::string runID, source;
  {
    std::lock_guard g(*mu_);
    runID = a.run.RunID;
    source = a.cancelSource;
  }
  std::string groupID = a.session->CurrentGroupID();
  if (groupID.empty()) groupID = runID;
  stop.Event = runapi::RunUIEvent("force.stop",
                                  base::Sprintf(R"({"id":%s,"group_id":%s,"reason":"interrupted"})",
                                                base::json::Quote(runID), base::json::Quote(groupID)),
                                  base::UnixMilli(clock_.Now()));
  stop.CancellationSource = std::move(source);
  return stop;
}

// relaySource is the run's events as its consumer reads them, on the relay's task: each Next
// receives from the agent's queue itself. Receiving stops when the queue closes, when the relay is
// aborted, after an error item, or once the grace after the agent's context ended is over (then
// the engine's own force.stop is the last item); the consumer's stop ends it too.
class Manager::relaySource final : public runapi::RunEventSource {
 public:
  relaySource(Manager& m, std::shared_ptr<activeRun> a, std::optional<base::Chan<RunEvent>> in,
              std::optional<RunEvent> first)
      : m_(m), a_(std::move(a)), in_(std::move(in)), pending_(std::move(first)) {
    std::tie(recvCtx_, stopRecv_) = base::WithCancel(a_->relayAbortCtx);
    grace_->stopRecv = stopRecv_;
    if (!in_) return;
    watch_ = base::AfterFunc(a_->agentCtx, [clock = &m_.clock_, limit = m_.grace_, grace = grace_] {
      std::lock_guard g(grace->mu);
      if (grace->exited) return;
      grace->timer = clock->AfterFunc(limit, [grace] {
        grace->fired.store(true);
        grace->stopRecv();
      });
    });
  }
  ~relaySource() override { end(); }

  std::optional<RunEvent> Next() override {
    bool waiting = false;
    return next(true, waiting);
  }

  // TryNext is Next without the wait: nothing, with waiting set, while the agent's queue is empty
  // and open and nothing has stopped the receiving; WhenReady then calls fn once that changes.
  std::optional<RunEvent> TryNext(bool& waiting) { return next(false, waiting); }
  // WhenReady and StopWatching may be called from two tasks at once (the one arming the wake-up
  // as it leaves, the one it woke), and nothing is armed once StopWatching has run.
  void WhenReady(const std::function<void()>& fn) {
    std::lock_guard g(watchMu_);
    if (watchStopped_) return;
    if (in_) in_->WhenReady(fn);
    readyWatch_ = base::AfterFunc(recvCtx_, fn);
  }
  void StopWatching() {
    std::lock_guard g(watchMu_);
    watchStopped_ = true;
    if (in_) in_->WhenReady(nullptr);
    readyWatch_.Cancel();
  }
  void Close() { end(); }

  std::optional<RunEvent> next(bool wait, bool& waiting) {
    waiting = false;
    if (ended_) return std::nullopt;
    if (pending_) {
      RunEvent ev = std::move(*pending_);
      pending_.reset();
      if (!in_) endAfterNext_ = true;
      return ev;
    }
    // An aborted relay receives nothing more, not even what the agent's queue still holds.
    if (!in_ || endAfterNext_ || a_->relayAbortCtx.Err()) {
      end();
      return std::nullopt;
    }
    base::Result<RunEvent> got = std::unexpected(base::Error());
    if (wait) {
      got = in_->Recv(recvCtx_);
    } else if (auto ready = in_->TryRecv()) {
      got = std::move(*ready);
    } else if (in_->Closed() && !(ready = in_->TryRecv())) {
      got = std::unexpected(base::ErrChanClosed);
    } else if (ready) {
      got = std::move(*ready);  // sent just before the close
    } else if (recvCtx_.Err()) {
      got = std::unexpected(recvCtx_.Err());
    } else {
      waiting = true;
      return std::nullopt;
    }
    if (!got) {
      const bool closed = base::Is(got.error(), base::ErrChanClosed);
      if (!closed && !a_->relayAbortCtx.Err() && grace_->fired.load()) {
        endAfterNext_ = true;
        return m_.interruptedStop(*a_);
      }
      if (!closed && !a_->relayAbortCtx.Err() && consumerStop_.Err()) stoppedByConsumer_ = true;
      end();
      return std::nullopt;
    }
    RunEvent ev = std::move(*got);
    if (ev.Event && ev.Event->Type == "force.stop" && ev.CancellationSource.empty())
      ev.CancellationSource = m_.cancelSourceOf(*a_);
    m_.observeTerminalEvent(*a_, ev);
    if (ev.Error) {
      errored_ = true;
      endAfterNext_ = true;
    }
    return ev;
  }

  void StopWaitingOn(const base::Context& stop) override {
    consumerStop_ = stop;
    stopWatch_ = base::AfterFunc(stop, stopRecv_);
  }

  // end stops receiving (once): the grace timer goes, the agent is cancelled and the relay is
  // marked done.
  void end() {
    if (ended_) return;
    ended_ = true;
    watch_.Cancel();
    stopWatch_.Cancel();
    StopWatching();
    {
      std::lock_guard g(grace_->mu);
      grace_->exited = true;
      (void)grace_->timer.Stop();
    }
    stopRecv_();
    a_->relayErrored.store(errored_);
    a_->cancelAgent();
    a_->relayDone.Fire();
    a_->stopRelay();
  }
  // ranToEnd: the run's own events came to their end (not the consumer's stop, nor a consumer
  // that left before).
  bool ranToEnd() const { return ended_ && !stoppedByConsumer_; }

 private:
  Manager& m_;
  std::shared_ptr<activeRun> a_;
  std::optional<base::Chan<RunEvent>> in_;  // none: the agent was never started
  std::optional<RunEvent> pending_;
  std::shared_ptr<graceState> grace_ = std::make_shared<graceState>();
  base::Context recvCtx_;
  base::CancelFunc stopRecv_;
  base::Subscription watch_;
  base::Context consumerStop_;
  base::Subscription stopWatch_;
  std::mutex watchMu_;
  bool watchStopped_ = false;
  base::Subscription readyWatch_;  // TryNext's wake-up on the end of the receiving
  bool endAfterNext_ = false;
  bool errored_ = false;
  bool stoppedByConsumer_ = false;
  bool ended_ = false;
};

void Manager::attach(const std::shared_ptr<activeRun>& a, runapi::RunHandle::Consumer consumer,
                     runapi::RunHandle::Items items, runapi::RunHandle::Done done) {
  // A dropped handle finishes its run before the drop returns, as the run's end would.
  const bool dropped = !consumer && !items;
  struct waitFinished {
    bool wait;
    const base::Signal& done;
    ~waitFinished() {
      if (wait) done.Wait();
    }
  } finished{dropped, a->done};
  bool given = false;
  {
    std::lock_guard g(a->attachMu);
    if (a->attachOpen && !a->attachGiven) {
      a->attachGiven = true;
      a->consumer = std::move(consumer);
      a->items = std::move(items);
      a->consumerDone = std::move(done);
      given = true;
    }
  }
  if (given) {
    a->attached.Fire();
  } else if (done) {
    done(base::New("consume run: the run ended before its consumer came"));
  }
}

// itemRelay hands a run's items to a consumer that takes them as they come: a task of the
// manager's takes what the agent's queue holds, hands it on in order, and returns its thread once
// the queue is empty, arming the queue (and the end of the receiving) to start the next task.
// At most one task drains at a time: the next is started only by the wake-up armed by the last.
class Manager::itemRelay : public std::enable_shared_from_this<itemRelay> {
 public:
  itemRelay(std::shared_ptr<Manager> m, std::shared_ptr<activeRun> a, runapi::RunHandle::Items items,
            runapi::RunHandle::Done done, std::shared_ptr<relaySource> source)
      : m_(std::move(m)), a_(std::move(a)), items_(std::move(items)), done_(std::move(done)),
        source_(std::move(source)) {}

  void Drain() {
    if (finished_.load()) return;
    base::Error failed;
    try {
      if (!begun_) {
        begun_ = true;
        items_->Begin(a_->lifecycleCtx);
      }
      for (;;) {
        bool waiting = false;
        auto item = source_->TryNext(waiting);
        if (waiting) {
          // Once woken_ is clear the wake-up may start the next task (at once, here, when an item
          // came meanwhile), which may finish the relay: this task touches only the source it
          // holds, and that only to arm the wake-up.
          auto self = shared_from_this();
          std::shared_ptr<relaySource> src = source_;
          woken_.store(false);
          src->WhenReady([self] { self->wake(); });
          return;
        }
        if (!item) break;
        items_->Item(std::move(*item));
      }
    } catch (const std::exception& e) {
      failed = base::Errorf("run consumer: %s", e.what());
    } catch (...) {
      failed = base::New("run consumer: unknown exception");
    }
    finish(failed);
  }

 private:
  // wake starts the next draining task, once per arming; the manager refusing tasks (it is being
  // destroyed) ends the relay on the waking thread.
  void wake() {
    if (woken_.exchange(true)) return;
    auto self = shared_from_this();
    if (m_->tasks_.Go([self] { self->Drain(); })) return;
    self->finish(base::New("run consumer: the run's tasks have ended"));
  }

  void finish(const base::Error& failed) {
    if (finished_.exchange(true)) return;
    source_->StopWatching();
    base::Error err;
    try {
      err = items_->End(failed);
    } catch (const std::exception& e) {
      err = base::Errorf("run consumer: %s", e.what());
    } catch (...) {
      err = base::New("run consumer: unknown exception");
    }
    if (failed && !err) err = failed;
    const bool ranToEnd = source_->ranToEnd();
    source_->Close();  // ends the receiving, as the reading relay's source does when it goes
    m_->endRelay(a_, ranToEnd, done_, err);
  }

  const std::shared_ptr<Manager> m_;
  const std::shared_ptr<activeRun> a_;
  const runapi::RunHandle::Items items_;
  const runapi::RunHandle::Done done_;
  const std::shared_ptr<relaySource> source_;
  bool begun_ = false;
  std::atomic<bool> woken_{true};  // a task drains, or is on its way; cleared as one arms the wake-up
  std::atomic<bool> finished_{false};
};

void Manager::relay(const std::shared_ptr<activeRun>& a, std::optional<base::Chan<RunEvent>> agentEvents,
                    std::shared_ptr<startRequest> asyncStart) {
  std::optional<RunEvent> first;
  // 1: the asynchronous start calls the agent from here.
  if (asyncStart) {
    if (a->relayAbortCtx.Err() || a->agentCtx.Err()) {
      // Interrupted before its agent started: the agent is never called, and the run still ends
      // with a force.stop, so that its stored turn says it was interrupted rather than that its
      // end went missing.
      if (!a->relayAbortCtx.Err()) first = interruptedStop(*a);
      agentEvents.reset();
    } else {
      auto got = callStart(a->startCtx, *a, *asyncStart);
      a->markSteerAdmissionReady(got ? base::Error{} : got.error());
      if (got) {
        agentEvents = *got;
      } else {
        base::Chan<RunEvent> failed(1);
        RunEvent ev;
        ev.Error = got.error();
        (void)failed.TrySend(std::move(ev));
        failed.Close();
        agentEvents = failed;
      }
    }
  }
  // 2: the consumer its handle gives (none when the handle was dropped); the run waits for its
  // handle however it ends, so that its consumer still gets to its end.
  a->attached.Wait();
  runapi::RunHandle::Consumer consumer;
  runapi::RunHandle::Items items;
  runapi::RunHandle::Done done;
  {
    std::lock_guard g(a->attachMu);
    a->attachOpen = false;
    consumer = std::move(a->consumer);
    items = std::move(a->items);
    done = std::move(a->consumerDone);
  }
  if (items) {
    // 3: the items go to the consumer as they come, each on a task, the first ones on this one.
    auto r = std::make_shared<itemRelay>(shared_from_this(), a, std::move(items), std::move(done),
                                         std::make_shared<relaySource>(*this, a, agentEvents, std::move(first)));
    r->Drain();
    return;
  }
  // 3: the consumer reads on this task.
  base::Error err;
  bool ranToEnd = false;
  {
    relaySource source(*this, a, agentEvents, std::move(first));
    if (consumer) {
      try {
        err = consumer(a->lifecycleCtx, source);
      } catch (const std::exception& e) {
        err = base::Errorf("run consumer: %s", e.what());
      } catch (...) {
        err = base::New("run consumer: unknown exception");
      }
    }
    ranToEnd = source.ranToEnd();
  }
  endRelay(a, ranToEnd, done, err);
}

void Manager::endRelay(const std::shared_ptr<activeRun>& a, bool ranToEnd, const runapi::RunHandle::Done& done,
                       const base::Error& err) {
  // A run its consumer left before its end, or that had none, ends as interrupted.
  if (!ranToEnd) {
    a->cancelLifecycle();
    a->closeRelayAbort();
  }
  finishRun(a);
  if (done) done(err);
  // A turn's work allocates in proportion to its history (the messages, the request body) on
  // whichever threads served it, and the allocator keeps what they freed in each thread's arena
  // for the next use there: given back once the last live run has ended, a long session does not
  // hold the largest turn of every arena. Not after every run: a trim walks every arena and
  // interrupts every core that runs a thread of the server (to drop the page mappings it gave
  // back), so a burst of runs ending one after the other spent more time trimming than running;
  // while runs are live, what the arenas hold free is what the next turns use.
  bool last = false;
  {
    std::lock_guard g(*mu_);
    last = runs_.empty();
  }
  if (last) base::ReleaseFreeMemory();
}

// ---- finishing

std::string Manager::resolveTerminalStatus(const activeRun& a, bool relayErrored, const base::Error& lifecycleErr) {
  auto it = runs_.find(a.run.SessionID);
  if (it == runs_.end() || it->second.get() != &a) return std::string(RunStatusError);
  switch (a.owner) {
    case terminalOwner::runEnd:
      return std::string(RunStatusCompleted);
    case terminalOwner::forceStop:
      return std::string(RunStatusInterrupted);
    case terminalOwner::failure:
      return std::string(RunStatusError);
    case terminalOwner::none:
      break;
  }
  if (a.failureErr || relayErrored) return std::string(RunStatusError);
  if (lifecycleErr) return std::string(RunStatusInterrupted);
  return std::string(RunStatusCompleted);
}

void Manager::finishRun(const std::shared_ptr<activeRun>& a) {
  std::call_once(a->finishOnce, [&] {
    if (!a->relayDone.Fired()) {
      a->cancelLifecycle();
      a->closeRelayAbort();
      a->relayDone.Wait();
    }
    sessions::Run final;
    {
      std::lock_guard g(*mu_);
      const std::string status = resolveTerminalStatus(*a, a->relayErrored.load(), a->lifecycleCtx.Err());
      if (a->inputQueue) a->inputQueue->seal();
      // finalizeRunIfMatch
      auto it = runs_.find(a->run.SessionID);
      if (it != runs_.end() && it->second == a && a->run.Status == RunStatusRunning) {
        a->run.Status = status;
        a->run.EndTime = clock_.Now();
      }
      final = a->run;
    }
    a->session->SetLocalTerminalRun(final);
    a->session->SetRunInProgress(false);
    a->session->SetCancelFunc(nullptr);
    a->session->SetCurrentGroupID("");
    RemoveRunIfMatch(final.SessionID, final.RunID);
    a->cancelAgent();
    a->cancelLifecycle();
    // The relay has ended: its abort signal lets go of the manager's, which would otherwise hold
    // it (and the relay's stop signal under it) for as long as the manager lives, one per run.
    if (a->closeRelayAbort) a->closeRelayAbort();
    a->done.Fire();
    wg_.Done();
  });
}

// ---- queries and removal

base::Result<sessions::Run> Manager::GetRun(const std::string& sessionID) const {
  std::lock_guard g(*mu_);
  auto it = runs_.find(sessionID);
  if (it == runs_.end()) return std::unexpected(base::Errorf("no run for session %s", sessionID));
  return it->second->run;
}

base::Result<std::shared_ptr<runapi::ActiveRun>> Manager::resolveActiveRun(const std::string& sessionID,
                                                                              const std::string& runID) {
  std::lock_guard g(*mu_);
  auto it = runs_.find(sessionID);
  if (it == runs_.end() || it->second->run.Status != RunStatusRunning)
    return std::unexpected(runapi::ErrRunNotActive);
  if (!runID.empty() && it->second->run.RunID != runID) return std::unexpected(runapi::ErrRunIDMismatch);
  return std::static_pointer_cast<runapi::ActiveRun>(it->second);
}

void Manager::RemoveRun(const std::string& sessionID) {
  std::lock_guard g(*mu_);
  runs_.erase(sessionID);
}

void Manager::RemoveRunIfMatch(const std::string& sessionID, const std::string& runID) {
  std::lock_guard g(*mu_);
  auto it = runs_.find(sessionID);
  if (it != runs_.end() && it->second->run.RunID == runID) runs_.erase(it);
}

}  // namespace quillo::core::runs
