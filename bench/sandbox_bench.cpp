// Start cost of host commands: spawns per second of /bin/true through the pipe spawner, with the
// server holding nothing and 512 MiB of touched memory. The child is started without copying the
// parent's page tables, so the second figure must not fall behind the first.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "adk/sandbox/pty/spawner.h"

namespace {

namespace pty = adk::sandbox::pty;

void BM_SpawnTrue(benchmark::State& state) {
  // The server's own memory, touched so that it is resident.
  std::vector<char> held(static_cast<size_t>(state.range(0)) << 20);
  if (!held.empty()) std::memset(held.data(), 1, held.size());
  benchmark::DoNotOptimize(held.data());
  for (auto _ : state) {
    auto p = pty::Spawn({.Program = "/bin/true", .Cwd = "/"});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    if (auto err = (*p)->Wait(base::Context::Background())) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["held_mib"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SpawnTrue)->Arg(0)->Arg(512)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
