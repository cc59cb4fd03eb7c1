// run/start: validate the request, prepare the session and the model, start the run through the
// run manager, answer with the run id, then "stream.start", the user-input echo and the run's
// forwarder with its running heartbeat.
#include "quillo/core/processor/run_start.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/processor/text_rules.h"
#include "quillo/core/sessions/builtin_skills.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;
namespace idlog = quillo::internal::diagnosticlog;


int64_t nowMillis() { return base::UnixMilli(base::RealClock().Now()); }

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

struct runStartParams {
  std::string SessionID;
  bool Compact = false;
  std::string AgentInput;  // raw JSON; empty when absent
  ModelRef Model;
  std::string TraceID;
  static constexpr std::string_view kRecordName = "runStartParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("compact", s.Compact);
    v("agent_input", s.AgentInput, base::record::Raw);
    v("model", s.Model);
    v("trace_id", s.TraceID);
  }
};

std::string freshTraceID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return base::Sprintf("%016x%016x", rng(), rng() | 1);
}

// runStartResult is the answer of a started run.
protocol::RunStartResult runStartResult(const std::string& runID, const ModelRef& model,
                                        const std::string& sessionID) {
  return protocol::RunStartResult{runID, runID, protocol::RunStartModel{model.Provider, model.ModelName},
                                  sessionID};
}

}  // namespace

// ---- helpers

std::string requestIDText(std::string_view rawID) {
  if (auto j = base::json::Parse(rawID); j && j->is_string()) return j->get<std::string>();
  return std::string(rawID);
}

base::Error paramsError(const base::Error& err) {
  if (!err) return {};
  if (base::As<base::json::SyntaxError>(err)) return base::New("invalid params: malformed JSON");
  const auto* m = base::As<base::record::TypeMismatch>(err);
  if (!m || m->Path().empty()) return base::New("invalid params: must be a JSON object");
  // The model's members are named by their key alone, its reasoning flag by its path.
  std::string name = m->Path();
  if (name != "model.reasoning" && name.find('.') != std::string::npos) name = name.substr(name.rfind('.') + 1);
  const std::string& want = m->Want();
  const std::string kind = want == "bool" ? "a boolean" : want == "object" ? "an object" : "a " + want;
  return base::Errorf("invalid params: %s must be %s", name, kind);
}

base::Result<std::string> deprecatedGroupIDOf(const Turn& turn) {
  if (const auto* m = turn.MismatchAt("deprecated_group_id")) {
    return std::unexpected(base::Errorf("decode deprecated_group_id: %w",
                                        base::Errorf("cannot decode %s into a string", m->Value())));
  }
  return std::string(base::TrimSpace(turn.Input.DeprecatedGroupID));
}

base::Result<std::string> parseDeprecatedGroupID(std::string_view agentInput) {
  auto turn = DecodeTurn(agentInput);
  if (!turn) return std::unexpected(base::Errorf("decode deprecated_group_id: %w", turn.error()));
  if (base::TrimSpace(agentInput).empty() || base::TrimSpace(agentInput) == "null")
    return std::unexpected(base::New("decode deprecated_group_id: agent_input must be a JSON object"));
  return deprecatedGroupIDOf(**turn);
}

TurnPtr compactionTurn(const TurnPtr& turn) {
  // The stored form keeps every member of the client's document, the flag set, keys ascending.
  nlohmann::json doc = base::json::Parse(turn->JSON.empty() ? "{}" : turn->JSON).value_or(nlohmann::json::object());
  if (!doc.is_object()) doc = nlohmann::json::object();
  doc["compact"] = true;
  adk::extagent::common::UserInput in = turn->Input;
  in.Compact = true;
  auto out = std::make_shared<Turn>(Turn{.Input = std::move(in), .JSON = base::json::Marshal(doc), .Mismatches = turn->Mismatches});
  return out;
}

bool compactionRun(bool param, std::string_view agentInput) {
  if (param) return true;
  auto turn = DecodeTurn(agentInput);
  return turn && (*turn)->Input.Compact;
}

base::Result<std::string> rewriteCompactionInput(std::string_view agentInput) {
  auto turn = DecodeTurn(agentInput);
  if (!turn || base::TrimSpace(agentInput).empty() || base::TrimSpace(agentInput) == "null")
    return std::unexpected(base::New("rewrite compaction input: agent_input must be a JSON object"));
  return compactionTurn(*turn)->JSON;
}

// ---- state

struct MessageProcessor::runStartState {
  std::mutex mu;
  std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)> resolveModel;
  base::Duration replaceInterrupt = std::chrono::seconds(15);
};

