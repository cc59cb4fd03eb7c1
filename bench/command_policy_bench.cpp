// The command policy over scripts of growing size: Check (extract the simple commands, run the
// default chain over them and over the commands nested in substitutions) of a script of n lines,
// each a pipeline or a list of about 100 bytes, n from 10 (1 KB) to 1,000 (100 KB; the policy asks
// about a script past 256 KB unread). The bash tool asks twice a call (parallel safety, then the
// call) and the second is answered from the policy's memory of recent scripts, so the figure is
// its cost. The time per byte stays flat: parsing is one pass, and every command is checked once.
// BM_CheckShape checks the shapes that were once slow, at the length bound; the program exits with
// status 1 when a check of one of them took longer than the bound.
//
//   build/bench/bench/quillo_command_policy_benchmarks [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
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
  // As the server has it: the Python worker is asked only for inline Python, which these lines lack.
  auto checker =
      bash::New(bash::checker::NewDefaultChain(sandbox), nullptr, std::make_shared<bash::PythonAstWorker>());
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

// The shapes that made a check slow, each as long as a script the policy still reads (just under
// kMaxScriptBytes): a line of names whose values read each other, evaluated as numbers; one line of
// many here-documents; one line of many arithmetic assignments; one line of many words; lines
// joined by continuations; comment lines that end in a backslash; a long list of substitutions;
// many files written and many programs run, and many files written and each run.
// Every check of a script under the bound must end within kCheckBoundMs of the checking thread's
// own time (the machine's other work left out: a loaded machine's preemptions are not the
// check's cost); the program fails when the slowest check of a shape took longer (its time is
// printed as max_ms, the wall time beside it as max_wall_ms).
constexpr double kCheckBoundMs = 100;

std::string fill(const std::function<std::string(int64_t)>& piece, std::string tail = "\n", std::string head = "") {
  std::string out = std::move(head);
  for (int64_t i = 0;; ++i) {
    std::string next = piece(i);
    if (out.size() + next.size() + tail.size() >= bash::kMaxScriptBytes) break;
    out += next;
  }
  return out + tail;
}

std::string shape(int64_t kind) {
  switch (kind) {
    case 0:  // names whose values read the two before them, each evaluated: a3=a2+a1; ...; echo $((a3))
      return fill(
          [](int64_t i) {
            return "a" + std::to_string(i + 2) + "=a" + std::to_string(i + 1) + "+a" + std::to_string(i) + "; echo $((a" +
                   std::to_string(i + 2) + ")); ";
          },
          "\n", "a0=1; a1=2; ");
    case 1: {  // cat <<a <<a ... on one line, then their bodies
      const size_t n = bash::kMaxScriptBytes / 2 / 4 - 8;
      std::string out = "cat";
      for (size_t i = 0; i < n; ++i) out += " <<a";
      out += "\n";
      for (size_t i = 0; i < n; ++i) out += "a\n";
      return out;
    }
    case 2:  // x1=$((x0+1)) x2=$((x1+1)) ... on one line
      return fill([](int64_t i) { return "x" + std::to_string(i + 1) + "=$((x" + std::to_string(i) + "+1)) "; }, "ls\n");
    case 3:  // echo a a a ...
      return fill([](int64_t) { return " a"; }, "\n", "echo");
    case 4:  // echo a \<newline> a \<newline> ...
      return fill([](int64_t) { return " a \\\n"; }, " a\n", "echo");
    case 5:  // # note \<newline> ...
      return fill([](int64_t) { return "# note \\\n"; });
    case 6:  // echo "$(date)" && ls "$(pwd)/x" || ...
      return fill([](int64_t i) { return i % 2 ? "echo \"$(date)\" && " : "ls \"$(pwd)/x\" || "; }, "true\n");
    case 7:  // echo x > d/f1; ls; echo x > d/f2; ls; ...: many files written, many programs run
      return fill([](int64_t i) { return "echo x > d/f" + std::to_string(i) + "; ls; "; });
    default:  // cp a d/f1; ./d/f1; cp a d/f2; ./d/f2; ...: many files written, each run
      return fill([](int64_t i) { return "cp a d/f" + std::to_string(i) + "; ./d/f" + std::to_string(i) + "; "; });
  }
}

// worstMs: the slowest check of each shape, in the checking thread's time.
std::map<int64_t, double>& worstMs() {
  static std::map<int64_t, double> worst;
  return worst;
}

double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void BM_CheckShape(benchmark::State& state) {
  const std::string text = shape(state.range(0));
  auto checker =
      bash::New(bash::checker::NewDefaultChain(true), nullptr, std::make_shared<bash::PythonAstWorker>());
  const base::Context ctx = base::Context::Background();
  int64_t i = 0;
  double worst = 0, worstWall = 0;
  for (auto _ : state) {
    const bash::checker::Options opts{.OsType = "linux", .WorkSpaceDir = "/home/u/ws" + std::to_string(i++)};
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = threadMs();
    auto got = checker->Check(ctx, text, opts);
    worst = std::max(worst, threadMs() - startCpu);
    worstWall = std::max(worstWall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(got);
  }
  state.counters["bytes"] = double(text.size());
  state.counters["max_ms"] = worst;
  state.counters["max_wall_ms"] = worstWall;
  double& kept = worstMs()[state.range(0)];
  kept = std::max(kept, worst);
}
BENCHMARK(BM_CheckShape)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

}  // namespace command_policy_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  int status = 0;
  for (const auto& [kind, ms] : command_policy_bench::worstMs()) {
    const bool ok = ms <= command_policy_bench::kCheckBoundMs;
    std::printf("shape %lld: slowest check %.1f ms (at most %.0f) %s\n", static_cast<long long>(kind), ms,
                command_policy_bench::kCheckBoundMs, ok ? "ok" : "MISSED");
    if (!ok) status = 1;
  }
  benchmark::Shutdown();
  return status;
}
