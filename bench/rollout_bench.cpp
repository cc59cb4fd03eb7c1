// The local rollout store: commits per second of 20-line batches (each one durable: the log and the
// journal synchronised), and time and peak memory of the newest page of a 1 MiB log (served
// from the snapshot cache) and of a 40 MiB log (streamed), and of ReadRolloutGroupIDs over 40 MiB.
//
// A program of its own, because it counts every heap allocation (operator new below) to report the
// peak heap of one operation: "peak_heap" is the most bytes held at once above what was held when
// the operation began; "peak_rss" is the growth of the resident set's high-water mark over the
// benchmark (reset through /proc/self/clear_refs). The logs live in a temporary folder under
// $TMPDIR; the 40 MiB reads come from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "base/fs.h"
#include "bench/heap_counting.h"
#include "bench/rss_scope.h"
#include "quillo/core/store/rollout/local_store.h"

namespace {

namespace rollout = quillo::core::store::rollout;
using benchheap::heapScope;

using benchrss::rssScope;

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// eventContent is a run event of about 1 KiB, as the agent writes them.
std::string eventContent(int64_t id) {
  return R"({"component":"markdown","delta":")" + std::string(900, 'a' + id % 26) + R"(","index":)" +
         std::to_string(id) + R"(,"usage":{"prompt_tokens":1234,"completion_tokens":56}})";
}

std::vector<rollout::RolloutItem> batchOf(const std::string& session, int64_t group, int lines) {
  std::vector<rollout::RolloutItem> items;
  for (int i = 0; i < lines; ++i) {
    const int64_t id = group * 100 + i;
    items.push_back(rollout::RolloutItem{.ID = id,
                                         .SessionID = session,
                                         .GroupID = group,
                                         .Type = i == lines - 1 ? "component.end" : "component.delta",
                                         .Content = eventContent(id),
                                         .CreateTime = 1765000000000 + id});
  }
  return items;
}

// writeLog writes groups of 20 lines to <root>/<session>/rollout.jsonl until it holds bytes.
void writeLog(const std::string& root, const std::string& session, int64_t bytes) {
  std::string log;
  for (int64_t group = 1; static_cast<int64_t>(log.size()) < bytes; ++group) {
    for (const auto& it : batchOf(session, group, 20)) (void)rollout::EncodeJSONL(it, log);
  }
  (void)base::fs::MkdirAll(root + "/" + session, 0755);
  (void)base::fs::WriteFile(root + "/" + session + "/rollout.jsonl", log);
}

class tempRoot {
 public:
  tempRoot() : path_(*base::fs::MakeTempDir("rollout-bench-")) {}
  ~tempRoot() { (void)base::fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_RolloutCommit20LineBatch(benchmark::State& state) {
  tempRoot root;
  auto store = std::move(*rollout::NewLocalRolloutStore(root.path()));
  int64_t group = 1;
  (void)store->Append(bg(), batchOf("s", group++, 20));  // the session exists: steady appends
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = batchOf("s", group++, 20);
    state.ResumeTiming();
    if (base::Error err = store->Append(bg(), batch)) state.SkipWithError(err.Text().c_str());
  }
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 20, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RolloutCommit20LineBatch)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void newestPage(benchmark::State& state, int64_t logBytes, bool fresh) {
  tempRoot root;
  writeLog(root.path(), "s", logBytes);
  auto store = std::move(*rollout::NewLocalRolloutStore(root.path()));
  const rollout::RolloutQuery q{.SessionID = "s", .Limit = 20};
  if (!fresh) (void)store->Query(bg(), q);  // the cached case measures pages from the cache
  int64_t peakHeap = 0;
  size_t items = 0;
  rssScope rss;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      store = std::move(*rollout::NewLocalRolloutStore(root.path()));  // nothing cached
      state.ResumeTiming();
    }
    heapScope heap;
    auto page = store->Query(bg(), q);
    if (!page) {
      state.SkipWithError(page.error().Text().c_str());
      break;
    }
    items = page->Items.size();
    peakHeap = std::max(peakHeap, heap.Peak());
  }
  state.counters["page_items"] = static_cast<double>(items);
  state.counters["peak_heap"] = benchmark::Counter(
      static_cast<double>(peakHeap), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["peak_rss"] = benchmark::Counter(static_cast<double>(rss.GrowthBytes()),
                                                  benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["cached_sessions"] = static_cast<double>(store->SnapshotCacheStats().Sessions);
}

void BM_RolloutNewestPage1MiBCached(benchmark::State& state) { newestPage(state, 1 << 20, false); }
BENCHMARK(BM_RolloutNewestPage1MiBCached)->Unit(benchmark::kMicrosecond);

void BM_RolloutNewestPage1MiBFirstLoad(benchmark::State& state) { newestPage(state, 1 << 20, true); }
BENCHMARK(BM_RolloutNewestPage1MiBFirstLoad)->Unit(benchmark::kMillisecond);

void BM_RolloutNewestPage40MiBStreamed(benchmark::State& state) { newestPage(state, 40 << 20, false); }
BENCHMARK(BM_RolloutNewestPage40MiBStreamed)->Unit(benchmark::kMillisecond);

void BM_RolloutReadGroupIDs40MiB(benchmark::State& state) {
  tempRoot root;
  writeLog(root.path(), "s", 40 << 20);
  rollout::OSFileSystem fs;
  const std::string path = root.path() + "/s/rollout.jsonl";
  int64_t peakHeap = 0;
  size_t groups = 0;
  rssScope rss;
  for (auto _ : state) {
    heapScope heap;
    auto f = fs.OpenFile(path, O_RDONLY, 0);
    auto ids = rollout::ReadRolloutGroupIDs(**f);
    if (!ids) {
      state.SkipWithError(ids.error().Text().c_str());
      break;
    }
    groups = ids->size();
    peakHeap = std::max(peakHeap, heap.Peak());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (40 << 20));
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["peak_heap"] = benchmark::Counter(
      static_cast<double>(peakHeap), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["peak_rss"] = benchmark::Counter(static_cast<double>(rss.GrowthBytes()),
                                                  benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_RolloutReadGroupIDs40MiB)->Unit(benchmark::kMillisecond);

}  // namespace
