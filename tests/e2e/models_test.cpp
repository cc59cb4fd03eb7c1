// Whole-program tests of the model catalog: custom models created over standard input, kept in
// config.json, read back without their keys, and checked by run/start; the backend a local fake.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

class ModelsE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    cloud_.Serve(backend_.srv());  // the account is bound over this backend
    backend_.srv().Get("/api/smartdesk/v1/sessions/plans", [this](const httplib::Request&, httplib::Response& res) {
      ++planCalls_;
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{"plans":[{"key":"plan_pro","name":"Pro"}]}})",
                      "application/json");
    });
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_, R"({"runtime_api":{"base_url":")" + backend_.URL("") + R"("}})", 0600));
  }

  // answerLine is the raw line the server wrote for request id.
  static std::string answerLine(ChildProcess& child, int id) {
    const std::string out = child.Stdout();
    const std::string marker = "{\"id\":" + std::to_string(id) + ",";
    size_t at = out.find(marker);
    if (at == std::string::npos) at = out.find("\"id\":" + std::to_string(id) + ",");
    if (at == std::string::npos) return "";
    size_t begin = out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return out.substr(begin, out.find('\n', at) - begin);
  }

  LocalServer backend_;
  std::atomic<int> planCalls_{0};
};

TEST_F(ModelsE2ETest, CreatedModelIsStoredShownWithoutItsKeyAndUsableByRuns) {
  auto child = Start();

  json created = Call(*child, 2, "model/create",
                      R"({"model":{"provider":" OpenAI ","model_name":" m1 ",)"
                      R"("endpoint":"https://llm.example.test/v1","api_key":"sk-e2e-secret"}})");
  ASSERT_TRUE(created.contains("result")) << created;
  EXPECT_NE(answerLine(*child, 2).find(
                R"("result":{"model":{"provider":"openai","model_name":"m1","source":"custom",)"
                R"("endpoint":"https://llm.example.test/v1","api_key_configured":true,"support_multimodal":false}})"),
            std::string::npos)
      << answerLine(*child, 2);

  json llm = Call(*child, 3, "config/read", R"({"keyPath":"llm"})");
  ASSERT_TRUE(llm.contains("result")) << llm;
  const json& models = llm["result"]["value"]["custom_models"];
  ASSERT_TRUE(models.is_array()) << llm;
  int found = 0;
  for (const auto& m : models) {
    EXPECT_FALSE(m.contains("api_key")) << m;
    if (m.value("provider", "") == "openai" && m.value("model_name", "") == "m1") ++found;
  }
  EXPECT_EQ(found, 1) << llm;
  EXPECT_EQ(child->Stdout().find("sk-e2e-secret"), std::string::npos);
  auto onDisk = base::fs::ReadFile(configPath_);
  ASSERT_OK(onDisk);
  EXPECT_NE(onDisk->find("sk-e2e-secret"), std::string::npos) << "the key is kept in the file";

  // The list is the backend's merged with the custom models.
  json list = Call(*child, 4, "model/list", "{}");
  ASSERT_TRUE(list.contains("result")) << list;
  EXPECT_NE(answerLine(*child, 4).find(R"({"provider":"quillo","model_name":"pro","source":"builtin")"),
            std::string::npos)
      << list;
  EXPECT_NE(answerLine(*child, 4).find(R"({"provider":"openai","model_name":"m1","source":"custom")"),
            std::string::npos)
      << list;
  EXPECT_GE(planCalls_.load(), 1);

  const std::string sid = StartSession(*child, 5);
  json started = Call(*child, 6, "run/start",
                      R"({"session_id":")" + sid +
                          R"(","agent_input":{"text":"hi"},"model":{"provider":"openai","model_name":"m1"}})");
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string runID = started["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();

  json refused = Call(*child, 7, "run/start",
                      R"({"session_id":")" + sid +
                          R"(","agent_input":{"text":"hi"},"model":{"provider":"openai","model_name":"nope"}})");
  EXPECT_EQ(refused["error"]["code"], -32602) << refused;

  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err.find("sk-e2e-secret"), std::string::npos);
}

}  // namespace
}  // namespace tests::e2e
