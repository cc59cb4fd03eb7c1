// Ids per second from one generator shared by 1 and 8 threads. The snowflake ones draw from one
// state, which gives at most 4096 ids a millisecond and then waits for the next one.
#include <benchmark/benchmark.h>

#include "quillo/core/idgen/idgen.h"

namespace {

quillo::core::idgen::IDGenerator& idgenDefault() {
  static const auto gen = quillo::core::idgen::NewDefaultGenerator();
  return *gen;
}

void BM_IDGenSnowflakeGroupID(benchmark::State& state) {
  auto& gen = idgenDefault();
  for (auto _ : state) benchmark::DoNotOptimize(gen.NewGroupID());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IDGenSnowflakeGroupID)->Threads(1)->Threads(8)->UseRealTime();

void BM_IDGenRunID(benchmark::State& state) {
  auto gen = quillo::core::idgen::DefaultRunIDGenerator().value();
  for (auto _ : state) benchmark::DoNotOptimize(gen->NewRunID());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IDGenRunID)->Threads(1)->Threads(8)->UseRealTime();

void BM_IDGenUUIDv7SessionID(benchmark::State& state) {
  auto& gen = idgenDefault();
  for (auto _ : state) benchmark::DoNotOptimize(gen.NewSessionID());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IDGenUUIDv7SessionID)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
