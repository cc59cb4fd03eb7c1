#include "quillo/core/methods/immemory/handlers.h"

#include "base/fmt.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::immemory {

CompactRequest NewCompactRequest(const protocol::IMMemoryCompactRequest& req, const CompactSettings& cfg) {
  CompactRequest out;
  out.SessionID = req.SessionID;
  out.Threshold = cfg.TokenThreshold >= 1 ? cfg.TokenThreshold : req.Threshold;
  if (!cfg.Provider.empty() && !cfg.Model.empty()) {
    out.Provider = cfg.Provider;
    out.ModelName = cfg.Model;
  } else {
    out.Provider = req.Model.Provider;
    out.ModelName = req.Model.ModelName;
    out.Endpoint = req.Model.Endpoint;
    out.APIKey = req.Model.APIKey;
    out.Reasoning = req.Model.Reasoning;
    out.ReasoningContentMode = req.Model.ReasoningContentMode;
    out.APIFormat = req.Model.APIFormat;
  }
  return out;
}

namespace {

namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;
using dispatch::Request;
using dispatch::Responder;

constexpr int64_t defaultIMCompactThreshold = 350000;
constexpr std::string_view defaultIMCompactProvider = "quillo";
constexpr std::string_view defaultIMCompactModel = "deepseek-v4-flash-0731";

const base::Error ErrIMCompactAdmissionLost = base::New("IM compact persistence admission lost");
const base::Error ErrIMCompactorUnavailable = base::New("IM history compactor is unavailable");

// countingCompactor serves until a summarising compactor is installed: it counts the session's
// history (about four bytes a token) and compacts nothing, refusing histories over the threshold
// rather than claiming to have summarised them.
base::Result<CompactOutcome> countingCompactor(const base::Context& ctx, const CompactRequest& req,
                                               const CompactHooks&, std::shared_ptr<store::ConversationStore> st) {
  if (!st) return std::unexpected(base::New("conversation store is unavailable"));
  auto page = st->ReadEventPage(ctx, req.SessionID, store::EventPageQuery{});
  if (!page) return std::unexpected(page.error());
  int64_t bytes = 0;
  for (const auto& r : page->Items) bytes += static_cast<int64_t>(r.Data.size());
  CompactOutcome out;
  out.OriginalTokens = (bytes + 3) / 4;
  if (out.OriginalTokens <= req.Threshold) return out;
  return std::unexpected(ErrIMCompactorUnavailable);
}

// The answer is sent waiting for room in the outgoing queue: a client that asked for a compaction
// must learn its outcome even when notifications crowd the queue. Only token usage reports, which
// the client can do without, are offered without waiting.
void compact(const Services& svc, const base::Context& ctx, const Request& request,
             const protocol::IMMemoryCompactRequest& req, dispatch::Lease lease, Responder rsp) {
  const std::string& id = request.ID;
  CompactHooks hooks;
  hooks.Release = lease.Releaser();
  hooks.AdmitDetached = [&svc]() -> base::Result<std::function<void()>> {
    auto a = svc.Borrow();
    if (!a.Admitted) return std::unexpected(ErrIMCompactAdmissionLost);
    return a.Release;
  };
  if (req.SessionID.empty() || req.Threshold < 0) {
    dispatch::rejectInvalidParams(
        ctx, rsp, "session", "im.memory_compact", "invalid_params", id, req.SessionID,
        errs::InvalidField(req.SessionID.empty() ? "session_id" : "threshold",
                           base::New("session_id is required and threshold must be non-negative")));
    return;
  }
  CompactRequest creq = svc.Request(req);
  if (creq.Threshold == 0) creq.Threshold = defaultIMCompactThreshold;
  if (creq.Provider.empty() && creq.ModelName.empty()) {
    creq.Provider = std::string(defaultIMCompactProvider);
    creq.ModelName = std::string(defaultIMCompactModel);
  }
  logs::WithContext(ctx)
      ->WithFields({"component", "session", "operation", "im.memory_compact", "stage", "start", "rpc_request_id",
                    quillo::internal::diagnosticlog::SafeRequestID(id), "session_id",
                    rer_over::pkg::diagnosticlog::truncate(creq.SessionID, 128), "threshold", creq.Threshold,
                    "model_provider", creq.Provider, "model", creq.ModelName})
      ->Info("IM compact started");

  std::shared_ptr<store::ConversationStore> st = lease.Binding() ? lease.Binding()->Store : svc.CurrentStore();
  CompactFunc fn = svc.Compactor ? svc.Compactor() : CompactFunc{};
  if (!fn) fn = countingCompactor;
  // A session the account does not hold is refused as such: the local store knows a session only by
  // its events, and would read it as an empty history.
  auto outcome = [&]() -> base::Result<CompactOutcome> {
    if (st) {
      auto known = st->GetSession(ctx, creq.SessionID);
      if (!known && base::Is(known.error(), store::ErrSessionNotFound)) return std::unexpected(known.error());
    }
    return fn(ctx, creq, hooks, std::move(st));
  }();
  if (!outcome) {
    const auto& err = outcome.error();
    dispatch::logRequestFailure(ctx, "session", "im.memory_compact", "compact", id, creq.SessionID, err);
    if (base::Is(err, ErrIMCompactAdmissionLost)) {
      rsp.FailSpec(errs::NewAccountUnavailableErrorSpec(svc.Readiness()));
    } else if (base::Is(err, store::ErrSessionNotFound)) {
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    } else {
      rsp.FailCode(errs::CodeInvalidRequest);
    }
    return;
  }
  for (const auto& report : outcome->TokenUsageReports) {
    if (auto err = svc.SendTokenUsage(creq.SessionID, outcome->GroupID, report))
      logs::WithContext(ctx)->WithError(err)->Warn("send IM compact token usage failed");
  }
  dispatch::sendWithRunMetadata(
      ctx, rsp, protocol::IMMemoryCompactResult{outcome->Executed, outcome->OriginalTokens, outcome->CompactedTokens});
}

}  // namespace

base::Error Register(dispatch::Table& t, Services svc) {
  if (!svc.Admit || !svc.Borrow || !svc.CurrentStore || !svc.Readiness || !svc.Request || !svc.SendTokenUsage)
    return base::New("immemory methods: missing services");
  auto shared = std::make_shared<const Services>(std::move(svc));
  dispatch::Stages<protocol::IMMemoryCompactRequest> stages{
      .Admission = shared->Admit,
      .Decode = [](std::string_view raw,
                   protocol::IMMemoryCompactRequest& out) { return protocol::UnmarshalValue(raw.empty() ? "null" : raw, out); },
      .Rejected = [](const base::Context& ctx, const Request& req, const protocol::IMMemoryCompactRequest& p,
                     const base::Error& err) {
        dispatch::logRequestFailure(ctx, "session", "im.memory_compact", "parse_params", req.ID, p.SessionID, err);
      }};
  return t.Serve<protocol::IMMemoryCompactRequest>(
      protocol::MethodIMMemoryCompact, dispatch::Scope::Session, dispatch::Access::LoggedIn, std::move(stages),
      [shared](const base::Context& ctx, const Request& req, protocol::IMMemoryCompactRequest p, dispatch::Lease lease,
               Responder rsp) { compact(*shared, ctx, req, p, std::move(lease), std::move(rsp)); });
}

}  // namespace quillo::core::methods::immemory
