#include "rer-over/ollmagent/llm/metrics/metrics.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/context.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::metrics {
namespace {

namespace pmetrics = ::rer_over::pkg::metrics::api;

// llmBackend is the process's shared recording backend; null when another suite of this process
// installed a backend of its own first.
pmetrics::RecordingFactory* llmBackend() { return pmetrics::SharedRecordingFactory(); }

// Installing the backend makes the metrics in their order of declaration.
TEST(LLMMetrics, RegistrationsInTableOrder) {
  auto* backend = llmBackend();
  if (!backend) GTEST_SKIP() << "another suite of this process installed the backend";
  std::vector<std::string> got;
  for (const auto& line : backend->Made()) {
    // The backend clients' request metric is declared by their own package.
    if (line.find(" webdesk_dochelper_orb_request_duration_seconds_new ") != std::string::npos) continue;
    if (line.find(" webdesk_") != std::string::npos) got.push_back(line);
  }
  const std::vector<std::string> want = {
      "histogram webdesk_mcp_tools_duration_seconds [tool_name code product_name intention_code] "
      "[0.1 0.25 0.5 1 2.5 5 10 15 20 30 45 60 120 180]",
      "histogram webdesk_dochelper_model_ttfb [model provider product_name intention_code source "
      "api_version] "
      "[0.25 0.5 0.75 1 1.25 1.5 2 2.5 3.5 5 7.5 10 15 20 30 40 50 60]",
      "histogram webdesk_dochelper_sse_interval [model provider product_name intention_code source "
      "api_version] "
      "[0.01 0.02 0.03 0.04 0.05 0.06 0.07 0.08 0.09 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1 1.5 2 3 5 10 15 "
      "30]",
      "histogram webdesk_dochelper_ai_gateway_request_duration_seconds "
      "[model provider code product_name intention_code source api_version] "
      "[0.1 0.25 0.5 1 2.5 5 10 15 20 30 45 60 90 120 180]",
      "gauge webdesk_dochelper_live_sse_gauge [endpoint category product_name intention_code]",
      "counter webdesk_llm_tokens_used "
      "[model provider product_name intention_code usage source agent api_version plan]",
      "counter webdesk_llm_requests_total [model provider product_name intention_code source agent "
      "api_version plan]",
      "counter webdesk_tool_args_repair_total [tool_name result]",
      "histogram webdesk_llm_tpot_seconds [model provider product_name intention_code source api_version] "
      "[0.005 0.01 0.02 0.03 0.04 0.05 0.06 0.08 0.1 0.15 0.2 0.3 0.5 1]",
      "histogram webdesk_dochelper_orb_request_duration_seconds [api code] "
      "[0.1 0.25 0.5 1 2.5 5 10 15 20 30 45 60]",
      "counter webdesk_gateway_error_mapping_total [model provider product_name intention_code gateway_code "
      "code]",
      "counter webdesk_asr_error_total [model provider gateway_code code]",
      "counter webdesk_llm_retry_total [model provider gateway_code attempt]",
      "counter webdesk_llm_retry_exhausted_total [model provider gateway_code attempts]",
      "counter webdesk_llm_dsml_leak_detect_total [model kind]",
  };
  EXPECT_EQ(got, want);
}

// The backend is process-wide and set once, so everything recorded is checked in one test.
TEST(LLMMetrics, TracerAndCollectorsRecordIntoTheirMetrics) {
  auto* backend = llmBackend();
  if (!backend) GTEST_SKIP() << "another suite of this process installed the backend";
  backend->Take();
  auto tracer = NewMetricsTracer();
  tracer.CollectTTFB("m", "p", "prod", "intent", 0.5, "src", "chat_api");
  tracer.CollectLLMTokenUsed(0, "m", "p", "prod", "intent", "total_tokens", "src", "agent", "chat_api",
                             "plan");
  tracer.CollectAIGatewayDuration("m", "p", "prod", "intent", 2, "src", "stop", {}, "chat_api");
  tracer.CollectLiveSSRIncrement("m", "ai_gateway", "prod", "intent");
  tracer.CollectLiveSSRDecrement("m", "ai_gateway", "prod", "intent");
  CollectLLMRetry("m", "p", "RateLimit", 2);
  CollectLLMRetryExhausted("m", "p", "RateLimit", 3);
  EXPECT_EQ(backend->Take(),
            (std::vector<std::string>{
                "observe webdesk_dochelper_model_ttfb 0.5 {m,p,prod,intent,src,chat_api}",
                "add webdesk_llm_tokens_used 0 {m,p,prod,intent,total_tokens,src,agent,chat_api,plan}",
                "observe webdesk_dochelper_ai_gateway_request_duration_seconds 2 "
                "{m,p,unknown,prod,intent,src,chat_api}",
                "gauge webdesk_dochelper_live_sse_gauge 1 {m,ai_gateway,prod,intent}",
                "gauge webdesk_dochelper_live_sse_gauge -1 {m,ai_gateway,prod,intent}",
                "add webdesk_llm_retry_total 1 {m,p,RateLimit,2}",
                "add webdesk_llm_retry_exhausted_total 1 {m,p,RateLimit,3}",
            }));

  // Error mapping: only a gateway error with a code counts, and never a finish.
  Error rateLimit;
  rateLimit.Code = "RateLimit";
  FinishError finish;
  finish.SetReason("stop");
  finish.Cause = NewError(rateLimit);
  struct mappingCase {
    const char* name;
    base::Error err;
  };
  const mappingCase cases[] = {
      {"none", {}},
      {"empty code", NewError(Error{})},
      {"finish around error", NewFinishError(finish)},
      {"cancelled", base::Errorf("call: %w", base::Canceled)},
      {"plain", base::New("boom")},
      {"wrapped code", base::Errorf("gateway: %w", NewError(rateLimit))},
  };
  tracer.WithParseErrFunc(
      [](const base::Error& err) { return err ? std::string("mapped") : std::string("none"); });
  for (const auto& c : cases) tracer.CollectAIGatewayErrorMapping("m", "p", "prod", "intent", c.err);
  EXPECT_EQ(backend->Take(),
            (std::vector<std::string>{
                "add webdesk_gateway_error_mapping_total 1 {m,p,prod,intent,RateLimit,mapped}",
            }));

  NoopTracer noop;
  noop.CollectToolArgsRepair("t", "ok");
  EXPECT_TRUE(backend->Take().empty());
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::metrics
