// Events per second from an agent through the whole run path to the client line: run/start into
// the processor, the run engine's relay, the forwarder (stored, then notified) and the outgoing
// queue, each message written as the client's line.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "base/sync.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/runs/manager.h"

namespace {

namespace runPathRuns = quillo::core::runs;
namespace runPathProc = quillo::core::processor;

// runPathSend writes one request line to the processor.
bool runPathSend(runPathProc::MessageProcessor& p, const std::string& line) {
  auto m = quillo::protocol::ParseMessage(line);
  if (!m) return false;
  m->Message.OriginConnectionID = "conn-1";
  return !p.Incoming().Send(base::Context::Background(), std::move(m->Message));
}

// runPathNext writes the next outgoing message as its line; "" when none comes.
std::string runPathNext(runPathProc::MessageProcessor& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto m = p.Outgoing().Recv(ctx);
  cancel();
  if (!m) return "";
  return quillo::protocol::Marshal(*m).value_or("");
}

void BM_RunPathEventsToClientLine(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  base::TaskGroup agents{base::Context::Background()};
  auto m = runPathRuns::NewRunManager({});
  m->SetStartRunWithModelFunc([&agents, events](const base::Context&, const std::string&, const std::string& runID,
                                                const runPathRuns::ModelRef&, const runPathRuns::TurnPtr&) {
    base::Chan<runPathRuns::RunEvent> out(128);
    (void)agents.Go([out, events, runID] {
      (void)out.Send(base::Context::Background(),
                     runPathRuns::RunEvent{.Event = quillo::core::sessions::RunUIEvent(
                                               "component.start", R"({"type":"c_text","id":"c1"})")});
      for (int i = 0; i < events; ++i) {
        runPathRuns::RunEvent ev;
        ev.Event = quillo::core::sessions::RunUIEvent("component.content",
                                                      R"({"type":"c_text","id":"c1","delta":"some text"})");
        if (out.Send(base::Context::Background(), std::move(ev))) break;
      }
      (void)out.Send(base::Context::Background(),
                     runPathRuns::RunEvent{.Event = quillo::core::sessions::RunUIEvent(
                                               "component.end", R"({"type":"c_text","id":"c1"})")});
      // The agent ends its run as a real one does: the run's own end event.
      (void)out.Send(base::Context::Background(),
                     runPathRuns::RunEvent{.Event = quillo::core::sessions::RunUIEvent(
                                               "run.end", R"({"id":")" + runID + R"("})")});
      out.Close();
    });
    return base::Result<base::Chan<runPathRuns::RunEvent>>(out);
  });
  // The processor's parts are held here: the run pipeline tells when a run has settled.
  runPathProc::ProcessorOptions opts{.Runs = m};
  runPathProc::CompleteProcessorOptions(nullptr, opts);
  const auto pipeline = opts.Pipeline;
  auto p = *runPathProc::NewMessageProcessorForBusiness(nullptr, "", std::move(opts));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { (void)p->Run(c); });  // returns the cancellation below

  std::string sid;
  if (runPathSend(*p, R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocol_version":"2026-08-13"}})"))
    (void)runPathNext(*p);
  if (runPathSend(*p, R"({"jsonrpc":"2.0","id":"s","method":"session/start","params":{}})")) {
    const std::string reply = runPathNext(*p);
    const std::string key = R"("session_id":")";
    if (auto at = reply.find(key); at != std::string::npos) sid = reply.substr(at + key.size(), reply.find('"', at + key.size()) - at - key.size());
  }
  if (sid.empty()) state.SkipWithError("no session");

  int64_t lines = 0, bytes = 0;
  int n = 0;
  for (auto _ : state) {
    if (sid.empty()) break;
    const std::string id = "r" + std::to_string(++n);
    if (!runPathSend(*p, R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"run/start","params":{"session_id":")" +
                             sid + R"(","agent_input":{"text":"go"}}})")) {
      state.SkipWithError("refused");
      break;
    }
    // The run is over for the client at its stream.end.
    for (;;) {
      std::string line = runPathNext(*p);
      if (line.empty()) {
        state.SkipWithError("no stream.end");
        break;
      }
      ++lines;
      bytes += static_cast<int64_t>(line.size());
      if (line.find(R"("method":"stream.end")") != std::string::npos) break;
    }
    // The next start waits for the engine to have settled this run.
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    (void)pipeline->WaitForwarders(wctx);
    wcancel();
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
  cancel();
  loop.join();
  (void)m->CloseContext(base::Context::Background());
  (void)p->CloseContext(base::Context::Background());
}
BENCHMARK(BM_RunPathEventsToClientLine)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
