// One model call's chat span as the export client runs it: StartChat and Complete on a recording
// tracer with the content processor from the environment at stage 3 and no async queue, without
// content and with a 50-message history; time and heap allocations per call. Counts every heap
// allocation, so a program of its own.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/heap_counting.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"
#include "unified-tracing/sdk/tracer/genai.h"

namespace {

namespace sdk = ::unified_tracing::sdk;

// spanSink ends spans into nothing: the cost measured is the span's own, not an exporter's.
class spanSink final : public sdk::otel::sdktrace::SpanProcessor {
 public:
  void OnStart(const base::Context&, const std::shared_ptr<sdk::otel::sdktrace::ReadWriteSpan>&) override {}
  void OnEnd(const sdk::otel::sdktrace::ReadOnlySpan&) override {}
  base::Error Shutdown(const base::Context&) override { return {}; }
  base::Error ForceFlush(const base::Context&) override { return {}; }
};

sdk::conventions::InputMessages history(int n) {
  static const char* words[] = {"the", "report", "shows", "a", "steady", "rise", "in", "orders", "for", "spring"};
  std::mt19937 rng(5);
  sdk::conventions::InputMessages out;
  for (int i = 0; i < n; ++i) {
    std::string text;
    while (text.size() < 400) text += std::string(words[rng() % std::size(words)]) + " ";
    out.push_back({.Role = i % 2 ? "assistant" : "user",
                   .Parts = std::vector<sdk::conventions::Part>{sdk::conventions::TextPart{.Content = text}}});
  }
  return out;
}

// chatCall runs one call's span; with content, the history goes in and one answer comes out.
void chatCall(benchmark::State& state, const sdk::conventions::InputMessages& msgs) {
  auto provider = sdk::otel::sdktrace::NewTracerProvider({.Processors = {std::make_shared<spanSink>()}});
  const sdk::tracer::Tracer t = sdk::tracer::NewTracer(
      provider, {sdk::tracer::WithPipeline(sdk::pipeline::NewProcessorFromEnv(), 3), sdk::tracer::WithoutAsyncSanitize()});
  const base::Context ctx = base::Context::Background();
  sdk::conventions::OutputMessages out;
  if (!msgs.empty()) {
    out.push_back({.Role = "assistant",
       .Parts = std::vector<sdk::conventions::Part>{sdk::conventions::TextPart{.Content = "the orders rose by a tenth"}},
       .FinishReason = "stop"});
  }
  const int64_t before = benchheap::heapAllocs.load();
  for (auto _ : state) {
    auto [c, chat] = t.StartChat(ctx, {.Model = "m1", .Provider = "p", .UserID = "u1", .InputMessages = msgs});
    chat->Complete({.ResponseModel = "m1", .OutputMessages = out, .InputTokens = 1200, .OutputTokens = 12,
                    .FinishReasons = {"stop"}, .DurationSeconds = 1.5});
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(benchheap::heapAllocs.load() - before) / static_cast<double>(state.iterations());
}

void BM_ChatSpanContentFree(benchmark::State& state) { chatCall(state, {}); }
void BM_ChatSpanHistory50(benchmark::State& state) { chatCall(state, history(50)); }
BENCHMARK(BM_ChatSpanContentFree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatSpanHistory50)->Unit(benchmark::kMicrosecond);

}  // namespace
