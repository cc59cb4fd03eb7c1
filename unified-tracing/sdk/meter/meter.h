// The GenAI metrics a tracer may record: token usage and cost, operation and tool durations, time to
// first token and per output token, streaming outcomes, finish reasons, agent, session and
// compaction counts, and the request metrics of a server and of a model gateway. A Recorder holds one
// labelled family per metric in a metrics registry (nex/fulllink/internal/metrics: one registry for
// the process) and one recording operation per metric.
//
//   auto rec = meter::NewRecorder(registry, {.ExtraBaseLabels = {"tenant"}});
//   (*rec)->RecordTokenUsage(ctx, labels, "input", 120);
//
// Every metric carries the base labels model, agent, service, environment and the declared extra
// base labels, then its own. Values outside a metric's closed set are recorded under its fallback;
// a value that fails its condition records nothing. Nothing in the program makes a Recorder: a
// tracer without one records no metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nex/fulllink/internal/metrics/registry.h"

namespace unified_tracing::sdk::meter {

// Labels are the metric labels a tracer holds as defaults and each chat or tool span merges with
// its own values. Every operation returns a new value.
struct Labels {
  std::string Model;
  std::string Agent;
  std::string Service;
  std::string Environment;
  std::map<std::string, std::string> Extra;
  friend bool operator==(const Labels&, const Labels&) = default;

  // Merge: each field of other that is not empty wins; other's Extra entries overlay this one's.
  Labels Merge(const Labels& other) const;
  // WithExtra sets one Extra entry; an empty key changes nothing.
  Labels WithExtra(const std::string& key, const std::string& value) const;
  std::string ExtraValue(const std::string& key) const;
  Labels WithModel(std::string v) const;
  Labels WithAgent(std::string v) const;
  Labels WithService(std::string v) const;
  Labels WithEnvironment(std::string v) const;
};

// ServerRequestLabels are a server request as the server saw it.
struct ServerRequestLabels {
  std::string Method;
  std::string Route;
  std::string HTTPStatus;
  std::string Result;
};

// Extra labels may travel with a request's context; the context's entries win over a span's.
base::Context ContextWithExtraLabels(const base::Context& ctx, std::map<std::string, std::string> extra);
std::optional<std::map<std::string, std::string>> ExtraLabelsFromContext(const base::Context& ctx);
Labels MergeContextExtra(const base::Context& ctx, const Labels& labels);

// ChatRoundTracker counts the chat rounds of a conversation since its last compaction.
class ChatRoundTracker {
 public:
  void AddChatRound() { rounds_.fetch_add(1); }
  int32_t RoundsSinceLastCompact() const { return rounds_.load(); }
  void ResetAfterCompact() { rounds_.store(0); }

 private:
  std::atomic<int32_t> rounds_{0};
};
using ChatRoundTrackerPtr = std::shared_ptr<ChatRoundTracker>;

struct RecorderOptions {
  // ExtraBaseLabels are declared after the four default base labels; each must match
  // ^[a-zA-Z_][a-zA-Z0-9_]*$ and not be a reserved name.
  std::vector<std::string> ExtraBaseLabels;
  // Optional registers the metrics beyond the first six (token usage to finish reasons).
  bool Optional = true;
};

class Recorder;
using RecorderPtr = std::shared_ptr<const Recorder>;

// NewRecorder registers the families in registry (which outlives the recorder). A name already
// taken there, or a refused extra base label, is an error.
base::Result<RecorderPtr> NewRecorder(nex::fulllink::internal::metrics::Registry& registry, RecorderOptions opts = {});

class Recorder {
 public:
  std::vector<std::string> BaseLabelNames() const;

