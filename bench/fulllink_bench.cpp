// Throughput of the full-link logger's output side: records per second through the lock-free
// asynchronous writer (one and eight producers), through the whole logger, and the cost of the
// sanitizer that the drain task pays for every line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "nex/fulllink/log/log.h"
#include "nex/fulllink/pkg/jsonlog/jsonlog.h"
#include "nex/fulllink/pkg/sanitizer/sanitizer.h"
#include "nex/fulllink/pkg/syncer/syncer.h"

namespace {

namespace syncer = nex::fulllink::pkg::syncer;
namespace fl = nex::fulllink;

// discard counts what the drain task delivers.
class discard : public fl::types::WriteSyncer {
 public:
  std::pair<size_t, base::Error> Write(std::string_view line) override {
    lines.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(line.size(), std::memory_order_relaxed);
    return {line.size(), {}};
  }
  base::Error Sync() override { return {}; }
  std::atomic<uint64_t> lines{0};
  std::atomic<uint64_t> bytes{0};
};

const std::string& sampleLine() {
  static const std::string line =
      R"({"level":"INFO","time":"2026-12-17T00:00:00.123456789Z","msg":"session turn finished",)"
      R"("traceid":"4bf92f3577b34da6a3ce929d0e0e4736","spanid":"00f067aa0ba902b7","session_id":"s-1042",)"
      R"("tokens":1834,"caller":"core/processor.cpp:412"})"
      "\n";
  return line;
}

std::shared_ptr<discard> gSink;
std::shared_ptr<syncer::AsyncWriteSyncer> gWriter;

// Arg 0: the drop strategy (a full ring drops); 1: producers wait for room.
void BM_AsyncWriter(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gSink = std::make_shared<discard>();
    gWriter = syncer::NewAsyncWriteSyncer(
        gSink,
        {syncer::WithOnBufferFull(state.range(0) ? syncer::WaitOnBufferFull : syncer::DropOnBufferFull)});
  }
  const std::string& line = sampleLine();
  for (auto _ : state) gWriter->Write(line);
  if (state.thread_index() == 0) {
    if (auto err = gWriter->Close()) state.SkipWithError(err.Text().c_str());
    state.counters["delivered/s"] =
        benchmark::Counter(static_cast<double>(gSink->lines.load()), benchmark::Counter::kIsRate);
    gWriter.reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncWriter)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

std::shared_ptr<fl::log::Logger> gLogger;

// The whole pipeline of the default logger but standard output: logger, JSON sink, asynchronous
// writer (waiting for room), sanitizer.
void BM_LoggerInfo(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gSink = std::make_shared<discard>();
    auto sanitizing = std::make_shared<syncer::SanitizeWriteSyncer>(gSink, fl::pkg::sanitizer::Default());
    gWriter = syncer::NewAsyncWriteSyncer(sanitizing, {syncer::WithOnBufferFull(syncer::WaitOnBufferFull)});
    gLogger =
        fl::log::newLogger(fl::pkg::jsonlog::NewJSONLogger(gWriter), {fl::log::WithSamplingEnable(false)});
  }
  int64_t i = 0;
  for (auto _ : state)
    gLogger->WithFields("session_id", "s-1042", "tokens", ++i).Info("session turn finished");
  if (state.thread_index() == 0) {
    if (auto err = gWriter->Close()) state.SkipWithError(err.Text().c_str());
    state.counters["delivered/s"] =
        benchmark::Counter(static_cast<double>(gSink->lines.load()), benchmark::Counter::kIsRate);
    gLogger.reset();
    gWriter.reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerInfo)->Threads(1)->Threads(8)->UseRealTime();

void BM_SanitizeLine(benchmark::State& state) {
  auto s = fl::pkg::sanitizer::Default();
  const std::string line =
      state.range(0) ? sampleLine() + " call 13812345678 password=hunter2hunter2" : sampleLine();
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(s->Sanitize(line, scratch));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_SanitizeLine)->Arg(0)->Arg(1);

}  // namespace
