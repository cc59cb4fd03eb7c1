// Throughput of the base kit's hot paths: formatting texts and writing JSON.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"

namespace {

void BM_SprintfMixed(benchmark::State& state) {
  const std::string session = "7301942856123456789";
  const base::Error err = base::New("connection reset by peer");
  for (auto _ : state) {
    auto s = base::Sprintf("session %s: attempt %d of %d failed after %v: %q (%.2f%%)", session, 3, 5, 1.25,
                           err.Text(), 42.5);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfMixed);

void BM_ErrorfWrapChain(benchmark::State& state) {
  const base::Error root = base::New("no such file or directory");
  for (auto _ : state) {
    auto e1 = base::Errorf("open config: %w", root);
    auto e2 = base::Errorf("load config: %w", e1);
    benchmark::DoNotOptimize(base::Is(e2, root));
  }
}
BENCHMARK(BM_ErrorfWrapChain);

void BM_QuoteUnicode(benchmark::State& state) {
  const std::string text = "会话已结束\n\t\"quoted\" text with \x01 control and emoji 🙂 " + std::string(200, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::Quote(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_QuoteUnicode);

nlohmann::ordered_json sampleEvent() {
  nlohmann::ordered_json doc;
  doc["jsonrpc"] = "2.0";
  doc["method"] = "session/event";
  auto& params = doc["params"];
  params["session_id"] = "7301942856123456789";
  params["run_id"] = "7301942856123456790";
  params["create_time"] = 1765000000123;
  params["data"]["text"] = std::string(512, 'a') + "<tag> & \u2028 more";
  params["data"]["usage"] = {{"prompt_tokens", 1234}, {"completion_tokens", 56}, {"ratio", 0.125}};
  return doc;
}

void BM_JSONMarshalEvent(benchmark::State& state) {
  const auto doc = sampleEvent();
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = base::json::Marshal(doc);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_JSONMarshalEvent);

void BM_JSONMembers(benchmark::State& state) {
  const std::string line = base::json::Marshal(sampleEvent());
  for (auto _ : state) {
    auto members = base::json::Members(line);
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_JSONMembers);

}  // namespace
