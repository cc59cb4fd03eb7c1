// The memory store on one WAL file in $TMPDIR: claim-and-complete and claim-and-fail cycles of
// stage-1 jobs per second (each step its own durable immediate transaction), and ListForPhase2 and
// PruneExpired over 10,000 stage-1 outputs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "quillo/memory/store.h"

namespace {

namespace memory = quillo::memory;

// memoryBenchStore is a store on a fresh file, removed with its folder at the end.
struct memoryBenchStore {
  memoryBenchStore() {
    dir = base::fs::MakeTempDir("memory-bench-").value_or("");
    auto s = memory::OpenStoreContext(base::Context::Background(), base::fs::Join({dir, "memory.db"}));
    if (s) store = std::move(*s);
  }
  ~memoryBenchStore() {
    if (store) (void)store->Close();  // the folder goes anyway
    if (!dir.empty()) (void)base::fs::RemoveAll(dir);
  }
  std::string dir;
  std::unique_ptr<memory::Store> store;
};

memory::Stage1ClaimRequest memoryBenchRequest(int64_t i) {
  return {.SessionID = "session-" + std::to_string(i % 64),
          .InputWatermark = std::to_string(i + 1),
          .WorkerID = "bench",
          .RunID = "",
          .Lease = std::chrono::minutes(5),
          .MaxRunning = 64};
}

void BM_MemoryClaimCompleteCycle(benchmark::State& state) {
  memoryBenchStore b;
  if (!b.store) return state.SkipWithError("open failed");
  const base::Context ctx;
  const std::string summary(2000, 's');
  int64_t i = 0;
  for (auto _ : state) {
    auto claimed = b.store->ClaimStage1Candidate(ctx, memoryBenchRequest(i++));
    if (!claimed || claimed->Outcome != memory::JobClaimOutcome::Claimed) return state.SkipWithError("claim failed");
    memory::Stage1Output out{.RolloutSummary = summary, .RolloutSlug = "slug", .GeneratedAt = i};
    if (!b.store->CompleteStage1(ctx, claimed->Claim, &out, false)) return state.SkipWithError("complete failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryClaimCompleteCycle)->UseRealTime();

void BM_MemoryClaimFailCycle(benchmark::State& state) {
  memoryBenchStore b;
  if (!b.store) return state.SkipWithError("open failed");
  const base::Context ctx;
  const base::Error failure = base::New("phase one failed");
  int64_t i = 0;
  for (auto _ : state) {
    auto claimed = b.store->ClaimStage1Candidate(ctx, memoryBenchRequest(i++));
    if (!claimed || claimed->Outcome != memory::JobClaimOutcome::Claimed) return state.SkipWithError("claim failed");
    if (b.store->FailJob(ctx, claimed->Claim, failure, {})) return state.SkipWithError("fail failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryClaimFailCycle)->UseRealTime();

// memoryBenchOutputs adds n outputs spread over the last 60 days (now from the real clock), or with
// expired set over days 40 to 59 only; one in fifty is selected.
bool memoryBenchOutputs(memory::Store& store, int64_t n, int64_t from = 0, bool expired = false) {
  auto conn = store.BorrowDB()->Acquire(base::Context::Background());
  if (!conn) return false;
  const int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!conn->Exec(base::Context::Background(), "BEGIN")) return false;
  for (int64_t i = from; i < from + n; ++i) {
    const int64_t age = (expired ? 40 + i % 20 : i % 60) * 86400;
    auto res = conn->Exec(base::Context::Background(),
                          "INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary,"
                          " rollout_slug, source_updated_at, generated_at, selected_for_phase2)"
                          " VALUES (?, '1', ?, 'slug', ?, ?, ?)",
                          {"session-" + std::to_string(i), std::string(500, 's'), i % 3 ? now - age : 0, now - age,
                           int64_t{i % 50 == 0}});
    if (!res) return false;
  }
  return static_cast<bool>(conn->Exec(base::Context::Background(), "COMMIT"));
}

void BM_MemoryListForPhase2Over10k(benchmark::State& state) {
  memoryBenchStore b;
  if (!b.store || !memoryBenchOutputs(*b.store, 10000)) return state.SkipWithError("setup failed");
  const base::Context ctx;
  for (auto _ : state) {
    auto got = b.store->ListForPhase2(ctx, 100, 30);
    if (!got || got->size() != 100) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_MemoryListForPhase2Over10k);

// Each call deletes the 200 oldest expired outputs out of 10,000 (about half of them expired);
// 200 expired ones are put back untimed, so that every call finds the same table.
void BM_MemoryPruneExpiredOver10k(benchmark::State& state) {
  memoryBenchStore b;
  if (!b.store || !memoryBenchOutputs(*b.store, 10000)) return state.SkipWithError("setup failed");
  const base::Context ctx;
  int64_t next = 10000;
  for (auto _ : state) {
    auto pruned = b.store->PruneExpired(ctx, 30);
    if (!pruned || *pruned != 200) return state.SkipWithError("prune failed");
    state.PauseTiming();
    if (!memoryBenchOutputs(*b.store, 200, next, true)) return state.SkipWithError("refill failed");
    next += 200;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryPruneExpiredOver10k);

}  // namespace