MessageProcessor::runStartState& MessageProcessor::runStarts() const {
  std::call_once(runStartsOnce_, [&] { runStarts_ = std::make_shared<runStartState>(); });
  return *runStarts_;
}

void MessageProcessor::SetRunModelResolver(
    std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)> fn) {
  auto& st = runStarts();
  std::lock_guard g(st.mu);
  st.resolveModel = std::move(fn);
}

void MessageProcessor::SetRunReplaceInterrupt(base::Duration d) {
  auto& st = runStarts();
  std::lock_guard g(st.mu);
  st.replaceInterrupt = d;
}

// ---- forwarding

namespace {

// reportRunningHeartbeat tells the backend every 30 seconds that the session's run is going,
// until ctx ends.
void reportRunningHeartbeat(const base::Context& ctx, std::shared_ptr<sessions::AccountRegistry> registry,
                            const std::string& sessionID, const std::string& groupID) {
  for (;;) {
    if (auto st = registry->ConversationStore()) {
      base::Error err = st->ReportRunning(ctx, sessionID, groupID);
      if (err && !ctx.Err()) {
        logs::WithFields({"session_id", cutID(sessionID), "group_id", cutID(groupID)})
            ->WithError(err)
            ->Warn("report running execution status failed");
      }
    }
    if (ctx.Done().WaitFor(std::chrono::seconds(30))) return;
  }
}

// startRunForwarding hands the run's handle to the pipeline's forwarder (counted by the pipeline
// from here on), which consumes it on a task of its own, and runs the running heartbeat beside the
// run, until the run's context ends.
void startRunForwarding(MessageProcessor& p, const std::string& sessionID, const std::string& runID,
                        const TurnPtr& runInput, const std::shared_ptr<RunHandle>& handle,
                        std::chrono::steady_clock::time_point start) {
  std::shared_ptr<RunPipeline> pipeline = p.RunEvents();
  auto registry = p.Persistence();
  pipeline->StartHandleForwarder(
      sessionID, runID, runInput, handle, [&p, registry, sessionID, runID, start](const base::Context& runCtx) {
        if (registry->ConversationStore()) {
          // Refused only once the processor has closed, and then the run has ended.
          (void)p.SideTasks().Go([runCtx, registry, sessionID, runID] {
            reportRunningHeartbeat(runCtx, registry, sessionID, runID);
          });
        }
        logs::WithFields({"component", "run", "operation", "run.forward", "stage", "started", "session_id",
                          cutID(sessionID), "run_id", cutID(runID), "duration_ms", millisSince(start)})
            ->Info("run forwarding started");
      });
}

}  // namespace

// ---- the handler

