// The shell executor: commands per second of `true` run to their end, unconfined and under the
// Linux sandbox; and the peak heap of a command that prints 1 GB, through ExecuteCommand and
// through ExecuteStreaming with the byte budget raised above it, which must stay flat: under twice
// the output cap plus a constant.
#include <benchmark/benchmark.h>

#include <string>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/shell/cabundle.h"
#include "adk/sandbox/shell/executor.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fs.h"
// shell_output_bench.cpp counts the allocations.
#define BENCHHEAP_COUNTERS_ONLY
#include "bench/heap_counting.h"

namespace {

namespace shell = adk::sandbox::shell;
namespace domain = adk::sandbox::domain;

// noCertificates keeps the CA bundle out of the measure.
shell::CombinedCABundle& noCertificates() {
  static shell::CombinedCABundle b({.SystemFiles = {"/nonexistent/ca.pem"}});
  return b;
}

// BM_ExecuteTrue: arg 0 through ExecuteCommand (full access), arg 1 through ExecuteSandboxed under
// bwrap with a profile of a session's shape (the workspace writable, the network on): the start cost
// a confined command of the default mode pays. Repeated, for the median.
void BM_ExecuteTrue(benchmark::State& state) {
  auto dir = base::fs::MakeTempDir("shell-exec-bench-");
  shell::BashExecutorConfig cfg{.SessionID = "bench", .Workdir = *dir, .CABundle = &noCertificates()};
  const bool sandboxed = state.range(0) == 1;
  if (sandboxed) {
    auto p = domain::WorkspaceWriteProfile({*dir}, {}, {}, "enabled");
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    cfg.Profile = *p;
  }
  auto e = shell::NewBashExecutor(cfg);
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    if (sandboxed) {
      auto r = e->ExecuteSandboxed(ctx, {.Command = "true"}, false);
      if (!r.Err.empty() || r.ExitCode != 0) {
        state.SkipWithError((r.Err + r.Output).c_str());
        break;
      }
    } else {
      auto r = e->Execute(ctx, "true");
      if (!r || r->ExitCode != 0) {
        state.SkipWithError(r ? r->Output.c_str() : r.error().Text().c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)e->Processes()->Close();
  (void)base::fs::RemoveAll(*dir);
}
BENCHMARK(BM_ExecuteTrue)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

constexpr int64_t gigabyte = int64_t{1} << 30;
constexpr int64_t raisedCap = 8 << 20;

void BM_ExecuteCommand1GB(benchmark::State& state) {
  auto dir = base::fs::MakeTempDir("shell-exec-bench-");
  int64_t peak = 0;
  for (auto _ : state) {
    auto e = shell::NewBashExecutor({.SessionID = "bench",
                                     .Workdir = *dir,
                                     .Timeout = std::chrono::minutes(10),
                                     .MaxOutputBytes = raisedCap,
                                     .CABundle = &noCertificates()});
    benchheap::heapScope scope;
    auto r = e->Execute(base::Context::Background(), "head -c 1073741824 /dev/zero | tr '\\0' x");
    peak = std::max(peak, scope.Peak());
    if (!r || r->ExitCode != 0) state.SkipWithError(r ? r->Error.c_str() : r.error().Text().c_str());
    if (r && !r->PersistedFilePath.empty()) (void)base::fs::Remove(r->PersistedFilePath);
    (void)e->Processes()->Close();
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["cap_x2_bytes"] = static_cast<double>(2 * raisedCap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * gigabyte);
  (void)base::fs::RemoveAll(*dir);
}
BENCHMARK(BM_ExecuteCommand1GB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExecuteStreaming1GB(benchmark::State& state) {
  auto dir = base::fs::MakeTempDir("shell-exec-bench-");
  int64_t peak = 0, delivered = 0;
  for (auto _ : state) {
    auto e = shell::NewBashExecutor({.SessionID = "bench",
                                     .Workdir = *dir,
                                     .Timeout = std::chrono::minutes(10),
                                     .MaxOutputBytes = 2 * gigabyte,
                                     .CABundle = &noCertificates()});
    benchheap::heapScope scope;
    // 1 GB of lines of 1,023 bytes and a line feed.
    auto lines = e->ExecuteStreaming(base::Context::Background(),
                                     "yes \"$(head -c 1023 /dev/zero | tr '\\0' x)\" | head -c 1073741824");
    if (!lines) {
      state.SkipWithError(lines.error().Text().c_str());
      break;
    }
    while (auto line = lines->Recv(base::Context::Background())) delivered += static_cast<int64_t>(line->size()) + 1;
    peak = std::max(peak, scope.Peak());
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["delivered_bytes"] = static_cast<double>(delivered);
  state.SetBytesProcessed(delivered);
  (void)base::fs::RemoveAll(*dir);
}
BENCHMARK(BM_ExecuteStreaming1GB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
