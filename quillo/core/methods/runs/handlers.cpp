// run/start: validate the request, prepare the session and the model, start the run through the
// run engine, answer with the run id, then "stream.start", the user-input echo and the run's
// forwarding on the run path.
#include "quillo/core/methods/runs/handlers.h"

#include <optional>
#include <random>

#include "base/fmt.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "base/sync.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/builtin_skills.h"
#include "quillo/core/sessions/run_config.h"
#include "quillo/core/store/store.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::runs {

namespace {

namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;
namespace idlog = quillo::internal::diagnosticlog;
using adk::extagent::common::DecodeTurn;
using dispatch::logOperationFailure;
using dispatch::Request;
using dispatch::Responder;
using protocol::ModelRef;

std::string cutRunID(std::string_view s) { return std::string(s.substr(0, 128)); }

int64_t nowMillis() { return base::UnixMilli(base::RealClock().Now()); }

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct runStartParams {
  std::string SessionID;
  bool Compact = false;
  std::string AgentInput;  // raw JSON; empty when absent
  ModelRef Model;
  std::string TraceID;
  static constexpr std::string_view kRecordName = "runStartParams";
  static constexpr std::string_view kRecordPackage = "runs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("compact", s.Compact);
    v("agent_input", s.AgentInput, base::record::Raw);
    v("model", s.Model);
    v("trace_id", s.TraceID);
  }
};

// runStartResult is the answer of a started run.
protocol::RunStartResult runStartResult(const std::string& runID, const ModelRef& model,
                                        const std::string& sessionID) {
  return protocol::RunStartResult{runID, runID, protocol::RunStartModel{model.Provider, model.ModelName},
                                  sessionID};
}

// sessionPreparation is the run's preparation of its session: the store's detail (read when none
// is kept fresh, as for a new session's first run) made the session's run configuration. The read
// is begun beside the rest of the start; the preparation is taken once, where the start first
// needs it: before a deprecated group is hidden, when the model was refused, or else by the engine
// once the run's id is resolved, so that a read and the credits run go out together and the
// detail still decides before anything of the run is stored or sent to the model.
class sessionPreparation {
 public:
  // taken says how the preparation ended: an error and the stage it failed at.
  struct taken {
    base::Error err;
    std::string_view stage;
  };
  using Apply = std::function<taken(const store::RunPreparation&)>;

  sessionPreparation(const Services& svc, const std::shared_ptr<store::ConversationStore>& st,
                     const base::Context& ctx, const std::string& sessionID, Apply apply)
      : apply_(std::move(apply)) {
    if (st) reading_.emplace(svc.Go, [st, ctx, sessionID] { return st->PrepareSessionForRun(ctx, sessionID); });
  }

  const taken& Take() {
    std::lock_guard g(mu_);
    if (done_) return *done_;
    if (!reading_) {
      done_ = taken{base::New("conversation store unavailable"), "prepare_session"};
      return *done_;
    }
    auto prep = reading_->Join();
    done_ = prep ? apply_(*prep) : taken{prep.error(), "prepare_session"};
    return *done_;
  }
 private:
  std::mutex mu_;
  std::optional<base::BesideTask<base::Result<store::RunPreparation>>> reading_;
  Apply apply_;
  std::optional<taken> done_;
};

// failPreparation answers a start whose session could not be prepared.
void failPreparation(const base::Context& ctx, Responder& rsp, const std::string& id, const std::string& sessionID,
                     const sessionPreparation::taken& t) {
  logOperationFailure(ctx, "run.start", t.stage, id, sessionID, "", t.err);
  if (base::Is(t.err, store::ErrSessionNotFound))
    rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
  else
    rsp.Fail(t.err);
}

constexpr std::string_view runStartOp = "run.start";

// startSession is the session a start runs in, with what the start reads of it.
struct startSession {
  std::shared_ptr<core::sessions::Session> session;
  std::string traceID, clientType, agent, language, sessionType;
};

// loadStartSession finds the start's session; none when it was refused, which rsp was told.
std::optional<startSession> loadStartSession(const Services& svc, const base::Context& ctx,
                                             const std::string& id, const std::string& sessionID,
                                             Responder& rsp) {
  auto got = svc.Sessions->Get(sessionID);
  if (!got) {
    logOperationFailure(ctx, runStartOp, "load_session", id, sessionID, "", got.error());
    if (base::Is(got.error(), store::ErrSessionNotFound))
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    else
      rsp.FailCode(errs::CodeInternalError);
    return std::nullopt;
  }
  startSession s{.session = *got};
  s.traceID = s.session->TraceID();
  std::shared_lock g(s.session->mu);
  s.clientType = s.session->ClientType;
  s.agent = s.session->Agent;
  s.language = s.session->Language;
  s.sessionType = s.session->SessionType;
  return s;
}

