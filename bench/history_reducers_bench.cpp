// The main agent's reducer chain before every model call: the tool-result truncator at 16000
// tokens and the context compactor under its budget, on a history of 2,000 messages of which 20
// are oversized tool results. The first call cuts those results; every later call gets the list
// the loop kept (already cut), which is the cost added to each model call.
#include <benchmark/benchmark.h>

#include "adk/internal/messagehistory/desktop/compactor.h"
#include "adk/internal/messagehistory/messagehistory.h"

namespace {

namespace mh = adk::internal::messagehistory;
namespace mhd = adk::internal::messagehistory::desktop;
namespace llm = rer_over::ollmagent::llm;

// reducerHistory: n messages of about 400 characters (user, assistant calling bash, tool result);
// every (n / oversized)-th tool result is 100,000 characters instead.
std::vector<llm::Message> reducerHistory(int n, int oversized) {
  std::string text;
  while (text.size() < 400) text += "the quick brown fox jumps over the lazy dog 0123456789 ";
  text.resize(400);
  std::string big;
  while (big.size() < 100000) big += "line of command output with numbers 42 17 and words\n";
  std::vector<llm::Message> list;
  list.push_back({.Role = llm::Role::System, .Content = llm::MakeContent<llm::TextContent>("you are helpful")});
  const int toolResults = n / 3;
  const int every = oversized > 0 ? std::max(1, toolResults / oversized) : toolResults + 1;
  int results = 0;
  for (int i = 0; i < n; ++i) {
    llm::Message m;
    std::string body = text;
    switch (i % 3) {
      case 0:
        m.Role = llm::Role::User;
        break;
      case 1:
        m.Role = llm::Role::Assistant;
        m.ToolCalls.push_back({"function", "call-" + std::to_string(i), 0, {"bash", R"({"command":"ls -la"})"}, ""});
        break;
      default:
        m.Role = llm::Role::Tool;
        m.ToolCallID = "call-" + std::to_string(i - 1);
        if (results++ % every == 0 && results / every <= oversized) body = big;
    }
    m.Content = llm::MakeContent<llm::TextContent>(body + std::to_string(i));
    list.push_back(std::move(m));
  }
  return list;
}

std::shared_ptr<mh::PerchOffloader> mainChain() {
  auto compactor = std::make_shared<mhd::ContextCompactor>(
      nullptr, nullptr, 100000000, llm::NewTokenizer("bench-model"),
      [](const base::Context&, const std::vector<llm::Message>&) -> base::Result<std::string> { return "S"; });
  auto truncator = mh::NewToolResponseTokenTruncator(16000, "bench-model", {"bash", "python_cell_exec", "file"});
  return mh::NewPerchOffloader({truncator, compactor});
}

void BM_MainChainFirstCallCutsOversizedResults(benchmark::State& state) {
  auto chain = mainChain();
  const auto list = reducerHistory(2000, 20);
  for (auto _ : state) {
    auto out = chain->Offload(base::Context::Background(), list);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MainChainFirstCallCutsOversizedResults)->Unit(benchmark::kMillisecond);

void BM_MainChainEveryLaterCall(benchmark::State& state) {
  auto chain = mainChain();
  const auto kept = chain->Offload(base::Context::Background(), reducerHistory(2000, 20));
  for (auto _ : state) {
    auto out = chain->Offload(base::Context::Background(), kept);
    if (out.size() != kept.size()) state.SkipWithError("the chain changed the list");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MainChainEveryLaterCall)->Unit(benchmark::kMillisecond);

}  // namespace
