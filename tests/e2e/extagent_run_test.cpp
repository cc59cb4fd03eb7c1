// Whole-program test of the extension agent: quillo_scripted_agent runs an agent assembled from a
// scripted model extension and one tool extension, and run/start streams what its callback emits.
#include <gtest/gtest.h>

#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using ExtAgentE2ETest = ScriptedAgentTest;

TEST_F(ExtAgentE2ETest, ComponentsStreamInOrderThenOneRunEnd) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "extagent"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();

  auto ms = Messages(*child);
  std::vector<std::string> seen;
  std::vector<json> ends;
  std::vector<std::string> startIDs, parents;
  int runEnds = 0;
  for (const auto& m : ms) {
    const std::string method = m.value("method", "");
    if (!m.contains("params") || !m["params"].is_object()) continue;
    const json& p = m["params"];
    if (method == "run.end" && p.value("run_id", "") == runID) ++runEnds;
    if (method != "component.start" && method != "component.end") continue;
    const std::string kind = method == "component.start" ? "start " : "end ";
    seen.push_back(kind + p.value("type", ""));
    if (method == "component.start") {
      startIDs.push_back(p.value("id", ""));
      parents.push_back(p.value("parent_id", ""));
    } else {
      ends.push_back(p);
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"start c_reasoning", "end c_reasoning", "start c_text", "end c_text",
                                      "start c_tool_call", "start c_tool_call", "end c_tool_call",
                                      "end c_tool_call", "start c_text", "end c_text"}))
      << child->Stdout();
  ASSERT_EQ(startIDs.size(), 5u);
  for (size_t i = 1; i < startIDs.size(); ++i) EXPECT_EQ(parents[i], startIDs[i - 1]) << i;
  // Once the first model call is counted, every end carries the usage so far.
  ASSERT_EQ(ends.size(), 5u);
  for (size_t i = 2; i < ends.size(); ++i) EXPECT_TRUE(ends[i].contains("usages")) << ends[i];
  EXPECT_EQ(ends[3]["usages"]["tools"]["lookup"], 2) << ends[3];
  EXPECT_EQ(runEnds, 1) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ExtAgentE2ETest, ToolResultPastTheTriggerIsCompactedBeforeTheAnswer) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "extagent-compact"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();

  std::vector<std::string> seen;
  json compactStart, compactEnd;
  for (const auto& m : Messages(*child)) {
    const std::string method = m.value("method", "");
    if (method != "component.start" && method != "component.end") continue;
    const json& p = m["params"];
    seen.push_back(method.substr(10) + " " + p.value("type", ""));
    if (p.value("type", "") != "c_compact") continue;
    (method == "component.start" ? compactStart : compactEnd) = p;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start c_text", "end c_text", "start c_tool_call", "end c_tool_call",
                                            "start c_compact", "end c_compact", "start c_text", "end c_text"}))
      << child->Stdout();
  // The payloads as the client reads them, byte for byte: 799 tokens before (the system prompt, the
  // user's turn, the long answer with its call and the tool's 60), the turn's head summarised by the
  // model, the answer and the tool result kept.
  const std::string out = child->Stdout();
  EXPECT_NE(out.find(R"("payload":{"brief":"正在回顾对话内容","token_count":799,"token_budget":700})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("full_content":{"executed":false,"original_tokens":799,"compacted_tokens":781,)"
                     R"("summary":"No prior history.\n\n---\n\n**Turn Context (split turn):**\n\nthe summary",)"
                     R"("keep_recent":true,)"
                     R"("first_kept_hash_id":"6425152dc1a5b83f377ee57240f3c8b7a2a57f402064a6b404e0e6d1adab79a9"})"),
            std::string::npos)
      << out;
  EXPECT_EQ(compactEnd["id"], compactStart["id"]);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ExtAgentE2ETest, ARedactorCleansWhatTheClientSeesAndIDsContinueAboveTheHistory) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "extagent-redact"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();

  std::vector<std::string> ids, shown;
  for (const auto& m : Messages(*child)) {
    const std::string method = m.value("method", "");
    if (method.rfind("component.", 0) != 0 || !m.contains("params")) continue;
    const json& p = m["params"];
    if (method == "component.start") ids.push_back(p.value("id", ""));
    if (method == "component.end")
      shown.push_back(p.value("type", "") + " " + base::json::Marshal(p["full_content"]));
    EXPECT_EQ(base::json::Marshal(p).find("secret"), std::string::npos) << p;
  }
  // Both answers and the tool's result, masked (and the call's arguments: no "secret" anywhere).
  EXPECT_EQ(shown, (std::vector<std::string>{R"(c_text "the [X] plan")", R"(c_tool_call "a [X] result")",
                                             R"(c_text "done with the [X]")"}))
      << child->Stdout();
  // The host's ids (101, 102, ...) are below the stored 9000000000000000000: the ids step on from it.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "9000000000000000500");
  EXPECT_EQ(ids[1], "9000000000000001000");
  EXPECT_EQ(ids[2], "9000000000000001500");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ExtAgentE2ETest, ARefusedApprovalWithAFileAttachedAnswersTheWaitingCommand) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "extagent-approval"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();

  std::string answer;
  for (const auto& m : Messages(*child))
    if (m.value("method", "") == "component.end" && m["params"].value("type", "") == "c_text")
      answer = m["params"]["full_content"];
  // The refusal only answers the command: the stored turn reads as the request, the call and the
  // refusal as its result; the attached file is no new turn of the user's.
  EXPECT_EQ(answer.rfind("user:list the files\nassistant:\ntool(call-1):!!! 执行失败：用户拒绝了该操作", 0), 0u) << answer;
  EXPECT_EQ(answer.find("\nuser:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("notes.txt"), std::string::npos) << answer;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
