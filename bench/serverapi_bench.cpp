// The credential manager's read path and the completion stream's reader: Token from 8 threads at
// once, events per second over a 10 MB stream, and the peak heap of one 95 MiB event.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/chan.h"
#include "base/io.h"
#include "bench/heap_counting.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/serverapi/completion.h"

namespace {

using benchheap::heapScope;
namespace auth = quillo::core::auth;
namespace serverapi = quillo::core::serverapi;

// Token after start-up reads memory only: the credential file is read once, by LoadPriority.
void BM_AuthTokenFrom8Threads(benchmark::State& state) {
  static std::shared_ptr<auth::AuthManager> mgr = [] {
    auto m = auth::AuthManager::New("", "runtime");
    (void)m->SetVeloSid("bench-sid");
    return m;
  }();
  int64_t n = 0;
  for (auto _ : state) {
    auto t = mgr->Token();
    benchmark::DoNotOptimize(t);
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_AuthTokenFrom8Threads)->Threads(8)->UseRealTime();

// drain takes every event of the stream on a thread of its own, as a subscriber does.
int64_t readStream(std::string body, int64_t lineLimit, int64_t eventLimit, int64_t* peak) {
  base::Chan<serverapi::CompletionEvent> events(1);
  int64_t count = 0;
  std::jthread sub([&] {
    while (auto ev = events.Recv(base::Context::Background())) {
      ++count;
      benchmark::DoNotOptimize(ev->Data.data());
    }
  });
  base::StringReader r(std::move(body));
  heapScope heap;
  base::Error err = serverapi::internal::readCompletionSSEWithLimits(base::Context::Background(), r, events,
                                                                     lineLimit, eventLimit);
  events.Close();
  sub.join();
  if (peak) *peak = heap.Peak();
  return err ? -1 : count;
}

void BM_CompletionEvents10MB(benchmark::State& state) {
  std::string body;
  const std::string one =
      "event: component.delta\ndata: {\"type\":\"c_text\",\"id\":\"0190a1b2\",\"delta\":\"" + std::string(180, 'x') +
      "\"}\n\n";
  while (body.size() < 10 * 1000 * 1000) body += one;
  int64_t events = 0;
  for (auto _ : state) {
    events = readStream(body, 99'614'726, 99'614'720, nullptr);
    if (events < 0) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_CompletionEvents10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompletionOneEvent95MiB(benchmark::State& state) {
  const int64_t eventBytes = 99'614'720;
  std::string body = "data: \"" + std::string(eventBytes - 2, 'x') + "\"\n\n";
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t p = 0;
    if (readStream(body, 99'614'726, eventBytes, &p) != 1) {
      state.SkipWithError("stream failed");
      break;
    }
    peak = std::max(peak, p);
  }
  state.counters["event_bytes"] =
      benchmark::Counter(static_cast<double>(eventBytes), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["peak_heap"] =
      benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["peak_over_event"] = static_cast<double>(peak) / static_cast<double>(eventBytes);
}
BENCHMARK(BM_CompletionOneEvent95MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
