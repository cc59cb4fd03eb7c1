// The stream readers of the user-endpoint adapters (OpenAI-compatible, OpenRouter, Anthropic
// Messages): a canned 10 MB answer of text deltas read through each reader and its stream,
// deltas per second, and how much the process's peak memory grew while reading it (it should not
// grow with the answer: a reader keeps one event at a time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "bench/canned_body.h"
#include "rer-over/ollmagent/llm/anthropic/reader.h"
#include "rer-over/ollmagent/llm/openai/reader.h"
#include "rer-over/ollmagent/llm/openrouter/stream.h"

namespace user_endpoint_readers_bench {

namespace llm = rer_over::ollmagent::llm;

constexpr size_t answerBytes = 10 << 20;

struct cannedAnswer {
  std::string body;
  int64_t deltas = 0;
};

// canned builds an answer of delta events (numbered text) and its closing events.
cannedAnswer canned(const char* deltaFormat, const std::string& closing) {
  cannedAnswer out;
  out.body.reserve(answerBytes + 4096);
  for (int64_t i = 0; out.body.size() < answerBytes; ++i) {
    out.body += base::Sprintf(deltaFormat, i);
    ++out.deltas;
  }
  out.body += closing;
  return out;
}

const cannedAnswer& openaiAnswer() {
  static const cannedAnswer a = canned(
      "data: {\"id\":\"r1\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"content\":\"delta %d of the streamed answer \"},\"finish_reason\":null}]}\n\n",
      "data: {\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":{\"total_tokens\":9}}\n\ndata: "
      "[DONE]\n\n");
  return a;
}

const cannedAnswer& openrouterAnswer() {
  static const cannedAnswer a = canned(
      "data: {\"id\":\"r1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
      "\"content\":\"delta %d of the streamed answer \"},\"finish_reason\":null}]}\n\n",
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"total_tokens\":9}}\n\n");
  return a;
}

const cannedAnswer& anthropicAnswer() {
  static const cannedAnswer a = canned(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"delta %d of the streamed answer \"}}\n\n",
      "data: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9}}"
      "\n\n"
      "data: {\"type\":\"message_stop\"}\n\n");
  return a;
}

using bench_support::PeakRSSKiB;
using bench_support::ViewBody;

// run reads the answer through the stream each iteration makes, counting the deltas.
void run(benchmark::State& state, const cannedAnswer& a,
         const std::function<llm::ChatStreamPtr(std::unique_ptr<base::Reader>)>& open) {
  const int64_t before = PeakRSSKiB();
  for (auto _ : state) {
    auto stream = open(std::make_unique<ViewBody>(a.body));
    int64_t deltas = 0;
    for (;;) {
      auto p = stream->Delta();
      if (p.Err) break;
      ++deltas;
    }
    (void)stream->Close();  // a canned body closes without failing
    if (deltas < a.deltas) state.SkipWithError("deltas lost");
  }
  state.SetItemsProcessed(state.iterations() * a.deltas);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.body.size()));
  state.counters["deltas"] = static_cast<double>(a.deltas);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(PeakRSSKiB() - before);
}

void BM_OpenAIReaderCanned10MB(benchmark::State& state) {
  run(state, openaiAnswer(), [](std::unique_ptr<base::Reader> body) -> llm::ChatStreamPtr {
    auto reader = llm::openai::NewReader(std::move(body), {.Model = "m", .Start = base::RealClock().Now()});
    return std::make_unique<llm::openai::ChatStream>(nullptr, base::Context::Background(),
                                                     std::vector<llm::Message>{}, llm::Parameters{}, 0,
                                                     std::move(reader), nullptr);
  });
}
BENCHMARK(BM_OpenAIReaderCanned10MB)->Unit(benchmark::kMillisecond);

void BM_OpenRouterReaderCanned10MB(benchmark::State& state) {
  run(state, openrouterAnswer(), [](std::unique_ptr<base::Reader> body) -> llm::ChatStreamPtr {
    return std::make_unique<llm::openrouter::Stream>(
        llm::openrouter::NewReader(std::move(body), {.Model = "m", .Start = base::RealClock().Now()}));
  });
}
BENCHMARK(BM_OpenRouterReaderCanned10MB)->Unit(benchmark::kMillisecond);

void BM_AnthropicReaderCanned10MB(benchmark::State& state) {
  run(state, anthropicAnswer(), [](std::unique_ptr<base::Reader> body) -> llm::ChatStreamPtr {
    return std::make_unique<llm::anthropic::ChatStream>(
        llm::anthropic::NewReader(std::move(body), {.Model = "m", .Start = base::RealClock().Now()}),
        nullptr);
  });
}
BENCHMARK(BM_AnthropicReaderCanned10MB)->Unit(benchmark::kMillisecond);

}  // namespace user_endpoint_readers_bench