// checkedStart is the start's turn, decoded once and checked, and the group it retires.
struct checkedStart {
  TurnPtr turn;
  std::string deprecatedGroup;
};

// checkStartTurn decodes and checks the turn; none when it was refused, which rsp was told.
std::optional<checkedStart> checkStartTurn(const base::Context& ctx, const std::string& id,
                                           const std::string& sessionID, runStartParams& params,
                                           Responder& rsp) {
  auto refuse = [&](std::string_view stage, const base::Error& err) {
    logOperationFailure(ctx, runStartOp, stage, id, sessionID, "", err);
    rsp.FailInvalidParams(err);
    return std::nullopt;
  };
  if (auto err = runapi::validateRequiredJSONObject(params.AgentInput)) return refuse("validate_input", err);
  // The one decoding of the turn: everything below reads the record.
  auto decoded = DecodeTurn(params.AgentInput);
  if (!decoded) return refuse("validate_input", decoded.error());
  TurnPtr turn = *decoded;
  params.Compact = params.Compact || turn->Input.Compact;
  if (params.Compact) turn = compactionTurn(turn);
  if (auto err = protocol::CheckEditedCanvasFiles(turn->Input, turn->Mismatches))
    return refuse("validate_edited_canvas", err);
  if (auto expert = runapi::expertIDOf(*turn); !expert) return refuse("parse_expert_id", expert.error());
  auto deprecated = deprecatedGroupIDOf(*turn);
  if (!deprecated) return refuse("parse_deprecated_group_id", deprecated.error());
  if (!deprecated->empty() && !runapi::isPositiveDecimalInt64(*deprecated))
    return refuse("validate_deprecated_group_id",
                  base::Errorf("invalid deprecated_group_id %q", *deprecated));
  return checkedStart{.turn = std::move(turn), .deprecatedGroup = std::move(*deprecated)};
}

// startStoreOf is the request's store: the lease's, else the registry's current one.
std::shared_ptr<store::ConversationStore> startStoreOf(const Services& svc, const dispatch::Lease& lease) {
  if (lease.Binding() && lease.Binding()->Store) return lease.Binding()->Store;
  return svc.CurrentStore();
}

// beginPreparation begins the session's preparation for the run: the run's configuration comes
// from the stored session as prepared for this run.
std::shared_ptr<sessionPreparation> beginPreparation(const Services& svc, const dispatch::Lease& lease,
                                                     const base::Context& ctx, const startSession& s,
                                                     const std::string& sessionID) {
  return std::make_shared<sessionPreparation>(
      svc, startStoreOf(svc, lease), ctx, sessionID,
      [&svc, session = s.session, sessionID, binding = lease.Binding()](const store::RunPreparation& prep) {
        base::KeptScope kept;  // the run configuration made here is kept with the session
        session->SetPersistedUpdatedAt(base::FromUnixMilli(prep.Session.UpdatedAt));
        session->SetMembership(prep.Session.Membership);
        auto cfg = core::sessions::sessionRunConfigFromStore(&prep);
        if (!cfg) return sessionPreparation::taken{cfg.error(), "build_run_config"};
        auto withSkills = core::sessions::appendBuiltinSkillsForSession(session.get(), std::move(*cfg));
        if (svc.ApplyMemoryBasePath) withSkills = svc.ApplyMemoryBasePath(binding, std::move(withSkills));
        if (auto err = svc.Sessions->ApplyRunConfig(sessionID, std::move(withSkills)))
          return sessionPreparation::taken{err, "apply_run_config"};
        return sessionPreparation::taken{};
      });
}

// resolveStartModel resolves the model the start names, beside the preparation already begun; none
// when either refused it, which rsp was told (the preparation's failure first).
std::optional<ModelRef> resolveStartModel(const Services& svc, const base::Context& ctx,
                                          const std::string& id, const std::string& sessionID, ModelRef model,
                                          sessionPreparation& prepared, Responder& rsp) {
  const RunModelResolver resolve = svc.ResolveModel ? svc.ResolveModel() : RunModelResolver{};
  if (!resolve) {
    // An installed resolver takes a built-in model's image flag from the server's list.
    if (model.Provider == "quillo") model.SupportMultimodal = false;
    return model;
  }
  base::BesideTask<base::Result<ModelRef>> resolving(svc.Go,
                                                     [resolve, ctx, model] { return resolve(ctx, model); });
  auto got = resolving.Join();
  if (got) return *got;
  if (const auto& t = prepared.Take(); t.err) {
    failPreparation(ctx, rsp, id, sessionID, t);
    return std::nullopt;
  }
  logOperationFailure(ctx, runStartOp, "validate_model", id, sessionID, "", got.error());
  rsp.FailInvalidParams(got.error());
  return std::nullopt;
}