void MessageProcessor::handleRunStart(const base::Context& reqCtx, const dispatch::Request& request,
                                      dispatch::Responder rsp) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& id = request.ID;
  constexpr std::string_view op = "run.start";

  auto admission = admitPersistenceOperation(rsp);
  if (!admission.Admitted) return;
  struct releaser {
    std::function<void()> f;
    ~releaser() {
      if (f) f();
    }
  } release{admission.Release};

  runStartParams params;
  if (auto err = paramsError(base::record::Unmarshal(request.Params.empty() ? "null" : request.Params, params))) {
    logOperationFailure(reqCtx, op, "parse_params", id, "", "", err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  const std::string sessionID = params.SessionID;

  auto gotSession = sessionMgr_->Get(sessionID);
  if (!gotSession) {
    logOperationFailure(reqCtx, op, "load_session", id, sessionID, "", gotSession.error());
    if (base::Is(gotSession.error(), store::ErrSessionNotFound))
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    else
      rsp.FailCode(errs::CodeInternalError);
    return;
  }
  std::shared_ptr<sessions::Session> session = *gotSession;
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
  if (tracing::Tracer() && tracing::TraceIDFromContext(ctx).empty())
    ctx = tracing::WithTraceID(ctx, freshTraceID());

  if (auto err = validateRequiredJSONObject(params.AgentInput)) {
    logOperationFailure(ctx, op, "validate_input", id, sessionID, "", err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  // The one decoding of the turn: everything below reads the record.
  auto decoded = DecodeTurn(params.AgentInput);
  if (!decoded) {
    logOperationFailure(ctx, op, "validate_input", id, sessionID, "", decoded.error());
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  TurnPtr turn = *decoded;
  params.Compact = params.Compact || turn->Input.Compact;
  if (params.Compact) turn = compactionTurn(turn);
  if (auto err = protocol::CheckEditedCanvasFiles(turn->Input, turn->Mismatches)) {
    logOperationFailure(ctx, op, "validate_edited_canvas", id, sessionID, "", err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (auto expert = runapi::expertIDOf(*turn); !expert) {
    logOperationFailure(ctx, op, "parse_expert_id", id, sessionID, "", expert.error());
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto deprecated = deprecatedGroupIDOf(*turn);
  if (!deprecated) {
    logOperationFailure(ctx, op, "parse_deprecated_group_id", id, sessionID, "", deprecated.error());
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (!deprecated->empty() && !isPositiveDecimalInt64(*deprecated)) {
    logOperationFailure(ctx, op, "validate_deprecated_group_id", id, sessionID, "",
                        base::Errorf("invalid deprecated_group_id %q", *deprecated));
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }

  // The request's store: the lease's, else the registry's current one.
  auto requestStore = [&]() -> std::shared_ptr<store::ConversationStore> {
    if (admission.Binding && admission.Binding->Store) return admission.Binding->Store;
    return persistence_->ConversationStore();
  };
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
        auto cfg = sessions::sessionRunConfigFromStore(&*prep);
        if (!cfg) {
          err = cfg.error();
          stage = "build_run_config";
        } else if (auto applyErr = sessionMgr_->ApplyRunConfig(
                       sessionID,
                       applyMemoryBasePath(admission.Binding, sessions::appendBuiltinSkillsForSession(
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

  ModelRef model = params.Model;
  {
    std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)> resolve;
    {
      auto& st = runStarts();
      std::lock_guard g(st.mu);
      resolve = st.resolveModel;
    }
    if (resolve) {
      auto resolved = resolve(ctx, model);
      if (!resolved) {
        logOperationFailure(ctx, op, "validate_model", id, sessionID, "", resolved.error());
        rsp.FailCode(errs::CodeInvalidParams);
        return;
      }
      model = *resolved;
    } else if (model.Provider == "quillo") {
      // An installed resolver takes a built-in model's image flag from the server's list.
      model.SupportMultimodal = false;
    }
  }

  if (!deprecated->empty()) {
    auto st = requestStore();
    if (!st) {
      logs::WithFields({"session_id", cutID(sessionID), "deprecated_group_id", *deprecated})
          ->Warn("run.start: conversation store unavailable; deprecated group not hidden");
    } else if (auto* tomb = dynamic_cast<store::GroupTombstoner*>(st.get())) {
      if (auto err = tomb->TombstoneGroup(ctx, sessionID, *deprecated)) {
        logOperationFailure(ctx, op, "tombstone_group", id, sessionID, "", err);
        rsp.Fail(err);
        return;
      }
    } else {
      logs::WithFields({"session_id", cutID(sessionID), "deprecated_group_id", *deprecated})
          ->Warn("run.start: store does not support group tombstone; deprecated group not hidden");
    }
  }

  // A memory import that names no source runs an agent that does nothing: no title, no import.
  bool noImportSources = false;
  if (sessionType == "tandem_memory_import") {
    auto none = memoryImportHasNoSources(ctx, sessionID, turn->Input);
    if (!none) {
      rsp.FailCode(errs::CodeInternalError);
      return;
    }
    noImportSources = *none;
  }

  // From here on every way out asks for a title, with the run id when a run started.
  std::string runID;
  struct titleRequest {
    MessageProcessor* p;
    bool armed;
    const std::string& sessionID;
    const std::string& runID;
    const TurnPtr& input;
    const std::string& language;
    ~titleRequest() {
      if (armed) p->startTitleGeneration(sessionID, runID, input, language);
    }
  } title{this, !params.Compact && !noImportSources, sessionID, runID, turn, language};

  {
    std::lock_guard g(closeMu_);
    if (closeStarted_) {
      logOperationFailure(ctx, op, "admit_start", id, sessionID, "",
                          base::New("processor shutdown has started"));
      rsp.FailCode(errs::CodeInternalError);
      return;
    }
  }

  const int64_t inputTime = nowMillis();
  ctx = runapi::WithUserInput(ctx, requestIDText(id), inputTime);

  std::shared_ptr<RunPipeline> pipeline = RunEvents();
  if (sessionSupportsRunSteer(session.get())) {
    std::weak_ptr<RunPipeline> weak = pipeline;
    SteerConsumedHandler consumed = [weak, sessionID](const std::string& rid,
                                                      const queuedRunInput& in) -> base::Error {
      auto pl = weak.lock();
      if (!pl) return base::New("run pipeline is gone");
      return pl->consumeSteer(sessionID, rid, in.steerID);
    };
    SteerFailedHandler failed = [weak, sessionID](const std::string& rid,
                                                  const queuedRunInput& in) -> base::Error {
      auto pl = weak.lock();
      if (!pl) return base::New("run pipeline is gone");
      return pl->persistFailedSteerWithRecovery(sessionID, rid, false, in.steerID);
    };
    ctx = runapi::WithSteerHandlers(ctx, std::move(consumed), std::move(failed));
  }

  auto starter = GetRunManager();
  auto register_ = [this, pipeline, sessionID, session](const std::string& rid) -> base::Error {
    if (auto err = pipeline->beginRunGroup(base::Context::Background(), sessionID, rid)) return err;
    recordRunStarted(rid, session.get());
    return {};
  };
  auto startRun = [&]() -> RunStartOutcome {
    if (!starter) return RunStartOutcome{"", nullptr, ErrNoRunStarter};
    return starter->StartWithModelRegistrationAsync(ctx, session, turn, model, register_);
  };
  RunStartOutcome started = startRun();
  if (started.Err && base::Is(started.Err, ErrRunAlreadyRunning) && !params.Compact && starter) {
    base::Duration limit;
    {
      auto& st = runStarts();
      std::lock_guard g(st.mu);
      limit = st.replaceInterrupt;
    }
    auto [ictx, cancel] = base::WithTimeout(ctx, limit, Clock());
    base::Error ierr = starter->InterruptAndWait(ictx, sessionID);
    cancel();
    if (ierr) {
      logOperationFailure(ctx, op, "interrupt_running_run", id, sessionID, "", ierr);
    } else {
      started = startRun();
    }
  }
  if (started.Err || !started.Handle) {
    base::Error err = started.Err ? started.Err : base::New("start run: no run handle");
    if (!started.RunID.empty()) {
      if (auto aerr = pipeline->abortRunGroup(base::Context::Background(), sessionID, started.RunID))
        logOperationFailure(ctx, op, "abort_run_group", id, sessionID, started.RunID, aerr);
    }
    logOperationFailure(ctx, op, "start_run", id, sessionID, started.RunID, err);
    reportMemoryImportStartFailure(ctx, session.get(), err);
    if (base::Is(err, ErrRunAlreadyRunning))
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionIsRunning");
    else
      rsp.Fail(err);
    return;
  }
  runID = started.RunID;

  logs::WithContext(ctx)
      ->WithFields({"component", "run", "operation", "run.start", "stage", "start_agent", "rpc_request_id",
                    cutID(idlog::SafeRequestID(id)), "session_id", cutID(sessionID), "run_id", cutID(runID),
                    "duration_ms", millisSince(start)})
      ->Info("run started");

  const bool echo = !params.Compact;
  std::optional<std::string> wire;
  base::Error wireErr;
  if (echo) {
    auto payload = newSmartDeskUserInput(turn->JSON, requestIDText(id), clientType, agent);
    auto w = payload ? wireUserInputEvent(runID, *payload)
                     : base::Result<std::string>(std::unexpected(payload.error()));
    if (w)
      wire = *w;
    else
      wireErr = w.error();
  }
  // Live subscribers see the user's input before the answer.
  if (echo) {
    if (wire) {
      auto stored = normalizeRunEvent(runID, RunUIEvent("user.input", *wire, 0));
      if (stored) {
        pipeline->Subscriptions().publishLocal(sessionID, runID, "user.input", stored->Body, inputTime);
      } else {
        logs::WithFields({"session_id", cutID(sessionID), "run_id", cutID(runID)})
            ->WithError(stored.error())
            ->Warn("seed subscription user input failed");
      }
    } else {
      logs::WithFields({"session_id", cutID(sessionID), "run_id", cutID(runID)})
          ->WithError(wireErr)
          ->Warn("seed subscription user input failed");
    }
  }

  sendWithRunMetadata(ctx, rsp, runStartResult(runID, model, sessionID));
  triggerMemory(ctx, sessionID, params.Compact);

  pipeline->sendStreamEnvelope(sessionID, runID, "stream.start");

  if (echo && clientType != "local_tui" && turn->JSON.size() > 2) {
    if (!wire) {
      logOperationFailure(ctx, "run.event", "build_user_input_echo", "", sessionID, runID, wireErr);
    } else if (auto err = pipeline->sendRunEventNotificationAt(
                   sessionID, runID, RunUIEvent("user.input", *wire, 0), inputTime)) {
      logOperationFailure(ctx, "run.event", "send_user_input_echo", "", sessionID, runID, err);
    }
  }

  startRunForwarding(*this, sessionID, runID, turn, started.Handle, start);
}

}  // namespace quillo::core::processor
