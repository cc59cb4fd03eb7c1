#include "rer-over/ollmagent/llm/metrics/metrics.h"

#include <array>
#include <memory>

#include "base/context.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace rer_over::ollmagent::llm::metrics {

namespace {

namespace pm = ::rer_over::pkg::metrics::api;

struct registered {
  std::shared_ptr<const pm::LatencyRawMetric> mcpToolsDuration, ttfb, sseInterval, gatewayDuration;
  std::shared_ptr<const pm::GaugeMetric> liveSSE;
  std::shared_ptr<const pm::CounterMetric> tokensUsed, requestsTotal, toolArgsRepair;
  std::shared_ptr<const pm::LatencyRawMetric> tpot, orbDuration;
  std::shared_ptr<const pm::CounterMetric> errorMapping, asrError, retry, retryExhausted, dsmlLeak;
};

// The metrics are registered once, in this order, before any model call.
const registered& reg() {
  static const registered* r = [] {
    const std::vector<std::string> callLabels{"model",          "provider", "product_name",
                                              "intention_code", "source",   "api_version"};
    auto* r = new registered;
    r->mcpToolsDuration = pm::RegisterLatencyRaw(
        "webdesk_mcp_tools_duration_seconds", {"tool_name", "code", "product_name", "intention_code"},
        {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 20, 30, 45, 60, 120, 180});
    r->ttfb = pm::RegisterLatencyRaw(
        "webdesk_dochelper_model_ttfb", callLabels,
        {0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 2.5, 3.5, 5, 7.5, 10, 15, 20, 30, 40, 50, 60});
    r->sseInterval =
        pm::RegisterLatencyRaw("webdesk_dochelper_sse_interval", callLabels,
                               {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0.1, 0.2, 0.3, 0.4,
                                0.5,  0.6,  0.7,  0.8,  0.9,  1,    1.5,  2,    3,    5,   10,  15,  30});
    r->gatewayDuration = pm::RegisterLatencyRaw(
        "webdesk_dochelper_ai_gateway_request_duration_seconds",
        {"model", "provider", "code", "product_name", "intention_code", "source", "api_version"},
        {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 20, 30, 45, 60, 90, 120, 180});
    r->liveSSE = pm::RegisterGauge("webdesk_dochelper_live_sse_gauge",
                                   {"endpoint", "category", "product_name", "intention_code"});
    r->tokensUsed =
        pm::RegisterCounter("webdesk_llm_tokens_used", {"model", "provider", "product_name", "intention_code",
                                                        "usage", "source", "agent", "api_version", "plan"});
    r->requestsTotal = pm::RegisterCounter(
        "webdesk_llm_requests_total",
        {"model", "provider", "product_name", "intention_code", "source", "agent", "api_version", "plan"});
    r->toolArgsRepair = pm::RegisterCounter("webdesk_tool_args_repair_total", {"tool_name", "result"});
    r->tpot = pm::RegisterLatencyRaw(
        "webdesk_llm_tpot_seconds", callLabels,
        {0.005, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.08, 0.1, 0.15, 0.2, 0.3, 0.5, 1});
    r->orbDuration = pm::RegisterLatencyRaw("webdesk_dochelper_orb_request_duration_seconds", {"api", "code"},
                                            {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 20, 30, 45, 60});
    r->errorMapping =
        pm::RegisterCounter("webdesk_gateway_error_mapping_total",
                            {"model", "provider", "product_name", "intention_code", "gateway_code", "code"});
    r->asrError =
        pm::RegisterCounter("webdesk_asr_error_total", {"model", "provider", "gateway_code", "code"});
    r->retry =
        pm::RegisterCounter("webdesk_llm_retry_total", {"model", "provider", "gateway_code", "attempt"});
    r->retryExhausted = pm::RegisterCounter("webdesk_llm_retry_exhausted_total",
                                            {"model", "provider", "gateway_code", "attempts"});
    r->dsmlLeak = pm::RegisterCounter("webdesk_llm_dsml_leak_detect_total", {"model", "kind"});
    return r;
  }();
  return *r;
}

// Registration happens while the process starts, not at the first call.
[[maybe_unused]] const bool kRegisteredAtStart = (reg(), true);

template <class... S>
std::array<std::string, sizeof...(S)> labels(const S&... s) {
  return {std::string(s)...};
}

}  // namespace

const pm::CounterMetric& ASRErrorTotal() { return *reg().asrError; }
const pm::LatencyRawMetric& ORBRequestDuration() { return *reg().orbDuration; }
const pm::CounterMetric& DSMLLeakDetectTotal() { return *reg().dsmlLeak; }

