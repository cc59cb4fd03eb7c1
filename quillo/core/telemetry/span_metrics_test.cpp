#include "quillo/core/telemetry/span_metrics.h"

#include <gtest/gtest.h>

#include "quillo/core/telemetry/recording_recorder.h"
#include "testsupport/ok.h"

namespace quillo::core::telemetry {
namespace {

namespace tracing = ::rer_over::ollmagent::tracing;

const base::Time kStart = base::Time{} + std::chrono::hours(24 * 365 * 56);

tracing::SpanData span(std::string kind, std::string name, tracing::Attributes attrs, base::Error err = {},
                       base::Duration took = std::chrono::milliseconds(1500)) {
  tracing::SpanData d;
  d.Kind = std::move(kind);
  d.Name = std::move(name);
  d.StartTime = kStart;
  d.EndTime = kStart + took;
  d.Error = std::move(err);
  d.Attributes = std::move(attrs);
  return d;
}

std::vector<std::string> collect(const tracing::SpanData& d) {
  auto r = std::make_shared<RecordingRecorder>();
  SpanMetricsCollector c(r);
  EXPECT_OK(c.Collect(base::Context::Background(), d));
  return r->Lines(true);
}

TEST(SpanMetrics, ModelCallsCountUnderTheirModelsName) {
  using A = tracing::Attributes;
  struct Case {
    const char* what;
    A attrs;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the backend's model, its times and tokens",
       A{{"llm.provider", std::string("quillo_backend")},
         {"llm.model", std::string(" pro ")},
         {"llm.ttft_seconds", 0.25},
         {"llm.input_tokens", int64_t(120)},
         {"llm.output_tokens", int64_t(30)},
         {"llm.cached_tokens", int64_t(0)},
         {"llm.create_cache_tokens", int64_t(5)}},
       {"counter app_server_llm_requests_total 1 pro success",
        "histogram app_server_llm_duration_seconds 1.5 pro success",
        "histogram app_server_llm_ttft_seconds 0.25 pro success", "counter app_server_llm_tokens_total 120 pro input",
        "counter app_server_llm_tokens_total 30 pro output", "counter app_server_llm_tokens_total 5 pro cache_write"}},
      {"another provider", A{{"llm.provider", std::string("openai")}, {"llm.model", std::string("gpt")}},
       {"counter app_server_llm_requests_total 1 custom success",
        "histogram app_server_llm_duration_seconds 1.5 custom success"}},
      {"a blank model", A{{"llm.provider", std::string("quillo_backend")}, {"llm.model", std::string("  ")}},
       {"counter app_server_llm_requests_total 1 none success",
        "histogram app_server_llm_duration_seconds 1.5 none success"}},
      {"no provider", A{{"llm.model", std::string("pro")}},
       {"counter app_server_llm_requests_total 1 none success",
        "histogram app_server_llm_duration_seconds 1.5 none success"}},
      {"token counts and a time to first token of other types, or zero",
       A{{"llm.provider", std::string("quillo_backend")},
         {"llm.model", std::string("pro")},
         {"llm.ttft_seconds", 0.0},
         {"llm.input_tokens", 12.0},
         {"llm.output_tokens", std::string("30")},
         {"llm.cached_tokens", int64_t(-4)}},
       {"counter app_server_llm_requests_total 1 pro success",
        "histogram app_server_llm_duration_seconds 1.5 pro success"}},
      {"a provider given as a literal of another type",
       A{{"llm.provider", 7}, {"llm.model", std::string("pro")}},
       {"counter app_server_llm_requests_total 1 none success",
        "histogram app_server_llm_duration_seconds 1.5 none success"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect(span("llm_generate", "LLMGenerate", c.attrs)), c.lines) << c.what;

  EXPECT_EQ(collect(span("llm_generate", "LLMGenerate", {}, base::New("stream broke"))),
            (std::vector<std::string>{"counter app_server_llm_requests_total 1 none failure",
                                      "histogram app_server_llm_duration_seconds 1.5 none failure"}));
}

TEST(SpanMetrics, ToolCallsCountUnderTheirToolType) {
  using A = tracing::Attributes;
  struct Case {
    const char* what;
    std::string name;
    A attrs;
    std::string type;
  };
  const Case cases[] = {
      {"a connector category wins", "bash", A{{"tool.category", std::string("mcp.wind")}, {"tool.name", std::string("bash")}},
       "mcp.wind"},
      {"another category is no tool type", "x", A{{"tool.category", std::string("mcp.other")}}, "other"},
      {"the span name, folded", "Bash_Exec", A{}, "bash"},
      {"the tool name attribute", "x", A{{"tool.name", std::string("web_search")}}, "web"},
      {"the main agent's web tool", "web", A{}, "web"},
      {"an unknown tool name wins over the span name", "bash", A{{"tool.name", std::string("no_such_tool")}}, "other"},
      {"a blank tool name gives way to the span name", " Python ", A{{"tool.name", std::string("  ")}}, "python"},
      {"nothing to go by", "  ", A{}, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(span("tool_call", c.name, c.attrs)),
              (std::vector<std::string>{"counter app_server_tool_calls_total 1 " + c.type + " success none",
                                        "histogram app_server_tool_duration_seconds 1.5 " + c.type + " success none"}))
        << c.what;
  }
}

TEST(SpanMetrics, FailuresDurationsAndOtherKinds) {
  EXPECT_EQ(collect(span("tool_call", "bash", {}, base::Errorf("run: %w", base::Canceled))),
            (std::vector<std::string>{"counter app_server_tool_calls_total 1 bash failure canceled",
                                      "histogram app_server_tool_duration_seconds 1.5 bash failure canceled"}));
  EXPECT_EQ(collect(span("tool_call", "bash", {}, base::DeadlineExceeded)),
            (std::vector<std::string>{"counter app_server_tool_calls_total 1 bash failure timeout",
                                      "histogram app_server_tool_duration_seconds 1.5 bash failure timeout"}));
  // A span that ends at its start lasts 0 seconds; one without a start, or ending before it, has no duration.
  EXPECT_EQ(collect(span("tool_call", "bash", {}, {}, std::chrono::milliseconds(0))),
            (std::vector<std::string>{"counter app_server_tool_calls_total 1 bash success none",
                                      "histogram app_server_tool_duration_seconds 0 bash success none"}));
  auto unstarted = span("tool_call", "bash", {});
  unstarted.StartTime = base::Time{};
  EXPECT_EQ(collect(unstarted), (std::vector<std::string>{"counter app_server_tool_calls_total 1 bash success none"}));
  EXPECT_EQ(collect(span("llm_generate", "LLMGenerate", {}, {}, -std::chrono::milliseconds(1))),
            (std::vector<std::string>{"counter app_server_llm_requests_total 1 none success"}));

  for (const char* kind : {"agent_run", "agent_turn", "", "Tool_Call"})
    EXPECT_TRUE(collect(span(kind, "bash", {})).empty()) << kind;

  SpanMetricsCollector none(nullptr);
  EXPECT_OK(none.Collect(base::Context::Background(), span("tool_call", "bash", {})));
  EXPECT_OK(none.Shutdown(base::Context::Background()));
}

TEST(SpanMetrics, SpansOfTheProcessTracerReachTheRecorder) {
  auto r = std::make_shared<RecordingRecorder>();
  base::FakeClock clock(kStart);
  auto tracer = tracing::NewTracer(tracing::NewMultiCollector({std::make_shared<SpanMetricsCollector>(r)}), &clock);
  auto [ctx, s] = tracer->StartSpan(base::Context::Background(), "bash", std::string(tracing::SpanKindToolCall),
                                    {tracing::WithAttributes("tool.name", "bash")});
  clock.Advance(std::chrono::seconds(2));
  s->End();
  EXPECT_EQ(r->Lines(true), (std::vector<std::string>{"counter app_server_tool_calls_total 1 bash success none",
                                                      "histogram app_server_tool_duration_seconds 2 bash success none"}));
}

}  // namespace
}  // namespace quillo::core::telemetry
