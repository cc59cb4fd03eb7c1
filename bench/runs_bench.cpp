// The run engine's hot paths: events per second through a run's relay to its consumer, through
// the parent tracker and through normalisation to the stored form; and the memory of idle runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <string>
#include <vector>

#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/parent_tracker.h"
#include "quillo/core/sessions/registry.h"

namespace {

namespace runs = quillo::core::runs;
namespace sessions = quillo::core::sessions;

// runsSequentialIDs hands out 1, 2, 3, ...
class runsSequentialIDs : public quillo::core::idgen::RunIDGenerator {
 public:
  base::Result<std::string> NewRunID() override { return std::to_string(++next_); }

 private:
  std::atomic<int64_t> next_{0};
};

// emptyTurn is a turn without members, decoded once for every start of the benchmarks.
const runs::TurnPtr emptyTurn = runs::DecodeTurn("{}").value();

std::shared_ptr<runs::Manager> runsBenchManager(base::Chan<base::Chan<runs::RunEvent>>* agents) {
  auto ids = std::make_shared<runsSequentialIDs>();
  auto m = runs::NewRunManager({.RunIDGenerator = [ids] {
    return base::Result<std::shared_ptr<quillo::core::idgen::RunIDGenerator>>(ids);
  }});
  m->SetStartRunWithModelFunc([agents](const base::Context&, const std::string&, const std::string&,
                                       const runs::ModelRef&, const runs::TurnPtr&) {
    base::Chan<runs::RunEvent> events(128);
    if (agents) (void)agents->TrySend(events);
    return base::Result<base::Chan<runs::RunEvent>>(events);
  });
  return m;
}

void BM_RunsRelayEvents(benchmark::State& state) {
  constexpr int kEvents = 10000;
  sessions::RuntimeSessionRegistry registry;
  auto s = registry.Create(sessions::SessionStartRequest{.SessionID = "s1"}).value();
  base::Chan<base::Chan<runs::RunEvent>> agents(4);
  auto m = runsBenchManager(&agents);
  for (auto _ : state) {
    auto started = m->StartWithModelRegistrationAsync(base::Context::Background(), s, emptyTurn, {}, nullptr);
    if (started.Err) {
      state.SkipWithError(started.Err.Text().c_str());
      break;
    }
    int64_t got = 0;
    base::Error err = started.Handle->Consume([&](const base::Context&, quillo::core::runapi::RunEventSource& events) {
      auto agent = agents.Recv(base::Context::Background()).value();
      std::thread producer([agent] {
        for (int i = 0; i < kEvents; ++i) {
          runs::RunEvent ev;
          ev.Event = sessions::RunUIEvent("component.content", R"({"type":"c_text","id":"c1","delta":"x"})");
          (void)agent.Send(base::Context::Background(), std::move(ev));
        }
        agent.Close();
      });
      while (events.Next()) ++got;
      producer.join();
      return base::Error{};
    });
    benchmark::DoNotOptimize(got);
    (void)err;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  (void)m->CloseContext(base::Context::Background());
}
BENCHMARK(BM_RunsRelayEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunsTrackAndNormalize(benchmark::State& state) {
  runs::RunParentTracker tracker("4242");
  (void)tracker.Track(sessions::RunUIEvent("turn.start", R"({"id":"T1"})"));
  const sessions::RunUIEvent ev("component.content",
                                R"({"type":"c_text","id":"c1","group_id":"other","delta":"some streamed text"})");
  for (auto _ : state) {
    auto tracked = tracker.Track(ev);
    auto stored = sessions::normalizeRunEvent("4242", tracked);
    benchmark::DoNotOptimize(stored);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunsTrackAndNormalize);

// runsResidentBytes is the process's resident set (/proc/self/statm), 0 when unreadable.
size_t runsResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  if (!(statm >> total >> resident)) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes per idle run: 1,000 sessions each with a started run whose agent says nothing. The main
// arena's heap (bytes_per_run) misses what the runs' own threads allocate and their stacks; the
// resident set (rss_bytes_per_run) includes them.
void BM_RunsIdleRunsMemory(benchmark::State& state) {
  constexpr int kRuns = 1000;
  for (auto _ : state) {
    sessions::RuntimeSessionRegistry registry;
    std::vector<std::shared_ptr<sessions::Session>> all;
    for (int i = 0; i < kRuns; ++i)
      all.push_back(registry.Create(sessions::SessionStartRequest{.SessionID = "s" + std::to_string(i)}).value());
    base::Chan<base::Chan<runs::RunEvent>> agents(kRuns);
    auto m = runsBenchManager(&agents);
    const size_t before = mallinfo2().uordblks;
    const size_t rssBefore = runsResidentBytes();
    std::vector<std::shared_ptr<quillo::core::runapi::RunHandle>> handles;
    for (const auto& s : all)
      handles.push_back(m->StartWithModelRegistrationAsync(base::Context::Background(), s, emptyTurn, {}, nullptr).Handle);
    // Measured once every relay has started its agent and waits for its first event.
    std::vector<base::Chan<runs::RunEvent>> idle;
    for (int i = 0; i < kRuns; ++i) idle.push_back(agents.Recv(base::Context::Background()).value());
    const size_t after = mallinfo2().uordblks;
    const size_t rssAfter = runsResidentBytes();
    state.counters["bytes_per_run"] = static_cast<double>(after - before) / kRuns;
    state.counters["rss_bytes_per_run"] = static_cast<double>(rssAfter - rssBefore) / kRuns;
    handles.clear();  // unconsumed handles finish their runs
    (void)m->CloseContext(base::Context::Background());
  }
}
BENCHMARK(BM_RunsIdleRunsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
