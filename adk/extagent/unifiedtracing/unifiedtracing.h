// What tracing and usage accounting an agent gets. The tracing runtime turns the host's settings
// (a server-side or a client-side span tracer, and the invocation options) into a span interceptor,
// a wrapper that makes each run one agent-invocation span and a hook that records compaction's
// summary generation. The usage interceptor counts model tokens per model and calls per tool.
//
//   auto rt = unifiedtracing::BuildTracingRuntime(cfg.get());
//   if (!rt) return std::unexpected(rt.error());
//   auto usage = std::make_shared<unifiedtracing::UsageInterceptor>();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adk/extagent/aguicallback/aguicallback.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "unified-tracing/sdk/encrypt/encrypt.h"

namespace adk::extagent::unifiedtracing {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;

// Sanitizer cleans captured text; ctx is the capturing caller's (its values reach a redactor).
class Sanitizer {
 public:
  virtual ~Sanitizer() = default;
  virtual std::string Sanitize(const base::Context& ctx, std::string_view text) const = 0;
};
using SanitizerPtr = std::shared_ptr<const Sanitizer>;

// Encryptor seals captured content; the capture options only carry it.
using Encryptor = ::unified_tracing::sdk::encrypt::Encryptor;

// SpanCaptureOptions: what span content is captured and how it is cleaned.
struct SpanCaptureOptions {
  bool EncryptEnabled = false;
  std::shared_ptr<const unifiedtracing::Encryptor> Encryptor;
  SanitizerPtr Sanitizer;
};

// InvokeOpts are the invocation options of an agent's spans.
struct InvokeOpts {
  std::string SandboxType;  // "", "cloud" or "local"
  std::string AgentName;
  std::string AgentID;
  std::string Role;
  std::string Model;
  std::string Provider;
  std::string UserID;
  std::string ConversationID;
  std::string TraceID;
  std::shared_ptr<const SpanCaptureOptions> Capture;

  base::Error Validate() const;
};

// SummaryOutput is what one summary generation gives.
struct SummaryOutput {
  std::string Summary;
  llm::Usage Usage;
};
using SummaryGenerateFunc = std::function<base::Result<SummaryOutput>(
    const base::Context&, const std::vector<llm::Message>&, const llm::Parameters&)>;
// SummaryGenerateHook is wrapped around every summary generation of compaction.
using SummaryGenerateHook = std::function<base::Result<SummaryOutput>(
    const base::Context&, const llm::ChatModelPtr&, const std::vector<llm::Message>&,
    const SummaryGenerateFunc&, const llm::Parameters&)>;

// SpanTracer is the tracing layer of one side (server or client): its span interceptor, its traced
// agent and its summary observer.
class SpanTracer {
 public:
  virtual ~SpanTracer() = default;
  virtual agents::InterceptorPtr NewInterceptor(const InvokeOpts& opts, const std::string& agentName) = 0;
  virtual std::shared_ptr<agents::Agent> WrapAgent(std::shared_ptr<agents::Agent> agent,
                                                   const InvokeOpts& opts) = 0;
  virtual base::Result<SummaryOutput> ObserveSummaryGenerate(
      const base::Context& ctx, const std::string& agentName, const std::string& modelName,
      const SummaryGenerateFunc& generate, const std::vector<llm::Message>& messages,
      const llm::Parameters& params, const InvokeOpts& opts) = 0;
};
// ClientTracer is the client-side tracer; it also makes a turn span of its interceptor the
// context's current span.
class ClientTracer : public SpanTracer {
 public:
  virtual base::Context ContextWithActiveTurn(const base::Context& ctx, const agents::InterceptorPtr& ic) = 0;
};

// UnifiedTracingConfig: exactly one of the tracers, and the options.
struct UnifiedTracingConfig {
  std::shared_ptr<SpanTracer> Tracer;
  std::shared_ptr<unifiedtracing::ClientTracer> ClientTracer;
  InvokeOpts Opts;
};

// TracingRuntime is what an agent gets of tracing.
struct TracingRuntime {
  agents::InterceptorPtr Interceptor;
  std::function<std::shared_ptr<agents::Agent>(std::shared_ptr<agents::Agent>)> Wrap;
  SummaryGenerateHook SummaryHook;
  std::string AgentName;
};

// BuildTracingRuntime: null settings give no runtime and no error.
base::Result<std::optional<TracingRuntime>> BuildTracingRuntime(const UnifiedTracingConfig* cfg);

// CacheTokenValue is a cache-token count as it may be given: none, an integer, a floating-point
// number, a cache-tokens record or a pointer to one.
using CacheTokenValue = std::variant<std::monostate, int64_t, double, llm::CacheTokens, const llm::CacheTokens*>;

// CachedTokensOf reads a cache-token value: an integer as itself, a cache-tokens record (or a
// pointer to one) as its CachedTokens, a floating-point number truncated; else 0.
int64_t CachedTokensOf(const CacheTokenValue& v);

// UsageInterceptor counts, over every run of its agent, the tokens of each model and the calls of
// each tool. Safe from the loop's tasks.
class UsageInterceptor final : public agents::BaseInterceptor, public aguicallback::UsageSnapshotProvider {
 public:
  agents::MessagesResult AfterChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                        std::vector<llm::Message> messages, const base::Error& err) override;
  agents::ToolOutput AfterToolCall(const base::Context& ctx, agents::RunningAgent& ra,
                                   const llm::ToolCall& call, llm::ContentPtr result,
                                   const base::Error& err) override;
  std::optional<rer_over::ollmagent::agui::v3::UsageSummary> Snapshot() const override;
  // Add counts one model call's usage (what AfterChatModel does with the loop's turn record).
  void Add(const std::string& model, int64_t prompt, int64_t cached, int64_t completion);

 private:
  mutable std::mutex mu_;
  std::map<std::string, rer_over::ollmagent::agui::v3::UsageTokens> models_;
  std::map<std::string, int64_t> tools_;
};

}  // namespace adk::extagent::unifiedtracing
