// The live subscription hub: events per second from a publisher to its subscribers' clients, and
// what a run's journal holds in memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>

#include "quillo/core/sessions/subscriptions.h"

namespace {

namespace sessions = quillo::core::sessions;

// eventData is a 200-byte event, as a streamed text delta is.
std::string eventData() {
  std::string head = R"({"type":"c_text","id":"c1","delta":")";
  std::string tail = R"("})";
  return head + std::string(200 - head.size() - tail.size(), 'x') + tail;
}

// clientCounter counts the event notifications every client received; the publisher is woken at
// every 64th, so that the clients do not contend on a lock of the benchmark's own.
struct clientCounter {
  std::atomic<int64_t> received{0};
  void add() {
    if ((received.fetch_add(1, std::memory_order_relaxed) + 1) % 64 == 0) received.notify_all();
  }
  void waitFor(int64_t n) {
    for (int64_t v = received.load(); v < n; v = received.load()) received.wait(v);
  }
};

// BM_SubscriptionFanOut publishes batches (smaller than a subscriber's queue) and waits until
// every client has them: events per second through publication, queues, delivery tasks and the
// building of each notification.
void BM_SubscriptionFanOut(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  constexpr int batch = 64;
  sessions::SubscriptionManager hub(base::Context::Background());
  clientCounter clients;
  for (int i = 0; i < subscribers; ++i) {
    auto sub =
        hub.NewSubscription({.ID = "sub-" + std::to_string(i),
                             .ConnID = "c1",
                             .SessionID = "s1",
                             .RunID = "r1",
                             .Send = [&clients](const base::Context&, quillo::protocol::JSONRPCMessage msg) {
                               benchmark::DoNotOptimize(msg);
                               clients.add();
                               return base::Error{};
                             }});
    if (auto err = hub.subscribeLocal(sub, "", nullptr)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    hub.startDelivery(sub);
  }
  const std::string data = eventData();
  int64_t published = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      hub.publishLocal("s1", "r1", "component.content", data, 1);
    published += batch;
    clients.waitFor(published * subscribers);
  }
  state.SetItemsProcessed(published);
  state.counters["deliveries_per_second"] =
      benchmark::Counter(double(published) * subscribers, benchmark::Counter::kIsRate);
  hub.Close();
}
BENCHMARK(BM_SubscriptionFanOut)->Arg(1)->Arg(100)->UseRealTime();

// BM_SubscriptionJournalMemory journals 100,000 events of 200 bytes in one run and reports the heap
// they hold.
void BM_SubscriptionJournalMemory(benchmark::State& state) {
  constexpr int events = 100'000;
  const std::string data = eventData();
  size_t held = 0;
  for (auto _ : state) {
    auto hub = std::make_unique<sessions::SubscriptionManager>(base::Context::Background());
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < events; ++i) hub->publishLocal("s1", "r1", "component.content", data, 1);
    held = mallinfo2().uordblks - before;
    state.PauseTiming();
    hub.reset();
    state.ResumeTiming();
  }
  state.counters["journal_bytes"] = double(held);
  state.counters["bytes_per_event"] = double(held) / events;
  state.SetItemsProcessed(int64_t(state.iterations()) * events);
}
BENCHMARK(BM_SubscriptionJournalMemory)->Unit(benchmark::kMillisecond);

}  // namespace
