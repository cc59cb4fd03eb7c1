// Memory phase 1 on large conversations: secret masking of a megabyte, and the preparation of a
// session of 20 groups whose messages are a megabyte each, with its peak heap against the size of
// the events handed in (a session is read whole, so the preparation must not hold several copies).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/heap_counting.h"
#include "quillo/memory/phase1/evidence.h"
#include "quillo/memory/phase1/prompt.h"

namespace {

namespace phase1 = quillo::memory::phase1;

constexpr size_t kMB = 1 << 20;

// prose is ordinary text with a secret of each kind now and then.
std::string prose(size_t bytes = kMB) {
  const std::string line =
      "The quarterly figures were reconciled against the ledger and the variance explained in the notes. ";
  const std::string secrets =
      "api_key=abcdefgh12345678 Authorization: Bearer abcdefghijklmnopqrstuv sk-abcdefghijklmnopqrstuvwx ";
  std::string text;
  text.reserve(bytes + line.size() + secrets.size());
  for (int i = 0; text.size() < bytes; ++i) text += i % 50 == 49 ? secrets : line;
  text.resize(bytes);
  return text;
}

// Megabytes of text: the time grows with the size and no faster.
void BM_RedactSecrets(benchmark::State& state) {
  const std::string text = prose(static_cast<size_t>(state.range(0)) * kMB);
  for (auto _ : state) benchmark::DoNotOptimize(phase1::RedactSecrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactSecrets)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Text made only of near misses: names without values, bearer words without credentials.
void BM_RedactSecretsNearMisses(benchmark::State& state) {
  std::string text;
  while (text.size() < kMB) text += "token = password: Bearer \t sk-short AKIA ";
  for (auto _ : state) benchmark::DoNotOptimize(phase1::RedactSecrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactSecretsNearMisses)->Unit(benchmark::kMillisecond);

// largeSession is 20 groups, each a user input and an assistant text of a megabyte.
std::vector<quillo::memory::source::EventRecordInput> largeSession() {
  const std::string text = prose();
  std::vector<quillo::memory::source::EventRecordInput> events;
  for (int g = 1; g <= 20; ++g) {
    const std::string group = std::to_string(g);
    events.push_back(
        {"user.input", group, std::to_string(g * 10), R"({"agent_input":{"text":")" + text + R"("}})"});
    events.push_back({"component.end", group, std::to_string(g * 10 + 1),
                      R"({"id":"t)" + group + R"(","type":"c_text","full_content":")" + text + R"("})"});
  }
  return events;
}

void BM_PrepareStage1Input20x1MB(benchmark::State& state) {
  const auto events = largeSession();
  int64_t eventBytes = 0;
  for (const auto& ev : events) eventBytes += static_cast<int64_t>(ev.Data.size());
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope scope;
    auto prep = phase1::PrepareStage1Input(events, {.Watermark = "201", .SessionID = "s1"});
    benchmark::DoNotOptimize(prep);
    peak = std::max(peak, scope.Peak());
  }
  state.counters["events_MB"] = static_cast<double>(eventBytes) / kMB;
  state.counters["peak_MB"] = static_cast<double>(peak) / kMB;
  state.counters["peak_per_event_byte"] = static_cast<double>(peak) / static_cast<double>(eventBytes);
}
BENCHMARK(BM_PrepareStage1Input20x1MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
