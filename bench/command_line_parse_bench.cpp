// The policy's reading of one long line (no newline in it) as it grows: Check of a line of n
// bytes made of one kind of command repeated, n from 15 KB to 240 KB (the policy's length bound is
// 256 KB). The time per byte stays flat: the parse is linear in the line's length.
#include <benchmark/benchmark.h>

#include <string>

#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/extagent/toolpack/bash/checker/checker.h"

namespace command_line_parse_bench {

namespace bash = adk::extagent::toolpack::bash;

const char* kKinds[] = {
    "echo a; ",                         // a list
    "ls -la | ",                        // a pipeline
    "x=$(( i + 1 )) a[i]=\"$x\" ",      // assignments with arithmetic and subscripts
    "grep -rn 'a b' \"$d\" && ",        // an and-list with quoted words
};

std::string line(int64_t kind, int64_t bytes) {
  std::string out;
  while (int64_t(out.size()) < bytes) out += kKinds[kind];
  out += "true";
  return out;
}

void BM_CheckLongLine(benchmark::State& state) {
  const std::string text = line(state.range(0), state.range(1));
  auto checker = bash::New(bash::checker::NewDefaultChain(true));
  const base::Context ctx = base::Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    // A new option each round, so that the policy's memory of recent scripts does not answer.
    const bash::checker::Options opts{.OsType = "linux", .WorkSpaceDir = "/w" + std::to_string(i++)};
    auto got = checker->Check(ctx, text, opts);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CheckLongLine)
    ->ArgsProduct({{0, 1, 2, 3}, {15 << 10, 60 << 10, 240 << 10}})
    ->Unit(benchmark::kMillisecond);

}  // namespace command_line_parse_bench
