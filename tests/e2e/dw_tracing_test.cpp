// Whole-program test of a run's data-warehouse batch and its trace: quillo itself, with client
// tracing on (a local envelope) and data-warehouse reporting on, over a fake backend on 127.0.0.1
// that serves the account, the model's chat stream, the time service and the batch endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "testsupport/gate.h"
#include "testsupport/pattern.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"

namespace tests::e2e {
namespace {

constexpr const char* kClientTraceID = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kTraceID = "0123456789abcdef0123456789abcdef";

class DWTracingE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    backend_.srv().Get("/api/public/v1/agent-runtime/time", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        timeAsks_.push_back(req.get_param_value("x_cc_region") + "|" + req.get_header_value("Cookie"));
      }
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      res.set_content("{\"ms\":" + std::to_string(now + 5000) + "}", "application/json");
      timeAsked_.Open();
    });
    backend_.srv().Post("/api/logs/v1/app-server/dw/events", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        batches_.push_back(req.body);
      }
      res.set_content(R"({"v7code":0,"result":"ok","data":{"batch_id":"b","accepted":3}})", "application/json");
      batchPosted_.Open();
    });
    cloud_.Serve(backend_.srv());
    ServeCreditRuns(backend_.srv(), 4241);
    backend_.srv().Post("/api/public/v1/agent-runtime/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "data: {\"code\":\"Success\",\"choices\":[{\"index\":0,\"text\":\"hello\"}]}\n\n"
          "data: {\"code\":\"Success\",\"choices\":[{\"index\":0,\"finish_reason\":\"stop\"}],"
          "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n",
          "text/event-stream");
    });
    backend_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(
        configPath_,
        R"({"runtime_api":{"base_url":")" + backend_.URL("") + R"("},"llm":{"backend":{"endpoint":")" +
            backend_.URL("/api/public/v1/agent-runtime/chat/completions") +
            R"("}},"backend_api":{"x_cc_region":"cn"},"dw":{"enabled":true},)"
            R"("tracing":{"endpoint":")" + backend_.URL("/v1/traces") + R"(","envelope_public_key_pem":)" +
            base::json::Quote(unified_tracing::sdk::client::envelope::testing::TestRSAKey().PublicPEM) +
            R"(,"envelope_iv":"0123456789abcdef"}})",
        0600));
  }

  rer_over::pkg::httpclient::testing::LocalServer backend_;
  std::mutex mu_;
  std::vector<std::string> timeAsks_;
  std::vector<std::string> batches_;
  testsupport::Gate timeAsked_;
  testsupport::Gate batchPosted_;
};

// eventOf finds the first event of the type and returns its params.
nlohmann::json eventOf(const nlohmann::json& batch, const std::string& type) {
  for (const auto& e : batch["events"])
    if (e.value("type", "") == type) return e["params"];
  return nlohmann::json();
}

TEST_F(DWTracingE2ETest, ATracedRunAnswersItsTraceIDAndReportsOneBatchAfterItsEnd) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start",
                    R"({"session_id":")" + sid + R"(","agent_input":{"text":"hi"},)"
                        R"("model":{"provider":"quillo","model_name":"pro"},"trace_id":")" + kClientTraceID + R"("})");
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  EXPECT_EQ(reply["result"]["metadata"]["trace_id"], kTraceID) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", runID))) << child->Stdout();
  ASSERT_TRUE(batchPosted_.Wait()) << AppServerLog(home_);
  ASSERT_TRUE(timeAsked_.Wait()) << AppServerLog(home_);
  child->CloseStdin();
  const auto ended = child->Wait();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0)
      << "exit " << ended.exitCode << ", signal " << ended.signal << ", timed out " << ended.timedOut << "\n"
      << ended.err;

  std::vector<std::string> batches, asks;
  {
    std::lock_guard g(mu_);
    batches = batches_;
    asks = timeAsks_;
  }
  ASSERT_EQ(batches.size(), 1u);
  const json batch = base::json::Parse(batches[0]).value_or(json());
  EXPECT_EQ(batch["schema_version"], "dw_batch_v2");
  EXPECT_EQ(batch["source"], "quillo_app_server");
  EXPECT_EQ(batch["batch_id"], runID);
  const json request = eventOf(batch, "quai_perch_server_request");
  const json result = eventOf(batch, "quai_perch_server_result");
  const json consume = eventOf(batch, "quai_perch_resource_consume");
  ASSERT_TRUE(request.is_object() && result.is_object() && consume.is_object()) << batches[0];
  EXPECT_EQ(request["quai_trace_id"], kTraceID) << request;
  EXPECT_EQ(request["ai_request_content"], "hi");
  EXPECT_EQ(result["quai_trace_id"], kTraceID) << result;
  EXPECT_EQ(result["tool_name"], "chat");
  EXPECT_EQ(consume["tool_name"], "host_agent");
  EXPECT_EQ(consume["tool_result"], "OK");

  // The time service was asked without credential, for the configured region.
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(asks[0], "cn|");
  const std::string log = AppServerLog(home_);
  ASSERT_NE(log.find("tracing: clock sync ok"), std::string::npos) << log;
  const auto offset = testsupport::FindCaptures(log, R"re(clock sync ok[^\n]*offset_ms=(-?[0-9]+))re");
  ASSERT_TRUE(offset) << log;
  const long long ms = std::stoll(offset->at(0));
  EXPECT_NEAR(ms, 5000, 1000) << "the fake answers 5 s ahead; half the round trip is an estimate";
  // At the stop the user is still logged in: the tracer's cache is exported, not dropped.
  EXPECT_NE(log.find("tracing: shutdown flushing"), std::string::npos) << log;
}

}  // namespace
}  // namespace tests::e2e
