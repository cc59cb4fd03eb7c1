// The public API client's chunk upload: time and peak heap of UploadGroupToChunk for one group of
// 10 MB of message JSON (1000 messages of about 10 KB each), sent to a transport in the process that
// reads the compressed body and answers at once, so the figure is the client's own work: encoding,
// compressing and sending.
//
// A program of its own, because it counts every heap allocation (operator new below): "peak_heap"
// is the most bytes held at once above what was held when the call began; "json_bytes" is the size
// of the group's JSON, the bound's measure (peak under three times that).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/io.h"
#include "bench/heap_counting.h"
#include "rer-over/qvoclients/publicapi/client.h"

namespace {

namespace publicapi = rer_over::qvoclients::publicapi;
namespace http = rer_over::pkg::httpclient;
using benchheap::heapScope;

std::vector<publicapi::MessageItem> tenMegabyteGroup(size_t* jsonBytes) {
  std::vector<publicapi::MessageItem> items;
  *jsonBytes = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    for (int j = 0; text.size() < 10000; ++j) text += "word" + std::to_string(i * 7919 + j) + " ";
    publicapi::MessageItem m{.Event = "assistant.message",
                             .GroupID = "456",
                             .Data = "{\"text\":\"" + text + "\"}",
                             .MessageID = std::to_string(1000 + i),
                             .CreateTime = 1700000000000 + i};
    *jsonBytes += publicapi::MarshalMessageItem(m).size() + 1;
    items.push_back(std::move(m));
  }
  return items;
}

void BM_UploadGroupToChunk10MB(benchmark::State& state) {
  size_t jsonBytes = 0;
  const auto items = tenMegabyteGroup(&jsonBytes);
  auto transport = std::make_shared<http::TransportFunc>([](http::Request& req) -> base::Result<http::Response> {
    if (req.Body) (void)base::ReadAll(*req.Body);  // the compressed body, as a server would read it
    http::Response resp;
    resp.StatusCode = 200;
    resp.Body = http::core::StringBody(R"({"v7code":0,"result":"ok","msg":"","data":{"chunk_id":1}})");
    return resp;
  });
  auto client = std::make_shared<http::HTTPClient>(transport, base::Duration(0), nullptr);
  auto api = publicapi::NewClient({.Host = "http://127.0.0.1:1", .HTTPClient = client});
  auto cred = rer_over::qvoclients::credentials::NewCredential(
      std::make_shared<rer_over::qvoclients::credentials::VeloSid>("s"), "zh");
  const base::Context ctx = base::Context::Background();
  int64_t peakHeap = 0;
  for (auto _ : state) {
    heapScope heap;
    auto got = api->UploadGroupToChunk(ctx, cred, "123", "456", items);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
    peakHeap = std::max(peakHeap, heap.Peak());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jsonBytes));
  state.counters["json_bytes"] = benchmark::Counter(static_cast<double>(jsonBytes), benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
  state.counters["peak_heap"] = benchmark::Counter(static_cast<double>(peakHeap), benchmark::Counter::kDefaults,
                                                   benchmark::Counter::kIs1024);
  state.counters["peak_over_json"] = static_cast<double>(peakHeap) / static_cast<double>(jsonBytes);
}
BENCHMARK(BM_UploadGroupToChunk10MB)->Unit(benchmark::kMillisecond);

}  // namespace
