// The function-calling agent's turn: the cost of one streamed answer delta through generateOnce
// (callbacks, and the interceptors' update hooks when there are any), and of one batch of 64
// parallel-safe tool calls (one task per call, results in call order).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "rer-over/ollmagent/agents/agent.h"

namespace agents_bench {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;

// replayStream plays a shared script of pieces, then ends.
class replayStream final : public llm::ChatStream {
 public:
  explicit replayStream(const std::vector<llm::Piece>* script) : script_(script) {}
  llm::Piece Delta() override {
    return next_ < script_->size() ? (*script_)[next_++] : llm::Piece{{}, base::ErrEOF};
  }
  base::Error Close() override { return {}; }

 private:
  const std::vector<llm::Piece>* script_;
  size_t next_ = 0;
};

class replayModel final : public llm::ChatModel {
 public:
  explicit replayModel(std::vector<llm::Piece> script) : script_(std::move(script)) {}
  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>&,
                              const llm::Parameters&) override {
    return std::make_unique<replayStream>(&script_);
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 0; }
  int64_t MaxNewTokens() const override { return 0; }
  std::string Name() const override { return "bench"; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return "discard_all"; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return "bench"; }

 private:
  std::vector<llm::Piece> script_;
};

struct updateCounter final : agents::Interceptor {
  int64_t updates = 0;
  void OnMessageUpdate(const base::Context&, agents::RunningAgent&,
                       const agents::MessageUpdateEvent&) override {
    ++updates;
  }
};

struct quietChannel final : agents::Channel {
  base::Context Context() const override { return base::Context(); }
  void Send(agents::Message) override {}
};

base::Error finishWith(std::string reason) {
  llm::FinishError f;
  f.SetReason(reason);
  return llm::NewFinishError(std::move(f));
}

void BM_GenerateOnceDelta(benchmark::State& state) {
  constexpr int deltas = 1000;
  std::vector<llm::Piece> script;
  llm::Message delta;
  delta.Role = llm::Role::Assistant;
  delta.Content = llm::MakeContent<llm::TextContent>("token ");
  for (int i = 0; i < deltas; ++i) script.push_back({delta, {}});
  script.push_back({{}, finishWith("stop")});
  auto agent = agents::NewFunctionCallAgent();
  agent->WithModel(std::make_shared<replayModel>(std::move(script)));
  for (int64_t i = 0; i < state.range(0); ++i) agent->WithInterceptors({std::make_shared<updateCounter>()});
  quietChannel ch;
  agents::RunningAgent view(agent.get(), &ch);
  const std::vector<llm::Message> history = {llm::UserMessage("hello")};
  for (auto _ : state) {
    auto r = agents::internal::generateOnce(*agent, base::Context(), history, ch, view);
    benchmark::DoNotOptimize(r.Messages.data());
  }
  state.SetItemsProcessed(state.iterations() * deltas);
}
BENCHMARK(BM_GenerateOnceDelta)->Arg(0)->Arg(8)->ArgName("interceptors");

class echoTool final : public agents::Tool, public agents::ParallelSafeTool {
 public:
  agents::ToolOutput Call(agents::Channel&, const agents::ToolArguments&) override {
    return {llm::MakeContent<llm::TextContent>("ok"), {}};
  }
  llm::Function Signature() const override {
    llm::Function f;
    f.Name = "echo";
    return f;
  }
  agents::ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context&, const agents::ToolArguments&) override {
    return {true, ""};
  }
};

void BM_ParallelToolBatch(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  llm::Message m;
  m.Role = llm::Role::Assistant;
  for (int i = 0; i < calls; ++i) {
    m.ToolCalls.push_back({.Type = "function",
                           .ID = "c" + std::to_string(i),
                           .Index = i,
                           .Function = {"echo", R"({"q":"x"})"}});
  }
  std::vector<llm::Piece> script = {{m, {}}, {{}, finishWith("tool_calls")}};
  auto agent = agents::NewFunctionCallAgent();
  agent->WithModel(std::make_shared<replayModel>(std::move(script)))
      .WithTools({std::make_shared<echoTool>()})
      .WithParallelToolCalls({{"echo", true}});
  quietChannel ch;
  agents::RunningAgent view(agent.get(), &ch);
  const std::vector<llm::Message> history = {llm::UserMessage("hello")};
  for (auto _ : state) {
    auto r = agents::internal::generateOnce(*agent, base::Context(), history, ch, view);
    if (r.Err || r.Messages.size() != static_cast<size_t>(calls) + 2) state.SkipWithError("batch failed");
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_ParallelToolBatch)->Arg(64)->ArgName("calls")->UseRealTime();

}  // namespace agents_bench
