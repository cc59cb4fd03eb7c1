#include "adk/extagent/unifiedtracing/unifiedtracing.h"

#include <cmath>

#include "base/overloaded.h"

namespace adk::extagent::unifiedtracing {

namespace v3 = rer_over::ollmagent::agui::v3;

base::Result<std::optional<TracingRuntime>> BuildTracingRuntime(const UnifiedTracingConfig* cfg) {
  namespace ut = ::adk::unifiedtracing;
  if (!cfg) return std::optional<TracingRuntime>();
  if (cfg->Tracer && cfg->ClientTracer) {
    return std::unexpected(base::New("unifiedtracing: Tracer and ClientTracer are mutually exclusive"));
  }
  if (auto err = cfg->Opts.Validate()) return std::unexpected(err);
  if (!cfg->Tracer && !cfg->ClientTracer)
    return std::unexpected(base::New("unifiedtracing: Tracer or ClientTracer is required"));

  TracingRuntime rt;
  const InvokeOpts opts = cfg->Opts;
  rt.AgentName = opts.ResolvedAgentName();
  InvokeOpts compactOpts = opts;
  compactOpts.AgentName = ut::CompactAgentName(opts.AgentName);
  auto client = cfg->ClientTracer;
  auto tracer = cfg->Tracer;
  if (client) {
    rt.Interceptor = ut::NewClientInterceptor(client, opts);
    rt.CompactInterceptor = ut::NewClientInterceptor(client, compactOpts);
    rt.Wrap = [client, opts](std::shared_ptr<agents::Agent> agent) {
      return ut::WrapAgentClient(std::move(agent), client, opts);
    };
  } else {
    rt.Interceptor = ut::NewInterceptorWithOptions(tracer, opts);
    rt.CompactInterceptor = ut::NewInterceptorWithOptions(tracer, compactOpts);
    rt.Wrap = [tracer, opts](std::shared_ptr<agents::Agent> agent) {
      return ut::WrapAgent(std::move(agent), tracer, opts);
    };
  }
  agents::InterceptorPtr ic = rt.Interceptor;
  rt.SummaryHook = [tracer, client, ic, compactOpts](
                       const base::Context& ctx, const llm::ChatModelPtr& model,
                       const std::vector<llm::Message>& messages, const SummaryGenerateFunc& generate,
                       const llm::Parameters& params) -> base::Result<SummaryOutput> {
    const std::string modelName = model ? model->Name() : std::string();
    auto gen = [&](const base::Context& c) { return generate(c, messages, params); };
    if (client) {
      // The summary's span hangs below the main agent's running turn.
      return ut::ObserveSummaryGenerateClient(ut::ContextWithActiveTurn(ctx, ic), client,
                                              compactOpts.AgentName, modelName, gen, messages, &compactOpts);
    }
    return ut::ObserveSummaryGenerate(ctx, tracer, compactOpts.AgentName, modelName, gen, messages,
                                      &compactOpts);
  };
  return std::optional<TracingRuntime>(std::move(rt));
}

int64_t CachedTokensOf(const CacheTokenValue& v) {
  return std::visit(base::Overloaded{
                        [](std::monostate) -> int64_t { return 0; },
                        [](int64_t i) { return i; },
                        [](double d) -> int64_t { return std::isfinite(d) ? static_cast<int64_t>(std::trunc(d)) : 0; },
                        [](const llm::CacheTokens& r) { return r.CachedTokens; },
                        [](const llm::CacheTokens* p) -> int64_t { return p ? p->CachedTokens : 0; },
                    },
                    v);
}

void UsageInterceptor::Add(const std::string& model, int64_t prompt, int64_t cached, int64_t completion) {
  std::lock_guard l(mu_);
  auto& t = models_[model];
  t.PromptTokens += prompt;
  t.CachedTokens += cached;
  t.CompletionTokens += completion;
}

agents::MessagesResult UsageInterceptor::AfterChatModel(const base::Context&, agents::RunningAgent& ra,
                                                        std::vector<llm::Message> messages,
                                                        const base::Error& err) {
  if (ra.Agent()) {
    const llm::Usage u = ra.CurrentTurnInfo().Usage;
    const int64_t cached = u.CacheTokens ? CachedTokensOf(*u.CacheTokens) : 0;
    Add(ra.ModelName(), u.PromptTokens, cached, u.CompletionTokens);
  }
  return {std::move(messages), err};
}

agents::ToolOutput UsageInterceptor::AfterToolCall(const base::Context&, agents::RunningAgent&,
                                                   const llm::ToolCall& call, llm::ContentPtr result,
                                                   const base::Error& err) {
  {
    std::lock_guard l(mu_);
    ++tools_[call.Function.Name];
  }
  return {std::move(result), err};
}

std::optional<v3::UsageSummary> UsageInterceptor::Snapshot() const {
  std::lock_guard l(mu_);
  if (models_.empty() && tools_.empty()) return std::nullopt;
  return v3::UsageSummary{models_, tools_};
}

}  // namespace adk::extagent::unifiedtracing
