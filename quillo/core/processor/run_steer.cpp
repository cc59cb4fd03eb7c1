// run/steer and run/interrupt, and the steer records of a run: accepted, consumed or failed.
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/processor/run_events.h"

namespace quillo::core::processor {

namespace {

namespace errs = quillo::internal::errors;

struct steerParams {
  std::string SessionID;
  std::string ExpectedRunID;
  std::string SteerID;
  std::string AgentInput;  // raw JSON; empty when absent
  static constexpr std::string_view kRecordName = "steerParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("expected_run_id", s.ExpectedRunID);
    v("steer_id", s.SteerID);
    v("agent_input", s.AgentInput, base::record::Raw);
  }
};

// admitted holds a persistence admission and releases it on every way out.
struct admitted {
  MessageProcessor::PersistenceAdmission a;
  ~admitted() {
    if (a.Admitted && a.Release) a.Release();
  }
};

void sendRunStateError(dispatch::Responder& rsp, const base::Error& err) {
  if (const auto* mm = base::As<RunIDMismatchError>(err)) {
    rsp.FailSpec(errs::NewRunStateErrorSpec("expected_run_mismatch", mm->ExpectedRunID, mm->ActualRunID));
  } else if (base::Is(err, ErrRunNotActive)) {
    rsp.FailSpec(errs::NewRunStateErrorSpec("no_active_run", "", ""));
  } else if (base::Is(err, ErrRunNotSteerable)) {
    rsp.FailSpec(errs::NewRunStateErrorSpec("active_run_not_steerable", "", ""));
  } else {
    rsp.FailCode(errs::CodeInvalidRequest);
  }
}

}  // namespace

