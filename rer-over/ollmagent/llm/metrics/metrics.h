// The model layer's metrics, registered once while the process starts, the two retry collectors,
// and MetricsTracer, the Tracer that records model calls into them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace rer_over::ollmagent::llm::metrics {

// The handles other parts of the model layer feed directly.
const ::rer_over::pkg::metrics::api::CounterMetric& ASRErrorTotal();  // model, provider, gateway_code, code
const ::rer_over::pkg::metrics::api::LatencyRawMetric& ORBRequestDuration();  // api, code
const ::rer_over::pkg::metrics::api::CounterMetric& DSMLLeakDetectTotal();    // model, kind

// CollectLLMRetry counts a retry of a model call; attempts count from 1.
void CollectLLMRetry(std::string_view model, std::string_view provider, std::string_view gatewayCode,
                     int attempt);
// CollectLLMRetryExhausted counts a model call given up after the retries made.
void CollectLLMRetryExhausted(std::string_view model, std::string_view provider, std::string_view gatewayCode,
                              int attempts);

using ParseErrFunc = std::function<std::string(const base::Error&)>;

class MetricsTracer final : public Tracer {
 public:
  // WithParseErrFunc replaces the function that gives the `code` labels.
  MetricsTracer& WithParseErrFunc(ParseErrFunc f) {
    parseErrFunc = std::move(f);
    return *this;
  }

  void CollectAIGatewayDuration(std::string_view model, std::string_view provider,
                                std::string_view productName, std::string_view intentionCode, double seconds,
                                std::string_view source, std::string_view finishReason,
                                const base::Error& err, std::string_view apiVersion) const override;
  void CollectAIGatewayErrorMapping(std::string_view model, std::string_view provider,
                                    std::string_view productName, std::string_view intentionCode,
                                    const base::Error& err) const override;
  void CollectLLMRequestCount(std::string_view model, std::string_view provider, std::string_view productName,
                              std::string_view intentionCode, std::string_view source, std::string_view agent,
                              std::string_view apiVersion, std::string_view plan) const override;
  void CollectLLMTokenUsed(int64_t count, std::string_view model, std::string_view provider,
                           std::string_view productName, std::string_view intentionCode,
                           std::string_view usageKind, std::string_view source, std::string_view agent,
                           std::string_view apiVersion, std::string_view plan) const override;
  void CollectLiveSSRDecrement(std::string_view endpoint, std::string_view category,
                               std::string_view productName, std::string_view intentionCode) const override;
  void CollectLiveSSRIncrement(std::string_view endpoint, std::string_view category,
                               std::string_view productName, std::string_view intentionCode) const override;
  void CollectMCPToolsDuration(std::string_view toolName, std::string_view productName,
                               std::string_view intentionCode, const base::Error& err,
                               double seconds) const override;
  void CollectSSEInterval(std::string_view model, std::string_view provider, std::string_view productName,
                          std::string_view intentionCode, double seconds, std::string_view source,
                          std::string_view apiVersion) const override;
  void CollectTPOT(std::string_view model, std::string_view provider, std::string_view productName,
                   std::string_view intentionCode, double seconds, std::string_view source,
                   std::string_view apiVersion) const override;
  void CollectTTFB(std::string_view model, std::string_view provider, std::string_view productName,
                   std::string_view intentionCode, double seconds, std::string_view source,
                   std::string_view apiVersion) const override;
  void CollectToolArgsRepair(std::string_view toolName, std::string_view result) const override;

 private:
  std::string code(const base::Error& err) const { return parseErrFunc ? parseErrFunc(err) : "unknown"; }
  ParseErrFunc parseErrFunc;
};

// NewMetricsTracer returns a tracer whose `code` label is "unknown" for every error, none included.
MetricsTracer NewMetricsTracer();

}  // namespace rer_over::ollmagent::llm::metrics
