// run/start: validate the request, prepare the session and the model, start the run through the
// run engine, answer with the run id, then "stream.start", the user-input echo and the run's
// forwarding on the run path.
#include "quillo/core/methods/runs/handlers.h"

#include <optional>
#include <random>

#include "base/fmt.h"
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

void startRun(const Services& svc, const base::Context& reqCtx, const Request& request, runStartParams params,
              dispatch::Lease lease, Responder rsp) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& id = request.ID;
  constexpr std::string_view op = "run.start";
  const std::string sessionID = params.SessionID;

  auto gotSession = svc.Sessions->Get(sessionID);
  if (!gotSession) {
    logOperationFailure(reqCtx, op, "load_session", id, sessionID, "", gotSession.error());
    if (base::Is(gotSession.error(), store::ErrSessionNotFound))
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    else
      rsp.FailCode(errs::CodeInternalError);
    return;
  }
  std::shared_ptr<core::sessions::Session> session = *gotSession;
  std::string sessionTraceID, clientType, agent, language, sessionType;
  sessionTraceID = session->TraceID();
  {
    std::shared_lock g(session->mu);
    clientType = session->ClientType;
    agent = session->Agent;
    language = session->Language;
    sessionType = session->SessionType;
  }

  base::Context ctx = tracing::WithTraceID(reqCtx, sessionTraceID);
  ctx = tracing::WithTraceID(ctx, params.TraceID);
  if (tracing::Enabled()) ctx = tracing::EnsureTraceID(ctx);

  if (auto err = runapi::validateRequiredJSONObject(params.AgentInput)) {
    logOperationFailure(ctx, op, "validate_input", id, sessionID, "", err);
    rsp.FailInvalidParams(err);
    return;
  }
  // The one decoding of the turn: everything below reads the record.
  auto decoded = DecodeTurn(params.AgentInput);
  if (!decoded) {
    logOperationFailure(ctx, op, "validate_input", id, sessionID, "", decoded.error());
    rsp.FailInvalidParams(decoded.error());
    return;
  }
  TurnPtr turn = *decoded;
  params.Compact = params.Compact || turn->Input.Compact;
  if (params.Compact) turn = compactionTurn(turn);
  if (auto err = protocol::CheckEditedCanvasFiles(turn->Input, turn->Mismatches)) {
    logOperationFailure(ctx, op, "validate_edited_canvas", id, sessionID, "", err);
    rsp.FailInvalidParams(err);
    return;
  }
  if (auto expert = runapi::expertIDOf(*turn); !expert) {
    logOperationFailure(ctx, op, "parse_expert_id", id, sessionID, "", expert.error());
    rsp.FailInvalidParams(expert.error());
    return;
  }
  auto deprecated = deprecatedGroupIDOf(*turn);
  if (!deprecated) {
    logOperationFailure(ctx, op, "parse_deprecated_group_id", id, sessionID, "", deprecated.error());
    rsp.FailInvalidParams(deprecated.error());
    return;
  }
  if (!deprecated->empty() && !runapi::isPositiveDecimalInt64(*deprecated)) {
    auto err = base::Errorf("invalid deprecated_group_id %q", *deprecated);
    logOperationFailure(ctx, op, "validate_deprecated_group_id", id, sessionID, "", err);
    rsp.FailInvalidParams(err);
    return;
  }

  auto withMemoryPath = [&](core::sessions::SessionRunConfig cfg) {
    if (!svc.ApplyMemoryBasePath) return cfg;
    return svc.ApplyMemoryBasePath(lease.Binding(), std::move(cfg));
  };
  // The request's store: the lease's, else the registry's current one.
  auto requestStore = [&]() -> std::shared_ptr<store::ConversationStore> {
    if (lease.Binding() && lease.Binding()->Store) return lease.Binding()->Store;
    return svc.CurrentStore();
  };
  // The model is resolved beside the session's preparation: neither needs the other, and both may
  // ask the backend (the model list when its copy is old, the session's detail when none is fresh).
  // The preparation's answer is still looked at first, so a failure of either ends the start as
  // before.
  ModelRef model = params.Model;
  const RunModelResolver resolve = svc.ResolveModel ? svc.ResolveModel() : RunModelResolver{};
  std::optional<base::BesideTask<base::Result<ModelRef>>> resolving;
  if (resolve) resolving.emplace(svc.Go, [resolve, ctx, model] { return resolve(ctx, model); });
  {
    auto st = requestStore();
    base::Error err = st ? base::Error{} : base::New("conversation store unavailable");
    std::string_view stage = "prepare_session";
    if (st) {
      auto prep = st->PrepareSessionForRun(ctx, sessionID);
      if (!prep) {
        err = prep.error();
      } else {
        // The run's configuration comes from the stored session as prepared for this run.
        session->SetPersistedUpdatedAt(base::FromUnixMilli(prep->Session.UpdatedAt));
        session->SetMembership(prep->Session.Membership);
        auto cfg = core::sessions::sessionRunConfigFromStore(&*prep);
        if (!cfg) {
          err = cfg.error();
          stage = "build_run_config";
        } else if (auto applyErr = svc.Sessions->ApplyRunConfig(
                       sessionID, withMemoryPath(core::sessions::appendBuiltinSkillsForSession(
                                      session.get(), std::move(*cfg))))) {
          err = applyErr;
          stage = "apply_run_config";
        }
      }
    }
    if (err) {
      logOperationFailure(ctx, op, stage, id, sessionID, "", err);
      if (base::Is(err, store::ErrSessionNotFound))
        rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
      else
        rsp.Fail(err);
      return;
    }
  }

  if (resolving) {
    auto got = resolving->Join();
    if (!got) {
      logOperationFailure(ctx, op, "validate_model", id, sessionID, "", got.error());
      rsp.FailInvalidParams(got.error());
      return;
    }
    model = *got;
  } else if (model.Provider == "quillo") {
    // An installed resolver takes a built-in model's image flag from the server's list.
    model.SupportMultimodal = false;
  }

  if (!deprecated->empty()) {
    auto st = requestStore();
    if (!st) {
      logs::WithFields({"session_id", cutRunID(sessionID), "deprecated_group_id", *deprecated})
          ->Warn("run.start: conversation store unavailable; deprecated group not hidden");
    } else if (auto* tomb = st->Tombstoner()) {
      if (auto err = tomb->TombstoneGroup(ctx, sessionID, *deprecated)) {
        logOperationFailure(ctx, op, "tombstone_group", id, sessionID, "", err);
        rsp.Fail(err);
        return;
      }
    } else {
      logs::WithFields({"session_id", cutRunID(sessionID), "deprecated_group_id", *deprecated})
          ->Warn("run.start: store does not support group tombstone; deprecated group not hidden");
    }
  }

  // A memory import that names no source runs an agent that does nothing: no title, no import.
  bool noImportSources = false;
  if (sessionType == "tandem_memory_import" && svc.MemoryImportHasNoSources) {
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
  } title{svc, !params.Compact && !noImportSources, sessionID, runID, turn, language};

  if (svc.Closing && svc.Closing()) {
    logOperationFailure(ctx, op, "admit_start", id, sessionID, "", base::New("processor shutdown has started"));
    rsp.FailCode(errs::CodeInternalError);
    return;
  }

  const int64_t inputTime = nowMillis();
  ctx = runapi::WithUserInput(ctx, requestIDText(id), inputTime);

  const std::shared_ptr<RunPath>& path = svc.Path;
  // What the run path stores and sends for this run outlives the request.
  const base::Context runCtx = base::WithoutCancel(ctx);
  if (runapi::sessionSupportsRunSteer(session.get())) {
    std::weak_ptr<RunPath> weak = path;
    runapi::SteerConsumedHandler consumed = [weak, sessionID, runCtx](const std::string& rid,
                                                                      const runapi::queuedRunInput& in) -> base::Error {
      auto pl = weak.lock();
      if (!pl) return base::New("run pipeline is gone");
      return pl->SteerConsumed(runCtx, sessionID, rid, in.steerID);
    };
    runapi::SteerFailedHandler failed = [weak, sessionID, runCtx](const std::string& rid,
                                                                  const runapi::queuedRunInput& in) -> base::Error {
      auto pl = weak.lock();
      if (!pl) return base::New("run pipeline is gone");
      return pl->SteerFailed(runCtx, sessionID, rid, in.steerID);
    };
    ctx = runapi::WithSteerHandlers(ctx, std::move(consumed), std::move(failed));
  }

  auto starter = svc.Engine ? svc.Engine() : nullptr;
  // The group opens on the run's own context: it outlives the request.
  auto register_ = [path, session, sessionID, ctx](const std::string& rid) -> base::Error {
    return path->BeginGroup(base::WithoutCancel(ctx), sessionID, rid, *session);
  };
  auto startOnce = [&]() -> runapi::RunStartOutcome {
    if (!starter) return runapi::RunStartOutcome{"", nullptr, runapi::ErrNoRunStarter};
    return starter->StartWithModelRegistrationAsync(ctx, session, turn, model, register_);
  };
  runapi::RunStartOutcome started = startOnce();
  if (started.Err && base::Is(started.Err, runapi::ErrRunAlreadyRunning) && !params.Compact && starter) {
    const base::Duration limit = svc.ReplaceWait ? svc.ReplaceWait() : std::chrono::seconds(15);
    auto [ictx, cancel] = base::WithTimeout(ctx, limit, svc.Clock ? *svc.Clock : base::RealClock());
    base::Error ierr = starter->InterruptAndWait(ictx, sessionID);
    cancel();
    if (ierr) {
      logOperationFailure(ctx, op, "interrupt_running_run", id, sessionID, "", ierr);
    } else {
      started = startOnce();
    }
  }
  if (started.Err || !started.Handle) {
    base::Error err = started.Err ? started.Err : base::New("start run: no run handle");
    if (!started.RunID.empty()) {
      if (auto aerr = path->AbortGroup(base::WithoutCancel(ctx), sessionID, started.RunID))
        logOperationFailure(ctx, op, "abort_run_group", id, sessionID, started.RunID, aerr);
    }
    logOperationFailure(ctx, op, "start_run", id, sessionID, started.RunID, err);
    if (svc.ReportStartFailure) svc.ReportStartFailure(ctx, session.get(), err);
    if (base::Is(err, runapi::ErrRunAlreadyRunning))
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionIsRunning");
    else
      rsp.Fail(err);
    return;
  }
  runID = started.RunID;

  logs::WithContext(ctx)
      ->WithFields({"component", "run", "operation", "run.start", "stage", "start_agent", "rpc_request_id",
                    cutRunID(idlog::SafeRequestID(id)), "session_id", cutRunID(sessionID), "run_id", cutRunID(runID),
                    "duration_ms", millisSince(start)})
      ->Info("run started");

  const bool echo = !params.Compact;
  std::optional<std::string> wire;
  base::Error wireErr;
  if (echo) {
    auto payload = core::sessions::newSmartDeskUserInput(turn->JSON, requestIDText(id), clientType, agent);
    auto w = payload ? core::sessions::wireUserInputEvent(runID, *payload)
                     : base::Result<std::string>(std::unexpected(payload.error()));
    if (w)
      wire = *w;
    else
      wireErr = w.error();
  }
  // Live subscribers see the user's input before the answer.
  if (echo) {
    if (wire) {
      auto stored = core::sessions::normalizeRunEvent(runID, RunUIEvent("user.input", *wire, 0));
      if (stored) {
        path->PublishLocal(sessionID, runID, "user.input", stored->Body, inputTime);
      } else {
        logs::WithFields({"session_id", cutRunID(sessionID), "run_id", cutRunID(runID)})
            ->WithError(stored.error())
            ->Warn("seed subscription user input failed");
      }
    } else {
      logs::WithFields({"session_id", cutRunID(sessionID), "run_id", cutRunID(runID)})
          ->WithError(wireErr)
          ->Warn("seed subscription user input failed");
    }
  }

  dispatch::sendWithRunMetadata(ctx, rsp, runStartResult(runID, model, sessionID));
  if (svc.TriggerMemory) svc.TriggerMemory(ctx, sessionID, params.Compact);

  path->SendEnvelope(runCtx, sessionID, runID, "stream.start");

  if (echo && clientType != "local_tui" && turn->JSON.size() > 2) {
    if (!wire) {
      logOperationFailure(ctx, "run.event", "build_user_input_echo", "", sessionID, runID, wireErr);
    } else if (auto err = path->Notify(runCtx, sessionID, runID, RunUIEvent("user.input", *wire, 0), inputTime)) {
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
