// The persistent Python workers: cells per second of `pass` in a full-access worker (arg 0) and a
// managed one under bubblewrap (arg 1), and the host's peak heap while a cell prints 500,000
// characters (the reply carries them whole). The runtime is a copied virtual environment of the
// system's Python, made once; each worker starts once, outside the timing.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pyworker/worker.h"
#include "base/fs.h"
#include "bench/heap_counting.h"
#include "bench/python_venv.h"

namespace {

namespace sbx = adk::sandbox;

const benchpython::Venv& workerRuntime() { return benchpython::MadeVenv("quillo-pyworker-bench-", false); }

std::unique_ptr<sbx::pyworker::PythonWorker> startedWorker(benchmark::State& state, bool managed) {
  const benchpython::Venv& rt = workerRuntime();
  if (!rt.error.empty()) {
    state.SkipWithError(rt.error.c_str());
    return nullptr;
  }
  auto w = std::make_unique<sbx::pyworker::PythonWorker>(sbx::pyworker::WorkerOptions{
      .PythonExe = rt.exe,
      .RuntimeRoot = rt.root,
      .Workdir = rt.dir,
      .Channel = managed ? sbx::pyworker::PythonChannel::Managed : sbx::pyworker::PythonChannel::FullAccess,
      .Profile = managed ? benchpython::ConfinedTo({rt.dir}) : sbx::domain::PermissionProfile{},
      .RequireProfile = managed});
  auto r = w->Execute(base::Context::Background(), "pass", {});
  if (!r) {
    state.SkipWithError(r.error().Text().c_str());
    return nullptr;
  }
  return w;
}

void BM_PythonWorkerPassCell(benchmark::State& state) {
  auto w = startedWorker(state, state.range(0) == 1);
  if (!w) return;
  for (auto _ : state) {
    auto r = w->Execute(base::Context::Background(), "pass", {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  (void)w->Close();
}
BENCHMARK(BM_PythonWorkerPassCell)->Arg(0)->Arg(1)->UseRealTime();

void BM_PythonWorkerLargeOutputCell(benchmark::State& state) {
  auto w = startedWorker(state, false);
  if (!w) return;
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope scope;
    auto r = w->Execute(base::Context::Background(), "print('x' * 499999)", {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, scope.Peak());
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  (void)w->Close();
}
BENCHMARK(BM_PythonWorkerLargeOutputCell)->UseRealTime();

}  // namespace