// hideDeprecatedGroup hides the group the turn retires, in a session the detail has confirmed;
// false when the start was refused, which rsp was told.
bool hideDeprecatedGroup(const Services& svc, const dispatch::Lease& lease, const base::Context& ctx,
                         const std::string& id, const std::string& sessionID, const std::string& group,
                         sessionPreparation& prepared, Responder& rsp) {
  if (group.empty()) return true;
  if (const auto& t = prepared.Take(); t.err) {
    failPreparation(ctx, rsp, id, sessionID, t);
    return false;
  }
  auto st = startStoreOf(svc, lease);
  if (!st) {
    logs::WithFields({"session_id", cutRunID(sessionID), "deprecated_group_id", group})
        ->Warn("run.start: conversation store unavailable; deprecated group not hidden");
  } else if (auto* tomb = st->Tombstoner()) {
    if (auto err = tomb->TombstoneGroup(ctx, sessionID, group)) {
      logOperationFailure(ctx, runStartOp, "tombstone_group", id, sessionID, "", err);
      rsp.Fail(err);
      return false;
    }
  } else {
    logs::WithFields({"session_id", cutRunID(sessionID), "deprecated_group_id", group})
        ->Warn("run.start: store does not support group tombstone; deprecated group not hidden");
  }
  return true;
}

// withSteering attaches the handlers of an agent that steers. Whether the run takes steering
// follows its configuration, which the engine may apply only once the run's id is resolved: the
// handlers are called only when the engine gave the run its steering queue.
base::Context withSteering(base::Context ctx, const std::shared_ptr<RunPath>& path, const std::string& agent,
                           const std::string& sessionID, const base::Context& runCtx) {
  if (agent != "quilloperch") return ctx;
  std::weak_ptr<RunPath> weak = path;
  runapi::SteerConsumedHandler consumed =
      [weak, sessionID, runCtx](const std::string& rid, const runapi::queuedRunInput& in) -> base::Error {
    auto pl = weak.lock();
    if (!pl) return base::New("run pipeline is gone");
    return pl->SteerConsumed(runCtx, sessionID, rid, in.steerID);
  };
  runapi::SteerFailedHandler failed =
      [weak, sessionID, runCtx](const std::string& rid, const runapi::queuedRunInput& in) -> base::Error {
    auto pl = weak.lock();
    if (!pl) return base::New("run pipeline is gone");
    return pl->SteerFailed(runCtx, sessionID, rid, in.steerID);
  };
  return runapi::WithSteerHandlers(ctx, std::move(consumed), std::move(failed));
}

// startReplacing starts the run; a run of the session still running is interrupted (within the
// replace wait) and the start tried once more, unless the start compacts.
runapi::RunStartOutcome startReplacing(const Services& svc, const base::Context& ctx, const std::string& id,
                                       const std::string& sessionID, bool compact,
                                       const std::function<runapi::RunStartOutcome()>& startOnce,
                                       const std::shared_ptr<runapi::RunEngine>& starter) {
  runapi::RunStartOutcome started = startOnce();
  if (!started.Err || !base::Is(started.Err, runapi::ErrRunAlreadyRunning) || compact || !starter)
    return started;
  const base::Duration limit = svc.ReplaceWait ? svc.ReplaceWait() : std::chrono::seconds(15);
  auto [ictx, cancel] = base::WithTimeout(ctx, limit, svc.Clock ? *svc.Clock : base::RealClock());
  base::Error ierr = starter->InterruptAndWait(ictx, sessionID);
  cancel();
  if (ierr) {
    logOperationFailure(ctx, runStartOp, "interrupt_running_run", id, sessionID, "", ierr);
    return started;
  }
  return startOnce();
}

