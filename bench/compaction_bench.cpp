// Threshold compaction: the check before every model call on a long history that is still below
// the trigger (it runs before each call, so it must stay linear in the history), and one
// compaction of that history with a model that answers at once (its peak heap against the
// history's own). Counts heap allocations, so a program of its own.
#include <benchmark/benchmark.h>

#include "adk/extagent/compaction/compaction.h"
#include "bench/heap_counting.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/llm_testing.h"

namespace {

namespace compaction = adk::extagent::compaction;
namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
using benchheap::heapScope;

// summaryModel answers every call with a short summary and keeps nothing of what it is sent.
class summaryModel final : public llm::ChatModel {
 public:
  explicit summaryModel(int64_t window) : window_(window) {}
  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>&,
                              const llm::Parameters&) override {
    return std::make_unique<llm::testing::ScriptedStream>(std::vector<llm::Piece>{
        llm::testing::TextPiece("## Goal\nkeep going"), llm::testing::ErrPiece(llm::testing::Finish("stop"))});
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return window_; }
  int64_t MaxNewTokens() const override { return 8192; }
  std::string Name() const override { return "bench-model"; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return ""; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return "bench"; }

 private:
  int64_t window_;
};

// history is a conversation of n messages of about chars characters each: user turns, answers
// calling the file tool, and tool results.
std::vector<llm::Message> history(int n, size_t chars) {
  std::string text;
  while (text.size() < chars) text += "the quick brown fox jumps over the lazy dog 0123456789 ";
  text.resize(chars);
  std::vector<llm::Message> list;
  list.reserve(static_cast<size_t>(n) + 1);
  list.push_back({.Role = llm::Role::System, .Content = llm::MakeContent<llm::TextContent>("you are helpful")});
  for (int i = 0; i < n; ++i) {
    llm::Message m;
    switch (i % 3) {
      case 0:
        m.Role = llm::Role::User;
        break;
      case 1:
        m.Role = llm::Role::Assistant;
        m.ToolCalls.push_back(
            {"function", "call-" + std::to_string(i), 0, {"file", R"({"action":"read","path":"f.txt"})"}, ""});
        break;
      default:
        m.Role = llm::Role::Tool;
        m.ToolCallID = "call-" + std::to_string(i - 1);
    }
    m.Content = llm::MakeContent<llm::TextContent>(text + std::to_string(i));
    list.push_back(std::move(m));
  }
  return list;
}

void BM_CompactionCheckBelowTrigger(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto model = std::make_shared<summaryModel>(1000000);
  auto rt = compaction::Build({.Model = model, .Config = compaction::Config{}});
  auto loop = agents::NewFunctionCallAgent();
  loop->WithModel(model);
  agents::RunningAgent view(loop.get(), nullptr);
  (void)(*rt)->Interceptor->BeforeAgentStart(base::Context::Background(), view);
  const auto list = history(n, 200);
  for (auto _ : state) {
    auto out = (*rt)->Interceptor->BeforeChatModel(base::Context::Background(), view, list);
    if (out.Messages.size() != list.size()) state.SkipWithError("compacted below the trigger");
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_CompactionCheckBelowTrigger)
    ->RangeMultiplier(2)
    ->Range(500, 4000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_CompactionOnce2000Messages(benchmark::State& state) {
  auto model = std::make_shared<summaryModel>(10000000);
  auto rt = compaction::Build({.Model = model, .Config = compaction::Config{}});
  int64_t historyBytes = 0, peak = 0;
  size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<std::vector<llm::Message>> list;
    {
      heapScope built;
      list = history(2000, 2000);
      historyBytes = built.Peak();
    }
    compaction::Request req{.Messages = std::move(*list), .Reason = std::string(compaction::ReasonThreshold),
                            .Model = model};
    state.ResumeTiming();
    heapScope heap;
    auto out = (*rt)->Pipeline->Compact(base::Context::Background(), req);
    peak = std::max(peak, heap.Peak());
    if (!out || !out->Entry) {
      state.SkipWithError("no compaction");
      break;
    }
    kept = out->Messages.size();
  }
  state.counters["history_bytes"] = benchmark::Counter(static_cast<double>(historyBytes), benchmark::Counter::kDefaults,
                                                       benchmark::Counter::kIs1024);
  state.counters["peak_heap"] =
      benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["peak_over_history"] = historyBytes ? static_cast<double>(peak) / static_cast<double>(historyBytes) : 0;
  state.counters["kept_messages"] = static_cast<double>(kept);
}
BENCHMARK(BM_CompactionOnce2000Messages)->Unit(benchmark::kMillisecond);

}  // namespace
