// velocli's script road against the fake office suite: a 32 MiB answer through execute_jsapi (its
// time and the peak heap of velocli's side against the answer's size, which should stay under 3x),
// and small scripts run one after another, each in a fresh suite process with its handshake.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "bench/heap_counting.h"
#include "velocli/commands/common.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/fake_suite.h"

namespace {

namespace testing = velocli::testing;
namespace commands = velocli::commands;

constexpr int64_t kAnswerBytes = 32 * 1024 * 1024;

// suiteDir is the benchmark's folder with the fake suite and its key; the environment is set once,
// before any run starts a thread.
const std::string& suiteDir() {
  static const std::string dir = [] {
    auto d = base::fs::MakeTempDir("velocli-bench-");
    const std::string path = d.value_or("/tmp");
    (void)testing::InstallFakeSuite(path + "/suite/velo-suite");  // a failure shows in the runs
    (void)testing::WriteProofKey(path + "/config", testing::NewProofKey());
    ::setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
    ::setenv("FAKESUITE_SCENARIO", (path + "/scenario.json").c_str(), 1);
    ::setenv("VELOCLI_PATH", (path + "/suite/velo-suite").c_str(), 1);
    return path;
  }();
  return dir;
}

bool play(benchmark::State& state, testing::Scenario s) {
  const std::string& dir = suiteDir();
  s.log = dir + "/fake.log";
  (void)base::fs::Remove(s.log);  // only the latest runs are of interest
  if (auto err = testing::WriteScenario(dir + "/scenario.json", s)) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  return true;
}

void BM_ExecuteJsapiLargeAnswer(benchmark::State& state) {
  const testing::Step big{.reply = R"({"type":"response.run.done","exit_code":0})", .pad_to = kAnswerBytes};
  if (!play(state, {.starts = {testing::Start{.runs = {{big}}}}})) return;
  const base::Context ctx;
  const std::string script = velocli::jsapi::wrap_doc_headless("big.docx", "return doc.Content.Text;", false);
  int64_t peak = 0;
  for (auto _ : state) {
    auto c = commands::CommandContext::New(false, true);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    benchheap::heapScope heap;
    auto answer =
        commands::execute_jsapi(ctx, *c, velocli::jsapi::RunnerDoc, "big.docx", script, std::nullopt);
    if (!answer || static_cast<int64_t>(answer->size()) < kAnswerBytes - 64) {
      state.SkipWithError(answer ? "short answer" : answer.error().Text().c_str());
      return;
    }
    peak = std::max(peak, heap.Peak());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(state.iterations() * kAnswerBytes);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024 * 1024);
  state.counters["peak_per_answer"] = static_cast<double>(peak) / static_cast<double>(kAnswerBytes);
}
BENCHMARK(BM_ExecuteJsapiLargeAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallScriptRuns(benchmark::State& state) {
  const testing::Step done =
      testing::Reply(R"({"type":"response.run.done","exit_code":0,"stdout":"{\"ok\":true}"})");
  if (!play(state, {.starts = {testing::Start{.runs = {{done}}}}})) return;
  const base::Context ctx;
  const std::string script =
      velocli::jsapi::wrap_doc_headless("a.docx", "return doc.Paragraphs.Count;", false);
  auto c = commands::CommandContext::New(false, true);
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer =
        commands::execute_with_retry(ctx, *c, velocli::jsapi::RunnerDoc, "a.docx", script, std::nullopt);
    if (!answer) {
      state.SkipWithError(answer.error().Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallScriptRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
