// Whole-program tests of the user-endpoint adapters: custom models of chat completions and of
// Anthropic Messages created over standard input, their endpoint a fake on loopback. The shipped
// program tests both against the fake (the user's own endpoint may be local) and refuses a
// link-local (metadata) endpoint without sending anything; the scripted program runs an agent over
// the first, whose reasoning, tool call and text reach the run's events.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

class ModelAdaptersE2E : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    cloud_.Serve(backend_.srv());  // the account is bound over this backend
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.Start();
    // Chat completions: a tool call with its reasoning first; once the tool answered, the text.
    endpoint_.srv().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      ++chatCalls_;
      if (req.body.find(R"("role":"tool")") != std::string::npos) {
        res.set_content(
            "data: {\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"content\":\"the tool "
            "said echo: ping\"}}]}\n\n"
            "data: "
            "{\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}"
            "\n\n"
            "data: [DONE]\n\n",
            "text/event-stream");
        return;
      }
      res.set_content(
          "data: "
          "{\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"reasoning_content\":\"thinking "
          "about it\"}}]}\n\n"
          "event: ping\n\n"
          "data: "
          "{\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
          "\"id\":\"call_1\","
          "\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":\\\"ping\\\"}"
          "\"}}]},"
          "\"finish_reason\":\"tool_calls\"}]}\n\n"
          "data: [DONE]\n\n",
          "text/event-stream");
    });
    endpoint_.srv().Post("/v1/messages", [this](const httplib::Request&, httplib::Response& res) {
      ++messagesCalls_;
      res.set_content(
          "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"usage\":{\"input_tokens\":3}}}\n\n"
          "data: "
          "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}"
          "\n\n"
          "data: "
          "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":"
          "1}}\n\n"
          "data: {\"type\":\"message_stop\"}\n\n",
          "text/event-stream");
    });
    endpoint_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") + R"("}})", 0600));
  }

  std::string definition(const std::string& name, const std::string& format, std::string endpoint = "") const {
    if (endpoint.empty()) endpoint = endpoint_.URL("/v1");
    return R"({"model":{"provider":"acme","model_name":")" + name + R"(","endpoint":")" + endpoint +
           R"(","api_key":"sk-e2e-adapter","api_format":")" + format + R"("}})";
  }
  void createBoth(ChildProcess& child) {
    for (auto [id, name, format] :
         {std::tuple{2, "c1", "chat_completions"}, std::tuple{3, "a1", "anthropic"}}) {
      json created = Call(child, id, "model/create", definition(name, format));
      ASSERT_TRUE(created.contains("result")) << created;
    }
  }

  LocalServer backend_;
  LocalServer endpoint_;
  std::atomic<int> chatCalls_{0};
  std::atomic<int> messagesCalls_{0};
};

TEST_F(ModelAdaptersE2E, TheShippedProgramReachesALoopbackEndpointButNeverALinkLocalOne) {
  program_ = "quillo";
  auto child = Start();
  createBoth(*child);
  for (auto [id, name, format] :
       {std::tuple{4, "c1", "chat_completions"}, std::tuple{5, "a1", "anthropic"}}) {
    json got = Call(*child, id, "model/test", definition(name, format));
    ASSERT_TRUE(got.contains("result")) << got;
    EXPECT_EQ(got["result"]["ok"], true) << format << ": " << got;
  }
  EXPECT_GE(chatCalls_.load(), 1);
  EXPECT_GE(messagesCalls_.load(), 1);
  const int chats = chatCalls_.load(), messages = messagesCalls_.load();
  for (auto [id, name, format] :
       {std::tuple{6, "c2", "chat_completions"}, std::tuple{7, "a2", "anthropic"}}) {
    json got = Call(*child, id, "model/test", definition(name, format, "http://169.254.169.254/v1"));
    ASSERT_TRUE(got.contains("error")) << got;
    EXPECT_NE(base::json::Marshal(got).find("endpoint resolved to a private IP address, request blocked"),
              std::string::npos)
        << format << ": " << got;
  }
  EXPECT_EQ(chatCalls_.load(), chats);
  EXPECT_EQ(messagesCalls_.load(), messages);
  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err.find("sk-e2e-adapter"), std::string::npos);
}

TEST_F(ModelAdaptersE2E, TheScriptedProgramTestsBothModelsAndRunsAnAgentOverTheFirst) {
  auto child = Start();
  createBoth(*child);
  for (auto [id, name, format] :
       {std::tuple{4, "c1", "chat_completions"}, std::tuple{5, "a1", "anthropic"}}) {
    json got = Call(*child, id, "model/test", definition(name, format));
    ASSERT_TRUE(got.contains("result")) << got;
    EXPECT_EQ(got["result"]["ok"], true) << format << ": " << got;
  }
  EXPECT_GE(chatCalls_.load(), 1);
  EXPECT_GE(messagesCalls_.load(), 1);

  const std::string sid = StartSession(*child, 6);
  json started = Call(
      *child, 7, "run/start",
      R"({"session_id":")" + sid +
          R"(","agent_input":{"text":"direct say ping"},"model":{"provider":"acme","model_name":"c1"}})");
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string runID = started["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  auto ms = Messages(*child);
  int reasoning = Find(ms, TextEnd("thinking about it"));
  int call = Find(ms, TextEnd(R"(echo {"text":"ping"})"), reasoning);
  int text = Find(ms, TextEnd("the tool said echo: ping"), call);
  int runEnd = Find(ms, Event("run.end", runID), text);
  EXPECT_GE(reasoning, 0) << child->Stdout();
  EXPECT_GE(call, 0) << child->Stdout();
  EXPECT_GE(text, 0) << child->Stdout();
  ASSERT_GE(runEnd, 0) << child->Stdout();
  EXPECT_EQ(Find(ms, Event("run.end", runID), runEnd + 1), -1) << "one run.end";
  EXPECT_EQ(Find(ms, Event("run.end", runID)), runEnd);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
