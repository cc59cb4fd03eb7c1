// The model layer's streaming path and its DSML scrubber: a whole answer of 100,000 pieces drained
// through the three stream layers a chat client stacks, and 1 MB answers scrubbed of leaked markup.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "rer-over/ollmagent/dsml_scrub.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/pkg/logs/logs.h"

namespace llm_bench {

namespace llm = rer_over::ollmagent::llm;

// Piece texts that look like streamed model text: a few bytes each, words of a small vocabulary,
// some CJK.
const std::vector<std::string>& pieceTexts() {
  static const std::vector<std::string> texts = [] {
    static const char* const words[] = {"the ",  "model ",       "answer ",      "streams ", "tok",
                                        "en ",   "\xE4\xB8\xAD", "\xE6\x96\x87", "data ",    "json",
                                        " loop", "\n",           "of ",          "text "};
    std::mt19937 rng(7);
    std::vector<std::string> out;
    out.reserve(100000);
    for (int i = 0; i < 100000; ++i) out.emplace_back(words[rng() % std::size(words)]);
    return out;
  }();
  return texts;
}

class pieceStream final : public llm::ChatStream {
 public:
  explicit pieceStream(int64_t n) : n_(n) {}
  llm::Piece Delta() override {
    if (i_ == n_) {
      llm::FinishError f;
      f.SetReason("stop");
      return llm::Piece{.Message = {}, .Err = llm::NewFinishError(std::move(f))};
    }
    llm::Message m;
    m.Role = llm::Role::Assistant;
    m.Content = llm::MakeContent<llm::TextContent>(pieceTexts()[static_cast<size_t>(i_++)]);
    return llm::Piece{.Message = std::move(m), .Err = {}};
  }
  base::Error Close() override { return {}; }

 private:
  int64_t n_;
  int64_t i_ = 0;
};

void BM_ConsumeGenerateBare(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    auto r = llm::ConsumeGenerate(std::make_unique<pieceStream>(n));
    benchmark::DoNotOptimize(r.Message.Content);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_ConsumeGenerateBare)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The gateway clients' stack: repetition detector, anomaly stream, stream logger (outermost). The
// repetition threshold is set so low that the whole answer is judged piece by piece and never
// stopped. The "AIGC" record is built and redacted but not written (level ERROR).
void BM_ConsumeGenerateThreeWrappers(benchmark::State& state) {
  static const bool quiet = [] {
    rer_over::pkg::logs::Config cfg;
    cfg.Level = "ERROR";
    rer_over::pkg::logs::MustSetup(cfg);
    return true;
  }();
  (void)quiet;
  const int64_t n = state.range(0);
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto detector = llm::NewLLMAgentRepeatDetector(std::make_unique<pieceStream>(n), 10, 1e-12);
    auto anomaly = llm::NewAnomalyStream(ctx, std::move(detector), "bench-model");
    auto logger = llm::NewStreamLogger(ctx, std::move(anomaly), base::RealClock().Now());
    auto r = llm::ConsumeGenerate(std::move(logger));
    benchmark::DoNotOptimize(r.Message.Content);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_ConsumeGenerateThreeWrappers)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The same without the repetition detector, to tell its share of the cost.
void BM_ConsumeGenerateAnomalyAndLogger(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto anomaly = llm::NewAnomalyStream(ctx, std::make_unique<pieceStream>(n), "bench-model");
    auto logger = llm::NewStreamLogger(ctx, std::move(anomaly), base::RealClock().Now());
    auto r = llm::ConsumeGenerate(std::move(logger));
    benchmark::DoNotOptimize(r.Message.Content);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_ConsumeGenerateAnomalyAndLogger)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

std::string dsmlAnswer(bool leaks, bool mentionsDSML) {
  std::string out;
  out.reserve((1 << 20) + 512);
  size_t i = 0;
  while (out.size() < (1 << 20)) {
    out += pieceTexts()[i++ % pieceTexts().size()];
    if (i % 200 == 0) {
      if (leaks) {
        out +=
            "<｜｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"search\">\n<｜DSML｜parameter "
            "name=\"q\">x</｜DSML｜parameter>\n"
            "</｜DSML｜invoke>\n</｜DSML｜tool_calls>";
        out += "</｜DSML｜invoke>";
      } else if (mentionsDSML) {
        out += " DSML ";
      }
    }
  }
  return out;
}

void runScrub(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = rer_over::ollmagent::internal::scrubDSMLText(text);
    benchmark::DoNotOptimize(r.Text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_DSMLScrub1MBClean(benchmark::State& state) { runScrub(state, dsmlAnswer(false, false)); }
void BM_DSMLScrub1MBMentionsDSML(benchmark::State& state) { runScrub(state, dsmlAnswer(false, true)); }
void BM_DSMLScrub1MBWithLeaks(benchmark::State& state) { runScrub(state, dsmlAnswer(true, false)); }
BENCHMARK(BM_DSMLScrub1MBClean)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DSMLScrub1MBMentionsDSML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DSMLScrub1MBWithLeaks)->Unit(benchmark::kMillisecond);

}  // namespace llm_bench
