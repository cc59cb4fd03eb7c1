// What tracing and usage accounting an agent gets. The tracing runtime turns the host's settings
// (a server-side SDK tracer or the export client's tracer, and the invocation options) into the
// span interceptors of the agent and of its compaction, a wrapper that makes each run one
// agent-invocation span and a hook that records compaction's summary generation (below the
// running turn on the client). The usage interceptor counts model tokens per model and calls per tool.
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
#include "adk/unifiedtracing/unifiedtracing.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "unified-tracing/sdk/client/client.h"
#include "unified-tracing/sdk/tracer/tracer.h"

namespace adk::extagent::unifiedtracing {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;

// The capture options, their sanitizer and the invocation options are the agent-run tracing's.
using Sanitizer = ::adk::unifiedtracing::contentcapture::Sanitizer;
using SanitizerPtr = ::adk::unifiedtracing::contentcapture::SanitizerPtr;
using Encryptor = ::adk::unifiedtracing::contentcapture::Encryptor;
using SpanCaptureOptions = ::adk::unifiedtracing::contentcapture::SpanCaptureOptions;
using InvokeOpts = ::adk::unifiedtracing::InvokeOpts;
using SummaryOutput = ::adk::unifiedtracing::SummaryOutput;

using SummaryGenerateFunc = std::function<base::Result<SummaryOutput>(
    const base::Context&, const std::vector<llm::Message>&, const llm::Parameters&)>;
// SummaryGenerateHook is wrapped around every summary generation of compaction.
using SummaryGenerateHook = std::function<base::Result<SummaryOutput>(
    const base::Context&, const llm::ChatModelPtr&, const std::vector<llm::Message>&,
    const SummaryGenerateFunc&, const llm::Parameters&)>;

// UnifiedTracingConfig: exactly one of the tracers (a server-side SDK tracer or the export
// client's tracer), and the options.
struct UnifiedTracingConfig {
  ::unified_tracing::sdk::tracer::Tracer Tracer;
  ::unified_tracing::sdk::client::ClientTracerPtr ClientTracer;
  InvokeOpts Opts;
};

// TracingRuntime is what an agent gets of tracing: the span interceptor of its loop, the one of
// its compaction (named CompactAgentName), the invocation wrapper and the summary hook.
struct TracingRuntime {
  agents::InterceptorPtr Interceptor;
  agents::InterceptorPtr CompactInterceptor;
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
