// The chat v2 stream reader: a canned 10 MB answer of text records read through NewReader and
// NewStream, records per second, and how much the process's peak memory grew while reading it
// (it should not grow with the answer: the reader keeps one event and a bounded debug copy).
// The Responses stream reader likewise, over 10 MB of typed text-delta events.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/fmt.h"
#include "bench/canned_body.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/aigateway/response.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace chat_v2_reader_bench {

namespace aigateway = rer_over::ollmagent::llm::aigateway;
namespace http = rer_over::pkg::httpclient::core;

constexpr size_t answerBytes = 10 << 20;

// cannedAnswer is the event stream of one answer: text records, then a stop record.
struct cannedAnswer {
  std::string body;
  int64_t records = 0;
};

const cannedAnswer& answer() {
  static const cannedAnswer a = [] {
    cannedAnswer out;
    out.body.reserve(answerBytes + 4096);
    for (int64_t i = 0; out.body.size() < answerBytes; ++i) {
      out.body += base::Sprintf("data: {\"code\":\"Success\",\"choices\":[{\"index\":0,\"text\":\"piece %d of the streamed answer \"}]}\n\n", i);
      ++out.records;
    }
    out.body += "data: {\"code\":\"Success\",\"choices\":[{\"finish_reason\":\"stop\"}],\"usage\":{\"total_tokens\":9}}\n\n";
    ++out.records;
    return out;
  }();
  return a;
}

using bench_support::PeakRSSKiB;
using bench_support::ViewBody;

void BM_ChatV2ReaderCanned10MB(benchmark::State& state) {
  const auto& a = answer();
  const int64_t before = PeakRSSKiB();
  for (auto _ : state) {
    http::Response resp;
    resp.StatusCode = 200;
    resp.Body = std::make_unique<ViewBody>(a.body);
    auto stream = aigateway::NewStream(aigateway::NewReader({.Response = &resp, .Model = "pro"}));
    int64_t pieces = 0;
    for (;;) {
      auto p = stream->Delta();
      if (p.Err) break;
      ++pieces;
    }
    (void)stream->Close();
    if (pieces != a.records) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(state.iterations() * a.records);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.body.size()));
  state.counters["records"] = static_cast<double>(a.records);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(PeakRSSKiB() - before);
}
BENCHMARK(BM_ChatV2ReaderCanned10MB)->Unit(benchmark::kMillisecond);

const cannedAnswer& responsesAnswer() {
  static const cannedAnswer a = [] {
    cannedAnswer out;
    out.body.reserve(answerBytes + 4096);
    for (int64_t i = 0; out.body.size() < answerBytes; ++i) {
      out.body += base::Sprintf(
          "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,"
          "\"content_index\":0,\"delta\":\"piece %d of the streamed answer \"}\n\n",
          i);
      ++out.records;
    }
    out.body +=
        "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"output\":[{\"type\":"
        "\"message\"}],\"usage\":{\"input_tokens\":5,\"output_tokens\":4,\"total_tokens\":9,"
        "\"input_tokens_details\":{\"cached_tokens\":1}}}}\n\n";
    return out;
  }();
  return a;
}

void BM_ResponsesReaderCanned10MB(benchmark::State& state) {
  namespace internal = aigateway::internal;
  const auto& a = responsesAnswer();
  const int64_t before = PeakRSSKiB();
  for (auto _ : state) {
    http::Response resp;
    resp.StatusCode = 200;
    resp.Body = std::make_unique<ViewBody>(a.body);
    internal::ResponseStream stream(
        internal::NewResponseReader(base::Context::Background(), std::move(resp), {.Model = "m"}));
    int64_t pieces = 0;
    for (;;) {
      auto p = stream.Delta();
      if (p.Err) break;
      ++pieces;
    }
    (void)stream.Close();
    if (pieces != a.records + 1) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * a.records);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.body.size()));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(PeakRSSKiB() - before);
}
BENCHMARK(BM_ResponsesReaderCanned10MB)->Unit(benchmark::kMillisecond);

}  // namespace chat_v2_reader_bench
