#include "adk/extagent/agentmetrics/agentmetrics.h"

#include <gtest/gtest.h>

#include "adk/sandbox/errs/errs.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "testsupport/ok.h"

namespace adk::extagent::agentmetrics {
namespace {

namespace llm = rer_over::ollmagent::llm;
namespace qerr = rer_over::qvoclients::errors;
namespace errs = adk::sandbox::errs;

base::Error modelError(std::string code, int http, base::Error inner = {}) {
  llm::Error e;
  e.Code = std::move(code);
  e.HTTPCode = http;
  e.Message = "m";
  e.InnerErr = std::move(inner);
  return llm::NewError(std::move(e));
}

base::Error backendError(std::string http, std::string biz, std::string errNo) {
  return qerr::NewError(
      qerr::Error(base::New("backend said no"), std::move(http), std::move(biz), std::move(errNo)));
}

TEST(AgentMetrics, TheFiveRegistrations) {
  api::internal::Registry registry;
  auto backend = std::make_shared<api::RecordingFactory>();
  ASSERT_OK(registry.SetBackend(backend));
  (void)internal::Register(registry);
  EXPECT_EQ(backend->Made(), (std::vector<std::string>{
                                 "latency quillo_agents_cc_ds_latency_seconds [source status] [1 2.5 5 10 15 "
                                 "30 60 120 180 240 360 480 600]",
                                 "counter quillo_agents_cc_tool_result_type_total [tool error_type]",
                                 "histogram quillo_agents_cc_turn_duration_seconds [mode model thinking "
                                 "result] [0.1 0.25 0.5 1 2 5 10 20 40 60]",
                                 "histogram quillo_agents_cc_turn_first_feedback_seconds [mode model "
                                 "thinking result] [0.05 0.1 0.25 0.5 1 2 5 10 20 40]",
                                 "counter quillo_agents_cc_turn_tool_call_count [mode model thinking result]",
                             }));
}

TEST(AgentMetrics, RecordsToolResultsAndDataSourceLatency) {
  api::internal::Registry registry;
  auto backend = std::make_shared<api::RecordingFactory>();
  const Metrics m = internal::Register(registry);  // made before the backend, switched over to it
  ASSERT_OK(registry.SetBackend(backend));
  m.CollectToolResult("url_fetch", {});
  m.CollectToolResult("url_fetch", modelError("", 503));
  m.CollectDataSourceLatency("macro", "success", std::chrono::milliseconds(250));
  EXPECT_EQ(backend->Take(), (std::vector<std::string>{
                                 "add quillo_agents_cc_tool_result_type_total 1 {url_fetch,ok}",
                                 "add quillo_agents_cc_tool_result_type_total 1 {url_fetch,LLMServerError}",
                                 "latency quillo_agents_cc_ds_latency_seconds 0.25 {macro,success}",
                             }));
  // The package's own handles record without a backend (nothing to see, nothing fails).
  CollectToolResult("url_fetch", base::New("x"));
  CollectDataSourceLatency("macro", "error", std::chrono::seconds(1));
}

TEST(AgentMetrics, ErrorTypes) {
  struct typeCase {
    const char* name;
    base::Error err;
    std::string want;
  };
  const base::Error coded = errs::New(errs::Code::Timeout, "slow");
  const typeCase cases[] = {
      {"no error", {}, "ok"},
      {"coded error", coded, "Timeout"},
      {"coded error wrapped", base::Errorf("tool: %w", errs::New(errs::Code::RateLimited, "r")),
       "RateLimited"},
      {"coded error after a model error in the chain", base::Join(modelError("ModelLimitError", 429), coded),
       "Timeout"},
      {"coded error below a model error", modelError("X", 500, coded), "Timeout"},
      {"unknown code", errs::New(static_cast<errs::Code>(99), "u"), "Unknown"},
      {"model error code wins over its HTTP code", modelError("GateWayLimitError", 429), "GateWayLimitError"},
      {"model 429", modelError("", 429), "LLMRateLimited"},
      {"model 404", modelError("", 404), "LLMClientError"},
      {"model 400", modelError("", 400), "LLMClientError"},
      {"model 503", modelError("", 503), "LLMServerError"},
      {"model 0", modelError("", 0), "LLMError"},
      {"model 302", modelError("", 302), "LLMError"},
      {"model error wrapped", base::Errorf("call: %w", modelError("", 429)), "LLMRateLimited"},
      {"backend status", backendError("403", "NoPermission", "PermissionDenied"), "NoPermission"},
      {"backend error number", backendError("403", "", "PermissionDenied"), "PermissionDenied"},
      {"backend HTTP status", backendError("404", "", ""), "404"},
      {"backend \"\", \"OK\", \"500\"", backendError("500", "", "OK"), "InternalError"},
      {"backend OK status", backendError("200", "OK", "x"), "InternalError"},
      {"backend view empty", backendError("", "", ""), "InternalError"},
      {"plain error", base::New("boom"), "InternalError"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorType(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace adk::extagent::agentmetrics
