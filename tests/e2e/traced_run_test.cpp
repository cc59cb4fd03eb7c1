// Whole-program tests of the GenAI spans of a run: quillo_scripted_agent runs the extension agent
// traced as the export client traces it (content processor from the environment at stage 3, the
// content encoded on the async queue, the chat middleware around the model), or with the agent kit's tracing settings
// (the export client's tracer and content capture), and writes the ended spans to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using TracedRunE2ETest = ScriptedAgentTest;

TEST_F(TracedRunE2ETest, OneTraceOfTheRunItsTurnsChatsAndTools) {
  const std::string spansFile = home_ + "/spans.jsonl";
  env_["QUILLO_TEST_SPANS_FILE"] = spansFile;
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "extagent-traced"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  EXPECT_EQ(child->Stdout().find("agent failed"), std::string::npos) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  std::vector<json> spans;
  std::ifstream in(spansFile);
  for (std::string line; std::getline(in, line);) spans.push_back(base::json::Parse(line).value_or(json()));
  ASSERT_FALSE(spans.empty()) << child->Stdout();
  // The spans of one name in the order they started: the file has them in the order their export
  // ended, and a chat's content is encoded on a queue of its own, so a later chat may be written
  // first.
  auto named = [&](const std::string& prefix) {
    std::vector<json> out;
    for (const auto& s : spans) {
      if (s["name"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(s);
    }
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
      return a.value("start_unix_nano", int64_t{0}) < b.value("start_unix_nano", int64_t{0});
    });
    return out;
  };
  for (const auto& s : spans) EXPECT_EQ(s["trace_id"], spans[0]["trace_id"]) << s["name"];

  const auto invoke = named("invoke_agent");
  ASSERT_EQ(invoke.size(), 1u);
  EXPECT_EQ(invoke[0]["parent_span_id"], "");
  EXPECT_NE(invoke[0]["attributes"].value("gen_ai.tool.definitions", "").find(R"("name":"lookup")"), std::string::npos)
      << invoke[0];

  // The loop counts its turns from 1.
  const auto first = named("agent_turn_1"), second = named("agent_turn_2");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]["parent_span_id"], invoke[0]["span_id"]);
  EXPECT_EQ(second[0]["parent_span_id"], invoke[0]["span_id"]);

  const auto chats = named("chat ");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["parent_span_id"], first[0]["span_id"]);
  EXPECT_EQ(chats[1]["parent_span_id"], second[0]["span_id"]);
  EXPECT_EQ(chats[0]["attributes"].value("gen_ai.output.type", ""), "tool_calls");

  const auto tools = named("execute_tool lookup");
  ASSERT_EQ(tools.size(), 2u);
  std::set<std::string> callIDs;
  for (const auto& t : tools) {
    EXPECT_EQ(t["parent_span_id"], first[0]["span_id"]);
    callIDs.insert(t["attributes"].value("gen_ai.tool.call.id", ""));
    EXPECT_GE(t["end_unix_nano"].get<int64_t>(), t["start_unix_nano"].get<int64_t>());
    EXPECT_GT(t["attributes"].value("gen_ai.tool.output_estimate_tokens", int64_t{0}), 0) << t;
    // The tool's phone number is masked on its way out.
    EXPECT_EQ(t["attributes"].value("gen_ai.tool.output", ""), "tel 138****5678") << t;
  }
  EXPECT_EQ(callIDs, (std::set<std::string>{"call-1", "call-2"}));
}

// The agent kit's tracing: the client hears of the run's trace first; the invocation span holds
// one span per turn, each turn its chat and the first its two tool calls; captured content is
// masked; what the client sees of the run is what it sees untraced.
TEST_F(TracedRunE2ETest, ClientTracingSettingsTraceTheRunBelowItsInvocation) {
  const std::string spansFile = home_ + "/client-spans.jsonl";
  env_["QUILLO_TEST_SPANS_FILE"] = spansFile;
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "extagent-client-traced"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  EXPECT_EQ(child->Stdout().find("agent failed"), std::string::npos) << child->Stdout();

  std::vector<std::string> seen;
  json init;
  for (const auto& m : Messages(*child)) {
    const std::string method = m.value("method", "");
    if (method == "trace.init") {
      init = m["params"];
      seen.push_back(method);
    }
    if (method == "component.start" || method == "component.end")
      seen.push_back(method + " " + m["params"].value("type", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "trace.init", "component.start c_reasoning", "component.end c_reasoning",
                      "component.start c_text", "component.end c_text", "component.start c_tool_call",
                      "component.start c_tool_call", "component.end c_tool_call", "component.end c_tool_call",
                      "component.start c_text", "component.end c_text"}))
      << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  std::vector<json> spans;
  std::ifstream in(spansFile);
  for (std::string line; std::getline(in, line);) spans.push_back(base::json::Parse(line).value_or(json()));
  auto named = [&](const std::string& name) {
    std::vector<json> out;
    for (const auto& s : spans) {
      if (s["name"] == name) out.push_back(s);
    }
    return out;
  };
  const auto invoke = named("invoke_agent react-agent");
  ASSERT_EQ(invoke.size(), 1u) << child->Stdout();
  EXPECT_EQ(invoke[0]["parent_span_id"], "");
  const std::string traceID = init.value("trace_id", "");
  EXPECT_EQ(traceID.size(), 32u) << init;
  EXPECT_EQ(init.value("span_id", "").size(), 16u) << init;
  EXPECT_EQ(init.value("agent_name", ""), "react-agent") << init;
  EXPECT_EQ(invoke[0]["trace_id"], traceID);
  EXPECT_EQ(invoke[0]["span_id"], init.value("span_id", ""));
  for (const auto& s : spans) EXPECT_EQ(s["trace_id"], traceID) << s["name"];

  // The loop numbers its turns from 1.
  const auto first = named("agent_turn 1"), second = named("agent_turn 2");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]["parent_span_id"], invoke[0]["span_id"]);
  EXPECT_EQ(second[0]["parent_span_id"], invoke[0]["span_id"]);
  EXPECT_EQ(first[0]["attributes"].value("gen_ai.agent.name", ""), "react-agent");

  std::vector<json> chats;
  for (const auto& s : spans) {
    if (s["name"].get<std::string>().rfind("chat ", 0) == 0) chats.push_back(s);
  }
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["parent_span_id"], first[0]["span_id"]);
  EXPECT_EQ(chats[1]["parent_span_id"], second[0]["span_id"]);
  // The second call's input holds the masked tool results; its output the answer.
  EXPECT_NE(chats[1]["attributes"].value("gen_ai.input.messages", "").find(R"("response":"tel 138****5678")"),
            std::string::npos)
      << chats[1];
  EXPECT_NE(chats[1]["attributes"].value("gen_ai.output.messages", "").find(R"("content":"done")"),
            std::string::npos)
      << chats[1];

  const auto tools = named("execute_tool lookup");
  ASSERT_EQ(tools.size(), 2u);
  std::set<std::string> callIDs;
  for (const auto& t : tools) {
    EXPECT_EQ(t["parent_span_id"], first[0]["span_id"]);
    callIDs.insert(t["attributes"].value("gen_ai.tool.call.id", ""));
    EXPECT_GT(t["end_unix_nano"].get<int64_t>(), t["start_unix_nano"].get<int64_t>());
    // Captured and masked: the tool's text is a JSON string.
    EXPECT_EQ(t["attributes"].value("gen_ai.tool.output", ""), R"("tel 138****5678")") << t;
  }
  EXPECT_EQ(callIDs, (std::set<std::string>{"call-1", "call-2"}));
}

}  // namespace
}  // namespace tests::e2e
