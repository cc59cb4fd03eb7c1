// The workspace's file operations on a 50 MB log: a 20-line window from the middle (time, and the
// peak heap beyond the window, which stays flat however large the file), a whole write and an edit
// (peak heap against the file's size), and a listing of a folder of 10,000 entries.
#include <benchmark/benchmark.h>

#include <string>

#include "adk/sandbox/exec/fileops.h"
#include "base/fs.h"
#include "bench/heap_counting.h"

namespace {

namespace exec = adk::sandbox::exec;

constexpr int64_t kLogBytes = 50 << 20;

// logText is log-like text: lines of about 100 bytes.
std::string logText(int64_t bytes) {
  std::string out;
  out.reserve(size_t(bytes) + 128);
  for (int i = 0; int64_t(out.size()) < bytes; ++i)
    out += "2026-03-01T08:15:00Z INFO request " + std::to_string(i) + " served in 12ms by worker 7 of pool main\n";
  out.resize(size_t(bytes));
  return out;
}

struct workspace {
  std::string dir;
  workspace() : dir(base::fs::MakeTempDir("fileops-bench-").value_or("/tmp")) {}
  ~workspace() { (void)base::fs::RemoveAll(dir); }
};

void BM_ReadWindowOfLargeLog(benchmark::State& state) {
  workspace ws;
  (void)base::fs::WriteFile(ws.dir + "/app.log", logText(kLogBytes));
  const exec::FileOps ops(ws.dir);
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope scope;
    auto r = ops.ReadFileDetailed(base::Context::Background(), "app.log", 250000, 20);
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, scope.Peak() - int64_t(r.Content.capacity()));
  }
  state.counters["peak_heap_beyond_window_bytes"] = double(peak);
  state.SetBytesProcessed(int64_t(state.iterations()) * kLogBytes);
}
BENCHMARK(BM_ReadWindowOfLargeLog)->Unit(benchmark::kMillisecond);

void BM_WriteLargeLog(benchmark::State& state) {
  workspace ws;
  const std::string text = logText(kLogBytes);
  const exec::FileOps ops(ws.dir);
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope scope;
    auto r = ops.WriteFileDetailed(base::Context::Background(), "app.log", text, "write");
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, scope.Peak());
  }
  state.counters["peak_heap_per_file_size"] = double(peak) / double(kLogBytes);
}
BENCHMARK(BM_WriteLargeLog)->Unit(benchmark::kMillisecond);

void BM_EditLargeLog(benchmark::State& state) {
  workspace ws;
  (void)base::fs::WriteFile(ws.dir + "/app.log", logText(kLogBytes));
  const exec::FileOps ops(ws.dir);
  int64_t peak = 0;
  bool flip = false;
  for (auto _ : state) {
    benchheap::heapScope scope;
    // Every request line once, back and forth.
    auto r = flip ? ops.EditFileDetailed(base::Context::Background(), "app.log", {{.Find = "served by", .Replace = "served in", .All = true}})
                  : ops.EditFileDetailed(base::Context::Background(), "app.log", {{.Find = "served in", .Replace = "served by", .All = true}});
    flip = !flip;
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, scope.Peak());
  }
  state.counters["peak_heap_per_file_size"] = double(peak) / double(kLogBytes);
}
BENCHMARK(BM_EditLargeLog)->Unit(benchmark::kMillisecond);

void BM_ListLargeFolder(benchmark::State& state) {
  workspace ws;
  for (int i = 0; i < 10000; ++i) (void)base::fs::WriteFile(ws.dir + "/f" + std::to_string(i) + ".txt", "x");
  const exec::FileOps ops(ws.dir);
  for (auto _ : state) {
    auto r = ops.ListDirDetailed(base::Context::Background(), ".", {.Pattern = "*.txt", .SortBy = "size", .SortOrder = "desc"});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_ListLargeFolder)->Unit(benchmark::kMillisecond);

}  // namespace
