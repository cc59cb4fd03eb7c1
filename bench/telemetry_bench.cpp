// The metrics road: samples per second into the reporter from 1 and 8 threads (counters into
// pending series, the steady case), one flush of 10,000 pending entries (encoding and 50 posts to
// a client that answers at once), and the span metrics collector's cost per ended span.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "quillo/core/telemetry/reporter.h"
#include "quillo/core/telemetry/schema.h"
#include "quillo/core/telemetry/span_metrics.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace {

namespace telemetry = ::quillo::core::telemetry;
namespace http = ::rer_over::pkg::httpclient;
namespace tracing = ::rer_over::ollmagent::tracing;

// noContentClient answers every post 204 without a socket.
std::shared_ptr<http::HTTPClient> noContentClient() {
  auto transport = std::make_shared<http::TransportFunc>([](http::Request&) -> base::Result<http::Response> {
    http::Response resp;
    resp.StatusCode = 204;
    return resp;
  });
  return std::make_shared<http::HTTPClient>(transport, base::Duration(0), nullptr);
}

std::shared_ptr<telemetry::Reporter> newReporter() {
  return *telemetry::NewReporter(
      {.Endpoint = "http://metrics.bench", .HTTPClient = noContentClient(), .Schema = telemetry::AppServerSchema()});
}

void BM_ReporterRecord(benchmark::State& state) {
  static std::shared_ptr<telemetry::Reporter> reporter;
  if (state.thread_index() == 0) reporter = newReporter();
  const std::vector<std::string> methods = {"initialize", "session/list", "run/start", "model/list"};
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    reporter->AddCounter(telemetry::MetricRPCRequestsTotal, 1, {methods[i++ % methods.size()], "success", "none"});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) reporter.reset();
}
BENCHMARK(BM_ReporterRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReporterFlush10000(benchmark::State& state) {
  auto reporter = newReporter();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10000; ++i) {
      reporter->AddCounter(telemetry::MetricToolCallsTotal, 1,
                           {"bash", i % 2 ? "success" : "failure", "none"});  // 2 series
      reporter->ObserveHistogram(telemetry::MetricToolDurationSeconds, 0.001 * i, {"bash", "success", "none"});
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(reporter->Flush(base::Context::Background()));
  }
  state.SetItemsProcessed(state.iterations() * telemetry::MaxPendingEntries);
}
BENCHMARK(BM_ReporterFlush10000)->Unit(benchmark::kMillisecond);

void BM_SpanMetricsCollect(benchmark::State& state) {
  auto reporter = newReporter();
  telemetry::SpanMetricsCollector collector(reporter);
  tracing::SpanData llm;
  llm.Kind = std::string(tracing::SpanKindLLMGenerate);
  llm.Name = "LLMGenerate";
  llm.StartTime = base::RealClock().Now();
  llm.EndTime = llm.StartTime + std::chrono::milliseconds(1200);
  llm.Attributes = {{"llm.provider", std::string("quillo_backend")}, {"llm.model", std::string("m-pro")},
                    {"llm.ttft_seconds", 0.3}, {"llm.input_tokens", int64_t{1200}}, {"llm.output_tokens", int64_t{300}}};
  tracing::SpanData tool;
  tool.Kind = std::string(tracing::SpanKindToolCall);
  tool.Name = "bash";
  tool.StartTime = llm.StartTime;
  tool.EndTime = llm.EndTime;
  tool.Attributes = {{"tool.name", std::string("Bash_Exec")}};
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(collector.Collect(base::Context::Background(), (n++ % 2) ? llm : tool));
    // Keep the pending set small: the flush is not what is measured.
    if (n % 4096 == 0) {
      state.PauseTiming();
      (void)reporter->Flush(base::Context::Background());
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpanMetricsCollect);

}  // namespace