// refuseStart answers a start the engine refused or that gave no handle, after retiring the group
// a run id was resolved for.
void refuseStart(const Services& svc, const base::Context& ctx, const std::string& id,
                 const std::string& sessionID, RunPath& path, const startSession& s,
                 const runapi::RunStartOutcome& started, Responder& rsp) {
  base::Error err = started.Err ? started.Err : base::New("start run: no run handle");
  if (!started.RunID.empty()) {
    if (auto aerr = path.AbortGroup(base::WithoutCancel(ctx), sessionID, started.RunID))
      logOperationFailure(ctx, runStartOp, "abort_run_group", id, sessionID, started.RunID, aerr);
  }
  logOperationFailure(ctx, runStartOp, "start_run", id, sessionID, started.RunID, err);
  if (svc.ReportStartFailure) svc.ReportStartFailure(ctx, s.session.get(), err);
  if (base::Is(err, runapi::ErrRunAlreadyRunning))
    rsp.FailBusiness(errs::CodeInvalidRequest, "SessionIsRunning");
  else
    rsp.Fail(err);
}

// inputEcho is the user's input as the run's first event, or why it could not be made.
struct inputEcho {
  std::optional<std::string> wire;
  base::Error err;
};

// seedInputEcho makes the echo of the user's input and shows it to live subscribers before the
// answer.
inputEcho seedInputEcho(RunPath& path, const std::string& id, const std::string& sessionID,
                        const std::string& runID, const startSession& s, const TurnPtr::element_type& turn,
                        int64_t inputTime) {
  inputEcho echo;
  auto payload = core::sessions::newSmartDeskUserInput(turn.JSON, requestIDText(id), s.clientType, s.agent);
  auto w = payload ? core::sessions::wireUserInputEvent(runID, *payload)
                   : base::Result<std::string>(std::unexpected(payload.error()));
  if (!w) {
    echo.err = w.error();
    logs::WithFields({"session_id", cutRunID(sessionID), "run_id", cutRunID(runID)})
        ->WithError(echo.err)
        ->Warn("seed subscription user input failed");
    return echo;
  }
  echo.wire = *w;
  auto stored = core::sessions::normalizeRunEvent(runID, RunUIEvent("user.input", *echo.wire, 0));
  if (stored) {
    path.PublishLocal(sessionID, runID, "user.input", stored->Body, inputTime);
  } else {
    logs::WithFields({"session_id", cutRunID(sessionID), "run_id", cutRunID(runID)})
        ->WithError(stored.error())
        ->Warn("seed subscription user input failed");
  }
  return echo;
}

