// immemory/compact: compaction of a session's offline IM history into a summary.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/run_events.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {

namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;

constexpr int64_t defaultIMCompactThreshold = 350000;
constexpr std::string_view defaultIMCompactProvider = "quillo";
constexpr std::string_view defaultIMCompactModel = "deepseek-v4-flash-0731";

const base::Error ErrIMCompactAdmissionLost = base::New("IM compact persistence admission lost");
const base::Error ErrIMCompactorUnavailable = base::New("IM history compactor is unavailable");

// countingCompactor serves until a summarising compactor is installed: it counts the session's
// history (about four bytes a token) and compacts nothing, refusing histories over the threshold
// rather than claiming to have summarised them.
base::Result<MessageProcessor::IMCompactOutcome> countingCompactor(
    const base::Context& ctx, const MessageProcessor::IMCompactRequest& req,
    const MessageProcessor::IMCompactHooks&, std::shared_ptr<store::ConversationStore> st) {
  if (!st) return std::unexpected(base::New("conversation store is unavailable"));
  auto page = st->ReadEventPage(ctx, req.SessionID, store::EventPageQuery{});
  if (!page) return std::unexpected(page.error());
  int64_t bytes = 0;
  for (const auto& r : page->Items) bytes += static_cast<int64_t>(r.Data.size());
  MessageProcessor::IMCompactOutcome out;
  out.OriginalTokens = (bytes + 3) / 4;
  if (out.OriginalTokens <= req.Threshold) return out;
  return std::unexpected(ErrIMCompactorUnavailable);
}

}  // namespace

void MessageProcessor::SetIMHistoryCompactor(IMHistoryCompactFunc fn) {
  std::lock_guard g(imCompactorMu_);
  imCompactor_ = std::move(fn);
}

MessageProcessor::IMCompactRequest MessageProcessor::imMemoryCompactRequest(
    const protocol::IMMemoryCompactRequest& req) const {
  IMMemoryCompactConfig cfg = imMemoryCompactConfig();
  IMCompactRequest out;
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

// The answer is sent waiting for room in the outgoing queue: a client that asked for a compaction
// must learn its outcome even when notifications crowd the queue. Only token usage reports, which
// the client can do without, are offered without waiting.
}  // namespace

void serveIMMemoryCompact(MessageProcessor& p, const base::Context& ctx, const dispatch::Request& request,
                          dispatch::Responder rsp) {
  const std::string& id = request.ID;
  auto adm = p.admitPersistenceOperation(rsp);
  if (!adm.Admitted) return;
  auto released = std::make_shared<std::once_flag>();
  auto release = [released, rel = adm.Release] {
    std::call_once(*released, [&] {
      if (rel) rel();
    });
  };
  struct releaseOnExit {
    std::function<void()> fn;
    ~releaseOnExit() { fn(); }
  } guard{release};
  MessageProcessor::IMCompactHooks hooks;
  hooks.Release = release;
  hooks.AdmitDetached = [&p]() -> base::Result<std::function<void()>> {
    auto a = p.admitPersistence().Admission;
    if (!a.Admitted) return std::unexpected(ErrIMCompactAdmissionLost);
    return a.Release;
  };

  protocol::IMMemoryCompactRequest req;
  if (auto err = protocol::UnmarshalValue(request.Params.empty() ? "null" : request.Params, req)) {
    logRequestFailure(ctx, "session", "im.memory_compact", "parse_params", id, req.SessionID, err);
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (req.SessionID.empty() || req.Threshold < 0) {
    logRequestFailure(ctx, "session", "im.memory_compact", "invalid_params", id, req.SessionID,
                      base::New("session_id is required and threshold must be non-negative"));
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto creq = p.imMemoryCompactRequest(req);
  if (creq.Threshold == 0) creq.Threshold = defaultIMCompactThreshold;
  if (creq.Provider.empty() && creq.ModelName.empty()) {
    creq.Provider = std::string(defaultIMCompactProvider);
    creq.ModelName = std::string(defaultIMCompactModel);
  }
  logs::WithContext(ctx)
      ->WithFields({"component", "session", "operation", "im.memory_compact", "stage", "start",
                    "rpc_request_id", internal::diagnosticlog::SafeRequestID(id), "session_id",
                    rer_over::pkg::diagnosticlog::truncate(creq.SessionID, 128), "threshold", creq.Threshold,
                    "model_provider", creq.Provider, "model", creq.ModelName})
      ->Info("IM compact started");

  std::shared_ptr<store::ConversationStore> st =
      adm.Binding ? adm.Binding->Store : p.Persistence()->ConversationStore();
  auto outcome = p.runIMHistoryCompactor(ctx, creq, hooks, st);
  if (!outcome) {
    const auto& err = outcome.error();
    logRequestFailure(ctx, "session", "im.memory_compact", "compact", id, creq.SessionID, err);
    if (base::Is(err, ErrIMCompactAdmissionLost)) {
      rsp.FailSpec(errs::NewAccountUnavailableErrorSpec(p.AccountReadiness()));
    } else if (base::Is(err, store::ErrSessionNotFound)) {
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    } else {
      rsp.FailCode(errs::CodeInvalidRequest);
    }
    return;
  }
  for (const auto& report : outcome->TokenUsageReports) {
    if (auto err = p.RunEvents()->trySendTokenUsageNotification(creq.SessionID, outcome->GroupID, report)) {
      logs::WithContext(ctx)->WithError(err)->Warn("send IM compact token usage failed");
    }
  }
  sendWithRunMetadata(
      ctx, rsp, protocol::IMMemoryCompactResult{outcome->Executed, outcome->OriginalTokens, outcome->CompactedTokens});
}

base::Result<MessageProcessor::IMCompactOutcome> MessageProcessor::runIMHistoryCompactor(
    const base::Context& ctx, const IMCompactRequest& req, const IMCompactHooks& hooks,
    std::shared_ptr<store::ConversationStore> st) {
  IMHistoryCompactFunc fn;
  {
    std::lock_guard g(imCompactorMu_);
    fn = imCompactor_;
  }
  if (!fn) fn = countingCompactor;
  return fn(ctx, req, hooks, std::move(st));
}


}  // namespace quillo::core::processor
