// The native host's CDP relay: commands relayed per second through the loopback HTTP interface to
// a fake extension at the other end of real pipes that answers at once, with 1 and 16 callers on
// keep-alive connections; and the heap a browser session costs the host ("bytes_per_session": the
// sessions started and kept, each after its first command was answered).
//
// A program of its own, because it counts every heap allocation (operator new below).
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/fmt.h"
#include "bench/heap_counting.h"
#include "quillo/internal/nativehost/embedded.h"
#include "quillo/internal/nativehost/httpserver/http_testing.h"
#include "quillo/internal/nativehost/nativehost_testing.h"
#include "base/fs.h"

namespace {

namespace nativehost = quillo::internal::nativehost;
using nativehost::httpserver::testing::Client;
using nativehost::httpserver::testing::RequestText;

// relayHost is a started host linked to an extension that confirms and answers everything.
struct relayHost {
  relayHost() {
    dir = base::fs::MakeTempDir("nativehost-bench-").value_or("/tmp");
    auto host = nativehost::StartServer(base::Context::Background(),
                                        {.PortFile = base::fs::Join({dir, "nativehost.port"}),
                                         .Stdout = ext.Writer(),
                                         .ReadMessage = ext.Reader(),
                                         .Log = [](std::string_view) {}});
    if (!host) return;
    h = *host;
    (void)ext.Next();  // connect
    ext.AutoPong(true);
    ext.AutoAnswer(true);
    ext.Send(R"({"type":"status","state":"accepted"})");
    // The acceptance is handled once a status request says so.
    while (!base::Contains(nativehost::httpserver::testing::Do(h->Port(), "GET", "/status")->Body, "true")) {
    }
  }
  ~relayHost() {
    if (h) (void)h->Stop();
    (void)base::fs::RemoveAll(dir);
  }
  std::string dir;
  nativehost::testing::FakeExtension ext;
  std::shared_ptr<nativehost::EmbeddedServer> h;
};

// relay sends n commands of one session on one connection; false on any failure.
bool relay(int port, const std::string& session, int n) {
  Client c(port);
  const std::string req =
      RequestText(port, "POST", "/cdp", R"({"method":"Runtime.evaluate","params":{"expression":"1+1"},"session_id":")" + session + "\"}");
  for (int i = 0; i < n; ++i) {
    if (!c.Send(req)) return false;
    auto r = c.Read();
    if (!r || r->Status != 200) return false;
  }
  return true;
}

void BM_CDPRelay(benchmark::State& state) {
  relayHost host;
  if (!host.h) {
    state.SkipWithError("host did not start");
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  constexpr int perCaller = 200;
  for (int i = 0; i < callers; ++i) relay(host.h->Port(), "warm-" + std::to_string(i), 1);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        if (!relay(host.h->Port(), "warm-" + std::to_string(i), perCaller)) ok = false;
      });
    }
    for (auto& t : threads) t.join();
    if (!ok) state.SkipWithError("a command failed");
  }
  state.SetItemsProcessed(state.iterations() * callers * perCaller);
}
BENCHMARK(BM_CDPRelay)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionMemory(benchmark::State& state) {
  relayHost host;
  if (!host.h) {
    state.SkipWithError("host did not start");
    return;
  }
  constexpr int sessions = 1000;
  int round = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    ++round;
    const int64_t before = benchheap::heapNow.load();
    for (int i = 0; i < sessions; ++i) {
      if (!relay(host.h->Port(), base::Sprintf("browser-session-%d-%d", round, i), 1)) {
        state.SkipWithError("a command failed");
        return;
      }
    }
    bytes = benchheap::heapNow.load() - before;
  }
  state.counters["bytes_per_session"] = static_cast<double>(bytes) / sessions;
}
BENCHMARK(BM_SessionMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
