// The body of one model request to the backend, as a long session builds it on every turn: the
// agent's tools with nested parameter schemas and a history of text turns and tool calls.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "quillo/core/agent/backend_chat_model.h"

namespace {

namespace requestLLM = rer_over::ollmagent::llm;

constexpr std::string_view kRequestTool =
    R"({"type":"function","function":{"name":"tool_N","description":"Reads <files> & \"runs\" commands in the work tree.",)"
    R"("parameters":{"type":"object","properties":{)"
    R"("path":{"type":"string","description":"the file to read, relative to the work tree"},)"
    R"("ranges":{"type":"array","description":"line ranges","items":{"type":"object","properties":{)"
    R"("start":{"type":"integer","minimum":1},"end":{"type":"integer","minimum":1}},"required":["start"]}},)"
    R"("mode":{"type":"string","description":"how to read","enum":["text","binary","lines"]},)"
    R"("options":{"type":"object","description":"more","properties":{)"
    R"("follow":{"type":"boolean","description":"follow links"},"limit":{"type":"number","default":1.5}}}},)"
    R"("required":["path"]}}})";

std::vector<requestLLM::FunctionTool> requestTools(int n) {
  std::vector<requestLLM::FunctionTool> tools;
  for (int i = 0; i < n; ++i) {
    std::string text(kRequestTool);
    text.replace(text.find("tool_N"), 6, "tool_" + std::to_string(i));
    auto tool = base::record::Decode<requestLLM::FunctionTool>(text);
    if (tool) tools.push_back(std::move(*tool));
  }
  return tools;
}

std::vector<requestLLM::Message> requestHistory(int turns) {
  std::vector<requestLLM::Message> out;
  requestLLM::Message system;
  system.Role = requestLLM::Role::System;
  system.Content = requestLLM::MakeContent<requestLLM::TextContent>(std::string(4000, 's'));
  out.push_back(std::move(system));
  for (int i = 0; i < turns; ++i) {
    requestLLM::Message user;
    user.Content = requestLLM::MakeContent<requestLLM::TextContent>("question " + std::to_string(i) + std::string(200, 'q'));
    out.push_back(std::move(user));
    requestLLM::Message call;
    call.Role = requestLLM::Role::Assistant;
    call.ToolCalls.push_back({.Type = "function", .ID = "call_" + std::to_string(i), .Index = 0,
                              .Function = {.Name = "tool_1", .Arguments = R"({"path":"src/main.cpp","mode":"text"})"}});
    out.push_back(std::move(call));
    requestLLM::Message result;
    result.Role = requestLLM::Role::Tool;
    result.ToolCallID = "call_" + std::to_string(i);
    result.Content = requestLLM::MakeContent<requestLLM::TextContent>(std::string(1500, 'r'));
    out.push_back(std::move(result));
    requestLLM::Message answer;
    answer.Role = requestLLM::Role::Assistant;
    answer.Content = requestLLM::MakeContent<requestLLM::TextContent>(std::string(600, 'a'));
    out.push_back(std::move(answer));
  }
  return out;
}

// Arguments: the tools offered, the turns of history.
void BM_BackendRequestBody(benchmark::State& state) {
  auto model = quillo::core::agent::NewBackendChatModel("http://127.0.0.1:1/chat", "", "pro");
  requestLLM::Parameters params;
  params.Tools = requestTools(static_cast<int>(state.range(0)));
  const auto history = requestHistory(static_cast<int>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = model->buildRequest(history, params);
    if (!body) {
      state.SkipWithError("the body was not built");
      return;
    }
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BackendRequestBody)->Args({30, 0})->Args({30, 60})->Args({0, 60});

// The tools alone when every request declares them with another description: no tool's kept text
// serves, each is encoded and kept again.
void BM_BackendRequestBodyChangedTools(benchmark::State& state) {
  auto model = quillo::core::agent::NewBackendChatModel("http://127.0.0.1:1/chat", "", "pro");
  requestLLM::Parameters params;
  params.Tools = requestTools(static_cast<int>(state.range(0)));
  const auto history = requestHistory(0);
  int64_t round = 0;
  for (auto _ : state) {
    const std::string description = "Reads files, request " + std::to_string(round++);
    for (auto& t : params.Tools) t.Function.Description = description;
    auto body = model->buildRequest(history, params);
    if (!body) {
      state.SkipWithError("the body was not built");
      return;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BackendRequestBodyChangedTools)->Arg(30);

}  // namespace
