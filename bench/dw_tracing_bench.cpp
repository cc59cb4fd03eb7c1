// Per ended span: the clock offset the export client adds to its times (one lock, no allocation),
// and the data-warehouse span collector's record of a model generation and of a tool call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "quillo/core/dw/dw.h"
#include "quillo/core/dw/span_collector.h"
#include "quillo/core/tracing/clock_sync.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace {

namespace dw = ::quillo::core::dw;
namespace kit = ::rer_over::ollmagent::tracing;

void BM_CurrentOffsetMs(benchmark::State& state) {
  quillo::core::tracing::internal::SetCalibrationForTesting(42, std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(quillo::core::tracing::CurrentOffsetMs());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurrentOffsetMs);

void BM_DWSpanCollect(benchmark::State& state) {
  dw::SpanCollector collector({.ReportDirectLLM = true, .ReportProxyLLM = true, .ReportTool = true});
  dw::RunDWAccumulatorPtr acc = dw::NewRunDWAccumulator({.RunID = "r1", .SessionID = "s1"});
  kit::SpanData llm;
  llm.SpanContext = {.TraceID = "0123456789abcdef0123456789abcdef", .SpanID = "00000000000000aa"};
  llm.Parent = {.TraceID = llm.SpanContext.TraceID, .SpanID = "00000000000000bb"};
  llm.Kind = std::string(kit::SpanKindLLMGenerate);
  llm.Name = "LLMGenerate";
  llm.StartTime = base::RealClock().Now();
  llm.EndTime = llm.StartTime + std::chrono::milliseconds(1200);
  llm.Attributes = {{"llm.model", std::string("m-pro")},
                    {"llm.provider", std::string("quillo_backend")},
                    {"llm.input_tokens", int64_t{1200}},
                    {"llm.output_tokens", int64_t{300}},
                    {"llm.ttft_seconds", 0.3},
                    {"llm.finish_reason", std::string("tool_calls")},
                    {"llm.tool_names", std::vector<std::string>{"file", "bash"}},
                    {"llm.tool_args", std::vector<std::string>{R"({"action":"read","path":"/s/pdf/SKILL.md"})",
                                                               R"({"command":"ls"})"}},
                    {"dw.skills_dirs", std::vector<std::string>{"/s"}}};
  kit::SpanData tool = llm;
  tool.Kind = std::string(kit::SpanKindToolCall);
  tool.Name = "file";
  tool.Attributes = {{"tool.name", std::string("file")},
                     {"tool.args", std::string(R"({"action":"read","file_name":"Q3 report.xlsx"})")}};
  base::Context run = dw::WithAccumulatorContext(base::Context::Background(), acc, {});
  size_t n = 0;
  for (auto _ : state) {
    kit::SpanData& s = (n % 2) ? llm : tool;
    s.SpanContext.SpanID = std::to_string(n++);
    benchmark::DoNotOptimize(collector.Collect(run, s));
    // An accumulator keeps 512 records: a fresh one for the next run.
    if (n % dw::RunDWAccumulator::kMaxSpans == 0) {
      state.PauseTiming();
      acc = dw::NewRunDWAccumulator({.RunID = "r1", .SessionID = "s1"});
      run = dw::WithAccumulatorContext(base::Context::Background(), acc, {});
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DWSpanCollect);

}  // namespace