void startRun(const Services& svc, const base::Context& reqCtx, const Request& request, runStartParams params,
              dispatch::Lease lease, Responder rsp) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& id = request.ID;
  const std::string sessionID = params.SessionID;

  std::optional<startSession> s = loadStartSession(svc, reqCtx, id, sessionID, rsp);
  if (!s) return;
  const std::shared_ptr<core::sessions::Session>& session = s->session;
  base::Context ctx = tracing::WithTraceID(reqCtx, s->traceID);
  ctx = tracing::WithTraceID(ctx, params.TraceID);
  if (tracing::Enabled()) ctx = tracing::EnsureTraceID(ctx);

  std::optional<checkedStart> checked = checkStartTurn(ctx, id, sessionID, params, rsp);
  if (!checked) return;
  TurnPtr turn = checked->turn;

  // The session's preparation and the model's resolution are begun together: neither needs the
  // other, and both may ask the backend (the session's detail when none is fresh, the model list
  // when its copy is old). A failure of the preparation is still told before one of the model.
  std::shared_ptr<sessionPreparation> prepared = beginPreparation(svc, lease, ctx, *s, sessionID);
  std::optional<ModelRef> model = resolveStartModel(svc, ctx, id, sessionID, params.Model, *prepared, rsp);
  if (!model) return;
  if (!hideDeprecatedGroup(svc, lease, ctx, id, sessionID, checked->deprecatedGroup, *prepared, rsp)) return;

  // A memory import that names no source runs an agent that does nothing: no title, no import.
  bool noImportSources = false;
  if (s->sessionType == "tandem_memory_import" && svc.MemoryImportHasNoSources) {
    auto none = svc.MemoryImportHasNoSources(ctx, sessionID, turn->Input);
    if (!none) {
      rsp.FailCode(errs::CodeInternalError);
      return;
    }
    noImportSources = *none;
  }

  // From here on every way out asks for a title, with the run id when a run started.
  std::string runID;
  struct titleRequest {
    const Services& svc;
    bool armed;
    const std::string& sessionID;
    const std::string& runID;
    const TurnPtr& input;
    const std::string& language;
    ~titleRequest() {
      if (armed && svc.Title) svc.Title(sessionID, runID, input, language);
    }
  } title{svc, !params.Compact && !noImportSources, sessionID, runID, turn, s->language};

  if (svc.Closing && svc.Closing()) {
    logOperationFailure(ctx, runStartOp, "admit_start", id, sessionID, "",
                        base::New("processor shutdown has started"));
    rsp.FailCode(errs::CodeInternalError);
    return;
  }

  const int64_t inputTime = nowMillis();
  ctx = runapi::WithUserInput(ctx, requestIDText(id), inputTime);

  const std::shared_ptr<RunPath>& path = svc.Path;
  // What the run path stores and sends for this run outlives the request.
  const base::Context runCtx = base::WithoutCancel(ctx);
  ctx = withSteering(ctx, path, s->agent, sessionID, runCtx);

  auto starter = svc.Engine ? svc.Engine() : nullptr;
  // The group opens on the run's own context: it outlives the request.
  auto register_ = [path, session, sessionID, ctx](const std::string& rid) -> base::Error {
    return path->BeginGroup(base::WithoutCancel(ctx), sessionID, rid, *session);
  };
  // What the preparation decides comes before the run registers; a read still under way goes out
  // beside the credits run.
  const base::Context startCtx = runapi::WithRunReadiness(ctx, [prepared] { return prepared->Take().err; });
  auto startOnce = [&]() -> runapi::RunStartOutcome {
    if (!starter) return runapi::RunStartOutcome{"", nullptr, runapi::ErrNoRunStarter};
    return starter->StartWithModelRegistrationAsync(startCtx, session, turn, *model, register_);
  };
  runapi::RunStartOutcome started =
      startReplacing(svc, ctx, id, sessionID, params.Compact, startOnce, starter);
  if (started.Err) {
    // The session's preparation is told first, as when it came before the start: a session the
    // directory refuses is refused as such, with nothing of the run stored and no title asked.
    if (const auto& t = prepared->Take(); t.err) {
      title.armed = false;
      return failPreparation(ctx, rsp, id, sessionID, t);
    }
  }
  if (started.Err || !started.Handle) return refuseStart(svc, ctx, id, sessionID, *path, *s, started, rsp);
  runID = started.RunID;

  logs::WithContext(ctx)
      ->WithFields({"component", "run", "operation", "run.start", "stage", "start_agent", "rpc_request_id",
                    cutRunID(idlog::SafeRequestID(id)), "session_id", cutRunID(sessionID), "run_id",
                    cutRunID(runID), "duration_ms", millisSince(start)})
      ->Info("run started");

  const bool echo = !params.Compact;
  inputEcho input;
  if (echo) input = seedInputEcho(*path, id, sessionID, runID, *s, *turn, inputTime);

  dispatch::sendWithRunMetadata(ctx, rsp, runStartResult(runID, *model, sessionID));
  if (svc.TriggerMemory) svc.TriggerMemory(ctx, sessionID, params.Compact);

  path->SendEnvelope(runCtx, sessionID, runID, "stream.start");

  if (echo && s->clientType != "local_tui" && turn->JSON.size() > 2) {
    if (!input.wire) {
      logOperationFailure(ctx, "run.event", "build_user_input_echo", "", sessionID, runID, input.err);
    } else if (auto err = path->Notify(runCtx, sessionID, runID, RunUIEvent("user.input", *input.wire, 0),
                                       inputTime)) {
      logOperationFailure(ctx, "run.event", "send_user_input_echo", "", sessionID, runID, err);
    }
  }

  path->Forward(runCtx, sessionID, runID, turn, started.Handle, start);
}

}  // namespace


base::Error Register(dispatch::Table& t, Services svc) {
  if (!svc.Admit || !svc.CurrentStore || !svc.Sessions || !svc.Engine || !svc.Path)
    return base::New("run methods: missing services");
  auto shared = std::make_shared<const Services>(std::move(svc));
  dispatch::Stages<runStartParams> stages{
      .Admission = shared->Admit,
      .Decode = internal::decodeRunParams<runStartParams>,
      .Rejected =
          [](const base::Context& ctx, const Request& req, const runStartParams&, const base::Error& err) {
            logOperationFailure(ctx, "run.start", "parse_params", req.ID, "", "", err);
          }};
  return base::Join(t.Serve<runStartParams>(protocol::MethodRunStart, dispatch::Scope::Session,
                                            dispatch::Access::LoggedIn, std::move(stages),
                                            [shared](const base::Context& ctx, const Request& req, runStartParams p,
                                                     dispatch::Lease lease, Responder rsp) {
                                              startRun(*shared, ctx, req, std::move(p), std::move(lease),
                                                       std::move(rsp));
                                            }),
                    internal::registerSteering(t, shared));
}

}  // namespace quillo::core::methods::runs
