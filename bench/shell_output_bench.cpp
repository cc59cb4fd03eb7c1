// The shell runner's output road: bytes per second through the skill-directive filter and through
// the output collector (memory view and persisted file), and the peak heap of a real task that
// prints 1 GB, which must stay under twice the collector's 1 MiB limit.
#include <benchmark/benchmark.h>

#include <string>

#include "adk/sandbox/shell/collector.h"
#include "adk/sandbox/shell/output_text.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fs.h"
#include "bench/heap_counting.h"

namespace {

namespace shell = adk::sandbox::shell;

class discard final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// outputText is build-log-like text: lines of 80 bytes, now and then one that starts like a directive.
std::string outputText(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += i % 50 == 0 ? "::skill output that only looks like a directive at first, then is not.........\n"
                       : "compiling module " + std::to_string(i) + " .........................................................\n";
  }
  out.resize(bytes);
  return out;
}

void BM_DirectiveFilter(benchmark::State& state) {
  const std::string text = outputText(1 << 20);
  const size_t chunk = static_cast<size_t>(state.range(0));
  discard out;
  for (auto _ : state) {
    shell::directiveFilter f(&out, nullptr);
    for (size_t i = 0; i < text.size(); i += chunk) (void)f.Write(std::string_view(text).substr(i, chunk));
    (void)f.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DirectiveFilter)->Arg(4096)->Arg(32768);

void BM_Collector(benchmark::State& state) {
  auto dir = base::fs::MakeTempDir("shell-bench-");
  const std::string chunk(static_cast<size_t>(state.range(0)), 'x');
  const int64_t total = 64 << 20;
  for (auto _ : state) {
    auto c = shell::OutputCollector::NewOutputCollectorWithDirE(shell::DefaultOutputLimit, *dir);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    for (int64_t n = 0; n < total; n += static_cast<int64_t>(chunk.size())) (void)(*c)->Write(chunk);
    (*c)->RemovePersisted();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
  (void)base::fs::RemoveAll(*dir);
}
BENCHMARK(BM_Collector)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_TaskPrinting1GB(benchmark::State& state) {
  auto dir = base::fs::MakeTempDir("shell-bench-");
  int64_t peak = 0;
  for (auto _ : state) {
    auto m = shell::NewProcessManager();
    benchheap::heapScope scope;
    auto id = m->Start("head -c 1073741824 /dev/zero", {.PersistedOutputDir = *dir});
    if (!id) {
      state.SkipWithError(id.error().Text().c_str());
      return;
    }
    auto r = m->AwaitContext(base::Context::Background(), *id, {});
    peak = std::max(peak, scope.Peak());
    if (r.Status != "completed") state.SkipWithError(r.Status.c_str());
    if (!r.PersistedFilePath.empty()) (void)base::fs::Remove(r.PersistedFilePath);
    (void)m->Close();
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["limit_x2_bytes"] = static_cast<double>(2 * shell::DefaultOutputLimit);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
  (void)base::fs::RemoveAll(*dir);
}
BENCHMARK(BM_TaskPrinting1GB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
