// Run-log lines per second through the bridge's writer, from 1 and 8 threads: each line is
// formatted, takes the writer's lock and is scrambled and written to the file straight away.
//
// The writer's clock is the wall clock moved on by a day every 100,000 lines (of about 170 bytes),
// so that the day's 20 MiB never stops it and the clean-up of files a week old keeps the folder
// small; a date change costs one listing of the folder, as it does once a day in the program.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "emberframework/log/bridge_log.h"
#include "emberframework/log/bridge_log_util.h"

namespace {

constexpr int64_t kLinesPerDay = 100000;
constexpr int64_t kDayMs = 86400000;

std::atomic<int64_t> g_lines{0};

bridgelog::BridgeLog& benchLog() {
  static bridgelog::BridgeLog* s_log = [] {
    char dir[] = "/tmp/run-log-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    static std::string s_root = dir;
    std::atexit([] { std::filesystem::remove_all(s_root); });
    ::setenv("XDG_DATA_HOME", dir, 1);  // before any thread starts
    auto* log = new bridgelog::BridgeLog([] {
      return bridgelog::BridgeLogUtil::currentTimeMs() +
             g_lines.load(std::memory_order_relaxed) / kLinesPerDay * kDayMs;
    });
    if (!log->init({.applicationName = "bench"})) std::abort();
    return log;
  }();
  return *s_log;
}

void BM_RunLogLine(benchmark::State& state) {
  bridgelog::BridgeLog& log = benchLog();
  const std::wstring module = L"emberframework";
  const std::wstring message =
      L"KMethodDispatcher::asynCall method:account.getUserInfo params:{\"userId\":\"1234567\",\"full\":true}";
  for (auto _ : state) {
    log.writeInfo(module, message);
    g_lines.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunLogLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchLog();  // the data folder is set before the benchmark's threads start
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
