// Open JSON on the model's road: encoding one chat request that offers a large tool list (schemas
// with nested items and properties, as the tool kit declares them) with free arguments, and
// decoding the arguments of one tool call, then reading them and writing them back as history does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "rer-over/ollmagent/agents/tool_arguments.h"
#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"

namespace open_json_bench {

namespace llm = rer_over::ollmagent::llm;
namespace aigateway = rer_over::ollmagent::llm::aigateway;
namespace agents = rer_over::ollmagent::agents;

// toolText is one tool as a peer declares it: a few parameters, one an array of objects, one an
// object of open properties.
std::string toolText(int i) {
  const std::string n = std::to_string(i);
  return R"({"type":"function","function":{"name":"tool_)" + n +
         R"(","description":"Does task )" + n + R"( with care: reads <input> & writes output, 中文说明。",)"
         R"("parameters":{"type":"object","properties":{)"
         R"("path":{"type":"string","description":"the file to work on"},)"
         R"("mode":{"type":"string","description":"how","enum":["read","write","append","edit"]},)"
         R"("edits":{"type":"array","description":"the edits in order","items":{"type":"object","properties":{)"
         R"("find":{"type":"string","description":"text to find"},"replace":{"type":"string","description":"its replacement"},)"
         R"("all":{"type":"boolean","description":"every occurrence"},"weight":{"type":"number","minimum":0,"maximum":1.5}},)"
         R"("required":["find"]}},)"
         R"("options":{"type":"object","description":"extra switches","properties":{)"
         R"("limit":{"type":"integer","default":100},"tags":{"type":"array","items":{"type":"string"}}}}},)"
         R"("required":["path","mode"]}}})";
}

std::vector<llm::FunctionTool> tools(int count) {
  std::vector<llm::FunctionTool> out;
  for (int i = 0; i < count; ++i) out.push_back(base::record::Decode<llm::FunctionTool>(toolText(i)).value());
  return out;
}

void BM_EncodeChatRequestWithLargeToolList(benchmark::State& state) {
  llm::Parameters p;
  p.Tools = tools(static_cast<int>(state.range(0)));
  p.LLMArguments["seed"] = 7;
  p.LLMArguments["temperature_hint"] = 0.5;
  p.LLMArguments["tag"] = "bench";
  const aigateway::ModelConfig cfg{llm::ModelConfig({.kind = "chat", .name = "m", .provider = "p"}), "http://gw", "t"};
  const std::vector<llm::Message> messages = {llm::UserMessage("write the report")};
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = aigateway::internal::buildChatRequest(cfg, messages, p, {});
    bytes = req.Body.size();
    benchmark::DoNotOptimize(req);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeChatRequestWithLargeToolList)->Arg(60)->ArgName("tools")->Unit(benchmark::kMicrosecond);

// The arguments of one edit call: text fields, numbers, and a list of 50 edits.
std::string callArguments() {
  std::string edits;
  for (int i = 0; i < 50; ++i) {
    if (i) edits += ',';
    edits += R"({"find":"line )" + std::to_string(i) + R"( <old> & \"quoted\"","replace":"第)" +
             std::to_string(i) + R"(行 new text","all":false,"weight":0.)" + std::to_string(i % 10) + "}";
  }
  return R"({"path":"/ws/report.md","mode":"edit","start_line":12,"end_line":9007199254740000,"edits":[)" +
         edits + R"(],"options":{"limit":100,"tags":["a","b"]}})";
}

void BM_DecodeToolCallArguments(benchmark::State& state) {
  const std::string text = callArguments();
  for (auto _ : state) {
    auto args = agents::ToolArguments::Decode(text);
    benchmark::DoNotOptimize(args->String("path"));
    benchmark::DoNotOptimize(args->Int("start_line"));
    benchmark::DoNotOptimize(args->JSON("edits"));
    benchmark::DoNotOptimize(args->MarshalJSON());
  }
  state.counters["arguments_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeToolCallArguments)->Unit(benchmark::kMicrosecond);

}  // namespace open_json_bench