  void RecordTokenUsage(const base::Context& ctx, const Labels& l, const std::string& tokenType, double count) const;
  void RecordCost(const base::Context& ctx, const Labels& l, double cost) const;
  void RecordOperation(const base::Context& ctx, const Labels& l, const std::string& operation,
                       const std::string& toolName, double seconds, const base::Error& err) const;
  void RecordTTFT(const base::Context& ctx, const Labels& l, double seconds) const;
  void RecordStreamingCompletion(const base::Context& ctx, const Labels& l, const std::string& status, double count) const;
  void RecordFinishReason(const base::Context& ctx, const Labels& l, const std::string& reason) const;
  void IncActiveRequests(const base::Context& ctx, const Labels& l) const;
  void DecActiveRequests(const base::Context& ctx, const Labels& l) const;
  void RecordSSEInterval(const base::Context& ctx, const Labels& l, double seconds) const;
  void RecordSSEChunkSize(const base::Context& ctx, const Labels& l, double bytes) const;
  void IncServerInflight(const base::Context& ctx, const Labels& l, const ServerRequestLabels& r) const;
  void DecServerInflight(const base::Context& ctx, const Labels& l, const ServerRequestLabels& r) const;
  void RecordServerDuration(const base::Context& ctx, const Labels& l, const ServerRequestLabels& r, double seconds) const;
  void IncGatewayActive(const base::Context& ctx, const Labels& l, const std::string& provider) const;
  void DecGatewayActive(const base::Context& ctx, const Labels& l, const std::string& provider) const;
  void RecordGatewayDuration(const base::Context& ctx, const Labels& l, const std::string& provider, double seconds,
                             const base::Error& err) const;
  void RecordGatewayTTFB(const base::Context& ctx, const Labels& l, const std::string& provider, double seconds) const;
  void RecordTurnDuration(const base::Context& ctx, const Labels& l, double seconds, const base::Error& err) const;
  void RecordTurnToolCallCount(const base::Context& ctx, const Labels& l, int64_t count) const;
  void RecordToolDuration(const base::Context& ctx, const Labels& l, const std::string& toolName, double seconds,
                          const base::Error& err) const;
  void RecordToolOutputEstimateTokens(const base::Context& ctx, const Labels& l, const std::string& toolName,
                                      int64_t tokens, const base::Error& err) const;
  void RecordToolResult(const base::Context& ctx, const Labels& l, const std::string& toolName,
                        const base::Error& err) const;
  void RecordSessionTurnCount(const base::Context& ctx, const Labels& l, int64_t count) const;
  void RecordContextTokens(const base::Context& ctx, const Labels& l, const std::string& tokenType, double count) const;
  void RecordContextUsageRatio(const base::Context& ctx, const Labels& l, double ratio) const;
  void RecordAgentRequest(const base::Context& ctx, const Labels& l, const base::Error& err) const;
  void RecordSessionStatus(const base::Context& ctx, const Labels& l, const std::string& status) const;
  void RecordModelFallback(const base::Context& ctx, const Labels& l, const std::string& toModel,
                           const std::string& reason) const;
  void RecordRateLimited(const base::Context& ctx, const Labels& l, const std::string& provider) const;
  void RecordContextOverflow(const base::Context& ctx, const Labels& l) const;
  void RecordTokenBudgetExceeded(const base::Context& ctx, const Labels& l) const;
  void RecordContextCompact(const base::Context& ctx, const Labels& l, const base::Error& err) const;
  void RecordContextCompactWithRounds(const base::Context& ctx, const Labels& l, double rounds,
                                      const base::Error& err) const;
  void RecordCompactTokensSaved(const base::Context& ctx, const Labels& l, double tokens) const;
  void RecordSessionUserTurns(const base::Context& ctx, const Labels& l, int64_t count) const;
  void RecordSessionLowCacheHit(const base::Context& ctx, const Labels& l) const;
  void RecordRetry(const base::Context& ctx, const Labels& l, const base::Error& err) const;
  void RecordTurnFirstFeedback(const base::Context& ctx, const Labels& l, double seconds) const;
  // RecordTPOT observes the stream time per output token after the first.
  void RecordTPOT(const base::Context& ctx, const Labels& l, double streamSeconds, int64_t outputTokens) const;

  struct families;  // the registered families; defined with the operations

 private:
  friend base::Result<RecorderPtr> NewRecorder(nex::fulllink::internal::metrics::Registry&, RecorderOptions);
  std::shared_ptr<const families> f_;
  std::vector<std::string> baseLabelNames_;
};

namespace internal {
// The label value rules.
std::string normalizeFreeLabelValue(std::string_view v);  // trimmed, lower-cased, at most 128 bytes
std::string cutLabelBytes(std::string_view v);            // at most 128 bytes, never inside a character
std::string normalizeHTTPStatus(std::string_view v);
std::string serverStatus(const std::string& httpStatus, const std::string& result);
}  // namespace internal

}  // namespace unified_tracing::sdk::meter
