// run/steer and run/interrupt: a steering turn for the session's active run, and its interrupt.
#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/methods/runs/handlers.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/notifications.h"

namespace quillo::core::methods::runs {


namespace {

namespace errs = quillo::internal::errors;
using dispatch::logOperationFailure;
using dispatch::logRequestFailure;
using dispatch::Request;
using dispatch::Responder;

struct steerParams {
  std::string SessionID;
  std::string ExpectedRunID;
  std::string SteerID;
  std::string AgentInput;  // raw JSON; empty when absent
  static constexpr std::string_view kRecordName = "steerParams";
  static constexpr std::string_view kRecordPackage = "runs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("expected_run_id", s.ExpectedRunID);
    v("steer_id", s.SteerID);
    v("agent_input", s.AgentInput, base::record::Raw);
  }
};

// interruptResult is run/interrupt's answer: the run was asked to stop (it ends on its own, with
// its run.end).
struct interruptResult {
  bool Interrupted = false;
  static constexpr std::string_view kRecordName = "interruptResult";
  static constexpr std::string_view kRecordPackage = "runs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("interrupted", s.Interrupted);
  }
};

void sendRunStateError(Responder& rsp, const base::Error& err) {
  if (const auto* mm = base::As<runapi::RunIDMismatchError>(err)) {
    rsp.FailSpec(errs::NewRunStateErrorSpec("expected_run_mismatch", mm->ExpectedRunID, mm->ActualRunID));
  } else if (base::Is(err, runapi::ErrRunNotActive)) {
    rsp.FailSpec(errs::NewRunStateErrorSpec("no_active_run", "", ""));
  } else if (base::Is(err, runapi::ErrRunNotSteerable)) {
    rsp.FailSpec(errs::NewRunStateErrorSpec("active_run_not_steerable", "", ""));
  } else {
    rsp.FailCode(errs::CodeInvalidRequest);
  }
}

void steer(const Services& svc, const base::Context& ctx, const Request& request, const steerParams& params,
           Responder rsp) {
  const std::string& id = request.ID;
  const char* missing = params.SessionID.empty()                  ? "session_id"
                        : params.ExpectedRunID.empty()            ? "expected_run_id"
                        : base::TrimSpace(params.SteerID).empty() ? "steer_id"
                                                                  : nullptr;
  if (missing) {
    rejectInvalidParams(
        ctx, rsp, "run", "run.steer", "missing_identity", id, params.SessionID,
        errs::InvalidField(missing, base::New("session_id, expected_run_id and steer_id are required")));
    return;
  }
  if (auto err = runapi::validateSteerInput(params.AgentInput)) {
    rejectInvalidParams(ctx, rsp, "run", "run.steer", "validate_input", id, params.SessionID,
                        errs::InvalidMember("agent_input", err));
    return;
  }
  // The one decoding of the steering turn.
  auto turn = adk::extagent::common::DecodeTurn(params.AgentInput);
  if (!turn) {
    rejectInvalidParams(
        ctx, rsp, "run", "run.steer", "validate_input", id, params.SessionID,
        errs::InvalidMember("agent_input",
                            base::Errorf("%w: %v", runapi::ErrInvalidSteerInput, turn.error())));
    return;
  }
  auto control = svc.Engine();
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
          auto uiev = core::sessions::RunUIEventFrom(ev);
          if (!uiev) return uiev.error();
          auto stored = svc.Path->StoreSteerRecord(base::WithoutCancel(ctx), params.SessionID, activeRunID, *uiev);
          if (!stored) return stored.error();
          accepted = std::move(*stored);
          return {};
        },
        *turn);
  }
  if (!runID) {
    logRequestFailure(ctx, "run", "run.steer", "enqueue", id, params.SessionID, runID.error());
    const base::Error& err = runID.error();
    if (base::Is(err, runapi::ErrRunNotActive) || base::Is(err, runapi::ErrRunIDMismatch) ||
        base::Is(err, runapi::ErrRunNotSteerable)) {
      sendRunStateError(rsp, err);
    } else {
      rsp.FailCode(errs::CodeInternalError);
    }
    return;
  }
  if (accepted) {
    if (auto err = svc.Path->Notify(base::WithoutCancel(ctx), params.SessionID, *runID, *accepted, 0))
      logOperationFailure(ctx, "run.steer", "send_accepted", id, params.SessionID, *runID, err);
  }
  rsp.Send(protocol::RunSteerResult{*runID, params.SteerID});
}

void interrupt(const Services& svc, const base::Context& ctx, const Request& request,
               const protocol::RunInterruptRequest& params, Responder rsp) {
  const std::string& id = request.ID;
  if (params.SessionID.empty()) {
    rejectInvalidParams(ctx, rsp, "run", "run.interrupt", "missing_session_id", id, "",
                        base::New("session_id is required"));
    return;
  }
  auto mgr = svc.Engine();
  base::Error err = mgr ? mgr->InterruptIfMatch(ctx, params.SessionID, params.ExpectedRunID)
                        : base::Errorf("%w: no active run for session %s", runapi::ErrRunNotActive, params.SessionID);
  if (err) {
    logRequestFailure(ctx, "run", "run.interrupt", "interrupt_run", id, params.SessionID, err);
    sendRunStateError(rsp, err);
    return;
  }
  dispatch::sendWithRunMetadata(ctx, rsp, interruptResult{.Interrupted = true});
}

// stagesOf: the admission and the params of a steering method, its refused params logged under op.
template <class Params>
dispatch::Stages<Params> stagesOf(const Services& svc, std::string op) {
  return {.Admission = svc.Admit,
          .Decode = internal::decodeRunParams<Params>,
          .Rejected = [op = std::move(op)](const base::Context& ctx, const Request& req, const Params&,
                                           const base::Error& err) {
            logRequestFailure(ctx, "run", op, "parse_params", req.ID, "", err);
          }};
}

}  // namespace

base::Error internal::registerSteering(dispatch::Table& t, const std::shared_ptr<const Services>& svc) {
  using dispatch::Access;
  using dispatch::Lease;
  using dispatch::Scope;
  // The steering methods hold their admission until they have answered.
  return base::Join(
      t.Serve<steerParams>(protocol::MethodRunSteer, Scope::Session, Access::LoggedIn,
                           stagesOf<steerParams>(*svc, "run.steer"),
                           [svc](const base::Context& ctx, const Request& req, steerParams p, Lease,
                                 Responder rsp) { steer(*svc, ctx, req, p, std::move(rsp)); }),
      t.Serve<protocol::RunInterruptRequest>(
          protocol::MethodRunInterrupt, Scope::Session, Access::LoggedIn,
          stagesOf<protocol::RunInterruptRequest>(*svc, "run.interrupt"),
          [svc](const base::Context& ctx, const Request& req, protocol::RunInterruptRequest p, Lease,
                Responder rsp) { interrupt(*svc, ctx, req, p, std::move(rsp)); }));
}

}  // namespace quillo::core::methods::runs