void CollectLLMRetry(std::string_view model, std::string_view provider, std::string_view gatewayCode,
                     int attempt) {
  reg().retry->Collect(labels(model, provider, gatewayCode, std::to_string(attempt)));
}

void CollectLLMRetryExhausted(std::string_view model, std::string_view provider, std::string_view gatewayCode,
                              int attempts) {
  reg().retryExhausted->Collect(labels(model, provider, gatewayCode, std::to_string(attempts)));
}

MetricsTracer NewMetricsTracer() {
  MetricsTracer t;
  t.WithParseErrFunc([](const base::Error&) { return std::string("unknown"); });
  return t;
}

void MetricsTracer::CollectAIGatewayDuration(std::string_view model, std::string_view provider,
                                             std::string_view productName, std::string_view intentionCode,
                                             double seconds, std::string_view source, std::string_view,
                                             const base::Error& err, std::string_view apiVersion) const {
  reg().gatewayDuration->Collect(
      seconds, labels(model, provider, code(err), productName, intentionCode, source, apiVersion));
}

void MetricsTracer::CollectAIGatewayErrorMapping(std::string_view model, std::string_view provider,
                                                 std::string_view productName, std::string_view intentionCode,
                                                 const base::Error& err) const {
  if (!err) return;
  if (base::As<FinishError>(err)) return;
  if (base::Is(err, base::Canceled)) return;
  const auto* e = base::As<Error>(err);
  if (!e || e->Code.empty()) return;
  reg().errorMapping->Collect(labels(model, provider, productName, intentionCode, e->Code, code(err)));
}

void MetricsTracer::CollectLLMRequestCount(std::string_view model, std::string_view provider,
                                           std::string_view productName, std::string_view intentionCode,
                                           std::string_view source, std::string_view agent,
                                           std::string_view apiVersion, std::string_view plan) const {
  reg().requestsTotal->Collect(
      labels(model, provider, productName, intentionCode, source, agent, apiVersion, plan));
}

void MetricsTracer::CollectLLMTokenUsed(int64_t count, std::string_view model, std::string_view provider,
                                        std::string_view productName, std::string_view intentionCode,
                                        std::string_view usageKind, std::string_view source,
                                        std::string_view agent, std::string_view apiVersion,
                                        std::string_view plan) const {
  reg().tokensUsed->CollectWithCount(
      count, labels(model, provider, productName, intentionCode, usageKind, source, agent, apiVersion, plan));
}

void MetricsTracer::CollectLiveSSRDecrement(std::string_view endpoint, std::string_view category,
                                            std::string_view productName,
                                            std::string_view intentionCode) const {
  reg().liveSSE->Dec(labels(endpoint, category, productName, intentionCode));
}

void MetricsTracer::CollectLiveSSRIncrement(std::string_view endpoint, std::string_view category,
                                            std::string_view productName,
                                            std::string_view intentionCode) const {
  reg().liveSSE->Inc(labels(endpoint, category, productName, intentionCode));
}

void MetricsTracer::CollectMCPToolsDuration(std::string_view toolName, std::string_view productName,
                                            std::string_view intentionCode, const base::Error& err,
                                            double seconds) const {
  reg().mcpToolsDuration->Collect(seconds, labels(toolName, code(err), productName, intentionCode));
}

void MetricsTracer::CollectSSEInterval(std::string_view model, std::string_view provider,
                                       std::string_view productName, std::string_view intentionCode,
                                       double seconds, std::string_view source,
                                       std::string_view apiVersion) const {
  reg().sseInterval->Collect(seconds,
                             labels(model, provider, productName, intentionCode, source, apiVersion));
}

void MetricsTracer::CollectTPOT(std::string_view model, std::string_view provider,
                                std::string_view productName, std::string_view intentionCode, double seconds,
                                std::string_view source, std::string_view apiVersion) const {
  reg().tpot->Collect(seconds, labels(model, provider, productName, intentionCode, source, apiVersion));
}

void MetricsTracer::CollectTTFB(std::string_view model, std::string_view provider,
                                std::string_view productName, std::string_view intentionCode, double seconds,
                                std::string_view source, std::string_view apiVersion) const {
  reg().ttfb->Collect(seconds, labels(model, provider, productName, intentionCode, source, apiVersion));
}

void MetricsTracer::CollectToolArgsRepair(std::string_view toolName, std::string_view result) const {
  reg().toolArgsRepair->Collect(labels(toolName, result));
}

}  // namespace rer_over::ollmagent::llm::metrics
