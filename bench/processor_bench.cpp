// Requests per second through the request processor: admission, dispatch into the session's
// queue, a trivial handler and its reply, with the requests spread over 1 or 100 sessions.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quillo/core/processor/processor.h"

namespace {

using quillo::protocol::JSONRPCMessage;

void BM_ProcessorDispatchAndReply(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  constexpr int kBatch = 2000;
  // Without the trivial handler the figure would be of the real run start: no figure then.
  auto built = quillo::core::processor::NewMessageProcessorForBusiness(
      nullptr, "",
      {.Handlers = {{"run/start", [](const base::Context&, const quillo::core::dispatch::Request&,
                                     quillo::core::dispatch::Responder rsp) { rsp.Send(nullptr); }}}});
  if (!built) {
    state.SkipWithError(built.error().Text().c_str());
    return;
  }
  auto p = *built;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { (void)p->Run(c); });  // returns the cancellation below
  std::atomic<int64_t> replies{0};
  std::thread drain([&, c = ctx] {
    auto out = p->Outgoing();
    while (out.Recv(c)) replies.fetch_add(1, std::memory_order_release);
  });

  std::vector<JSONRPCMessage> batch;
  for (int i = 0; i < kBatch; ++i) {
    auto m = quillo::protocol::ParseMessage(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                            R"(,"method":"run/start","params":{"session_id":"s)" +
                                            std::to_string(i % sessions) + R"("}})");
    batch.push_back(m->Message);
  }
  auto in = p->Incoming();
  int64_t want = 0;
  for (auto _ : state) {
    base::Error sendErr;
    for (const auto& m : batch) {
      if ((sendErr = in.Send(base::Context::Background(), m))) break;
    }
    // A refused request is never answered: waiting for its reply would never end.
    if (sendErr) {
      state.SkipWithError(sendErr.Text().c_str());
      break;
    }
    want += kBatch;
    while (replies.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cancel();
  loop.join();
  drain.join();
  (void)p->CloseContext(base::Context::Background());
}
BENCHMARK(BM_ProcessorDispatchAndReply)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
