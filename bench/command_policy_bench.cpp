// The command policy over scripts of growing size: Check (extract the simple commands, run the
// default chain over them and over the commands nested in substitutions) of a script of n lines,
// each a pipeline or a list of about 100 bytes, n from 10 (1 KB) to 1,000 (100 KB; the policy asks
// about a script past 256 KB unread). The bash tool asks twice a call (parallel safety, then the
// call) and the second is answered from the policy's memory of recent scripts, so the figure is
// its cost. The time per byte stays flat: parsing is one pass, and every command is checked once.
#include <benchmark/benchmark.h>

#include <string>

#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/extagent/toolpack/bash/checker/checker.h"

namespace command_policy_bench {

namespace bash = adk::extagent::toolpack::bash;

std::string script(int64_t lines) {
  static const char* kinds[] = {
      "grep -rn \"needle\" src/ | sort | uniq -c | head -n 20 > /tmp/out.txt 2>&1\n",
      "for f in $(ls *.log); do wc -l \"$f\"; done && echo \"${HOME:-/root}/done\"\n",
      "cd build && cmake --build . -j 4 -- -l 10 || { echo failed; exit 1; }\n",
      "if [ -f a.txt ]; then rm -f /tmp/cache/a.txt; else mkdir -p out/x; fi\n",
  };
  std::string out;
  for (int64_t i = 0; i < lines; ++i) out += kinds[i % 4];
  return out;
}

void BM_CheckScript(benchmark::State& state, bool sandbox) {
  const std::string text = script(state.range(0));
  auto checker = bash::New(bash::checker::NewDefaultChain(sandbox));
  const base::Context ctx = base::Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    // A new option each round, so that the policy's memory of recent scripts does not answer.
    const bash::checker::Options opts{.OsType = "linux", .WorkSpaceDir = "/home/u/ws" + std::to_string(i++)};
    auto got = checker->Check(ctx, text, opts);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
}
BENCHMARK_CAPTURE(BM_CheckScript, sandbox, true)->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckScript, legacy, false)->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);

}  // namespace command_policy_bench