void serveRunSteer(MessageProcessor& p, const base::Context& ctx, const dispatch::Request& request,
                   dispatch::Responder rsp) {
  const std::string& id = request.ID;
  admitted adm{p.admitPersistenceOperation(rsp)};
  if (!adm.a.Admitted) return;
  steerParams params;
  if (auto err = paramsError(base::record::Unmarshal(request.Params.empty() ? "null" : request.Params, params))) {
    logRequestFailure(ctx, "run", "run.steer", "parse_params", id, "", err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (params.SessionID.empty() || params.ExpectedRunID.empty() || base::TrimSpace(params.SteerID).empty()) {
    logRequestFailure(ctx, "run", "run.steer", "missing_identity", id, params.SessionID,
                      base::New("session_id, expected_run_id and steer_id are required"));
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (auto err = validateSteerInput(params.AgentInput)) {
    logRequestFailure(ctx, "run", "run.steer", "validate_input", id, params.SessionID, err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  // The one decoding of the steering turn.
  auto turn = DecodeTurn(params.AgentInput);
  if (!turn) {
    logRequestFailure(ctx, "run", "run.steer", "validate_input", id, params.SessionID,
                      base::Errorf("%w: %v", ErrInvalidSteerInput, turn.error()));
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto pipeline = p.RunEvents();
  auto control = p.GetRunManager();
  std::optional<RunUIEvent> accepted;
  base::Result<std::string> runID = std::unexpected(base::New("run manager is unavailable"));
  if (control) {
    runID = control->steerWithID(
        params.SessionID, params.ExpectedRunID, params.SteerID, true,
        [&](const std::string& activeRunID) -> base::Error {
          protocol::SteerAcceptedEvent ev;
          ev.SteerID = params.SteerID;
          ev.RunID = activeRunID;
          ev.GroupID = activeRunID;
          ev.AgentInput = (*turn)->JSON;
          auto uiev = RunUIEventFrom(ev);
          if (!uiev) return uiev.error();
          auto res = pipeline->persistRunEventBarriered(params.SessionID, activeRunID, *uiev, false, true);
          accepted = res.stored;
          return res.err;
        },
        *turn);
  }
  if (!runID) {
    logRequestFailure(ctx, "run", "run.steer", "enqueue", id, params.SessionID, runID.error());
    const base::Error& err = runID.error();
    if (base::Is(err, ErrRunNotActive) || base::Is(err, ErrRunIDMismatch) ||
        base::Is(err, ErrRunNotSteerable)) {
      sendRunStateError(rsp, err);
    } else {
      rsp.FailCode(errs::CodeInternalError);
    }
    return;
  }
  if (accepted) {
    if (auto err = pipeline->sendRunEventNotification(params.SessionID, *runID, *accepted))
      logOperationFailure(ctx, "run.steer", "send_accepted", id, params.SessionID, *runID, err);
  }
  rsp.Send(protocol::RunSteerResult{*runID, params.SteerID});
}

void serveRunInterrupt(MessageProcessor& p, const base::Context& ctx, const dispatch::Request& request,
                       dispatch::Responder rsp) {
  const std::string& id = request.ID;
  admitted adm{p.admitPersistenceOperation(rsp)};
  if (!adm.a.Admitted) return;
  steerParams params;
  if (auto err = paramsError(base::record::Unmarshal(request.Params.empty() ? "null" : request.Params, params))) {
    logRequestFailure(ctx, "run", "run.interrupt", "parse_params", id, "", err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (params.SessionID.empty()) {
    logRequestFailure(ctx, "run", "run.interrupt", "missing_session_id", id, "",
                      base::New("session_id is required"));
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto mgr = p.GetRunManager();
  base::Error err = mgr ? mgr->InterruptIfMatch(ctx, params.SessionID, params.ExpectedRunID)
                        : base::Errorf("%w: no active run for session %s", ErrRunNotActive, params.SessionID);
  if (err) {
    logRequestFailure(ctx, "run", "run.interrupt", "interrupt_run", id, params.SessionID, err);
    sendRunStateError(rsp, err);
    return;
  }
  rsp.SendEncoded(withRunMetadata(ctx, R"({"interrupted":true})"));
}



// ---- steer records

base::Error RunPipeline::consumeSteer(const std::string& sessionID, const std::string& runID,
                                      const std::string& steerID) {
  protocol::SteerConsumedEvent ev;
  ev.SteerID = steerID;
  ev.RunID = runID;
  ev.GroupID = runID;
  auto uiev = RunUIEventFrom(ev);
  if (!uiev) return uiev.error();
  auto res = persistRunEventBarriered(sessionID, runID, *uiev, false, true);
  if (!res.err) {
    if (res.stored) {
      if (auto err = sendRunEventNotification(sessionID, runID, *res.stored))
        logOperationFailure(base::Context::Background(), "run.steer", "send_consumed", "", sessionID, runID,
                            err);
    }
    return {};
  }
  protocol::SteerFailedEvent failed;
  failed.SteerID = steerID;
  failed.RunID = runID;
  failed.GroupID = runID;
  auto failedEv = RunUIEventFrom(failed);
  if (!failedEv) return base::Join(res.err, failedEv.error());
  auto res2 = persistRunEventBarriered(sessionID, runID, *failedEv, false, true);
  base::Error second = res2.err;
  if (res2.stored) second = base::Join(second, sendRunEventNotification(sessionID, runID, *res2.stored));
  return base::Join(res.err, second);
}

base::Error RunPipeline::persistFailedSteerWithRecovery(const std::string& sessionID,
                                                        const std::string& runID, bool retryAsNewRun,
                                                        const std::string& steerID) {
  protocol::SteerFailedEvent failed;
  failed.SteerID = steerID;
  failed.RunID = runID;
  failed.GroupID = runID;
  failed.RetryAsNewRun = retryAsNewRun;
  auto ev = RunUIEventFrom(failed);
  if (!ev) return ev.error();
  auto res = persistRunEventBarriered(sessionID, runID, *ev, false, true);
  base::Error sendErr;
  if (res.stored) sendErr = sendRunEventNotification(sessionID, runID, *res.stored);
  return base::Join(res.err, sendErr);
}

base::Error RunPipeline::persistFailedSteers(const std::string& sessionID, const std::string& runID,
                                             const std::vector<queuedRunInput>& steers, bool retryAsNewRun) {
  std::vector<base::Error> errs;
  for (const auto& s : steers)
    errs.push_back(persistFailedSteerWithRecovery(sessionID, runID, retryAsNewRun, s.steerID));
  return base::Join(std::move(errs));
}

}  // namespace quillo::core::processor
