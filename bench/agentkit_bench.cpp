// The agent kit's hot paths: recording into a registered metric (the registry adds one atomic read
// and a call, and allocates nothing), and the per-delta cost of the two stream wrappers a model call
// goes through: TracingStream (model-call span) and ObservingChatModel (observer).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rer-over/observability/observer.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace agentkit_bench {

// countingFactory's counters only add, so the registry's own cost is what is measured.
struct countingCounter final : rer_over::pkg::metrics::api::CounterMetric {
  mutable double total = 0;
  void Collect(rer_over::pkg::metrics::api::LabelValues) const override { total += 1; }
  void CollectWithCount(int64_t n, rer_over::pkg::metrics::api::LabelValues) const override { total += double(n); }
  void CollectWithCountFloat(double n, rer_over::pkg::metrics::api::LabelValues) const override { total += n; }
  double Value(rer_over::pkg::metrics::api::LabelValues) const override { return total; }
};

struct countingFactory final : rer_over::pkg::metrics::api::Factory {
  rer_over::pkg::metrics::api::NopFactory nop;
  std::shared_ptr<const rer_over::pkg::metrics::api::CounterMetric> NewCounter(
      const std::string&, const std::vector<std::string>&) override {
    return std::make_shared<countingCounter>();
  }
  std::shared_ptr<const rer_over::pkg::metrics::api::GaugeMetric> NewGauge(
      const std::string& n, const std::vector<std::string>& l) override {
    return nop.NewGauge(n, l);
  }
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyMetric> NewLatency(
      const std::string& n, const std::vector<std::string>& l, const std::vector<double>& b) override {
    return nop.NewLatency(n, l, b);
  }
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyRawMetric> NewLatencyRaw(
      const std::string& n, const std::vector<std::string>& l, const std::vector<double>& b) override {
    return nop.NewLatencyRaw(n, l, b);
  }
};

void BM_CounterCollect(benchmark::State& state) {
  rer_over::pkg::metrics::api::internal::Registry reg;
  auto counter = reg.RegisterCounter("requests_total", {"model"});
  if (state.range(0) == 1) (void)reg.SetBackend(std::make_shared<countingFactory>());
  const std::vector<std::string> labels = {"pro"};
  for (auto _ : state) counter->Collect(labels);
  benchmark::DoNotOptimize(counter->Value(labels));
}
BENCHMARK(BM_CounterCollect)->Arg(0)->Arg(1)->ArgName("backend");

// textStream streams n one-word deltas, then the finish marker.
class textStream final : public rer_over::ollmagent::llm::ChatStream {
 public:
  explicit textStream(int64_t n) : n_(n) {
    piece_.Message.Content = rer_over::ollmagent::llm::MakeContent<rer_over::ollmagent::llm::TextContent>("token ");
  }
  rer_over::ollmagent::llm::Piece Delta() override {
    if (i_++ < n_) return piece_;
    rer_over::ollmagent::llm::FinishError f;
    f.SetReason("stop");
    return rer_over::ollmagent::llm::Piece{.Message = {}, .Err = rer_over::ollmagent::llm::NewFinishError(std::move(f))};
  }
  base::Error Close() override { return {}; }

 private:
  int64_t n_, i_ = 0;
  rer_over::ollmagent::llm::Piece piece_;
};

void drain(rer_over::ollmagent::llm::ChatStream& s) {
  while (!s.Delta().Err) {
  }
  (void)s.Close();
}

struct nullCollector final : rer_over::ollmagent::tracing::Collector {
  base::Error Collect(const base::Context&, const rer_over::ollmagent::tracing::SpanData&) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }
};

void BM_TracingStreamPerDelta(benchmark::State& state) {
  const int64_t n = 10000;
  auto tracer = rer_over::ollmagent::tracing::NewTracer(std::make_shared<nullCollector>());
  for (auto _ : state) {
    auto [ctx, span] = tracer->StartSpan(base::Context::Background(), "LLMGenerate", "llm_generate");
    auto s = rer_over::ollmagent::tracing::NewTracingStream(
        base::Context::Background(), std::make_unique<textStream>(n),
        rer_over::ollmagent::tracing::NewStreamInterceptor(span, base::Time{}));
    drain(*s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TracingStreamPerDelta);

struct oneStreamModel final : rer_over::ollmagent::llm::ChatModel {
  int64_t n = 0;
  rer_over::ollmagent::llm::ChatStreamPtr Generate(const base::Context&,
                                                   const std::vector<rer_over::ollmagent::llm::Message>&,
                                                   const rer_over::ollmagent::llm::Parameters&) override {
    return std::make_unique<textStream>(n);
  }
  rer_over::ollmagent::llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 0; }
  int64_t MaxNewTokens() const override { return 0; }
  std::string Name() const override { return "m"; }
  rer_over::ollmagent::llm::ReasoningContentMode ReasoningContentMode() const override { return ""; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return "p"; }
};

void BM_ObservingChatModelPerDelta(benchmark::State& state) {
  auto inner = std::make_shared<oneStreamModel>();
  inner->n = 10000;
  rer_over::observability::ObservingChatModel model(inner, std::make_shared<rer_over::observability::NoopObserver>());
  for (auto _ : state) {
    auto s = model.Generate(base::Context::Background(), {}, {});
    drain(*s);
  }
  state.SetItemsProcessed(state.iterations() * inner->n);
}
BENCHMARK(BM_ObservingChatModelPerDelta);

}  // namespace agentkit_bench
