// Whole-program tests of model/test for a user endpoint of the Responses form, the endpoint a fake
// on loopback, which the shipped program tests against the fake's stream (the user's own endpoint
// may be local), and one at a link-local (metadata) address, which it refuses without sending.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/refusing_port.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

class ResponsesModelTestE2E : public ScriptedAgentTest {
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
    endpoint_.srv().Post("/v1/responses", [this](const httplib::Request&, httplib::Response& res) {
      ++calls_;
      res.set_content(
          "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hello\"}\n\n"
          "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"output\":[],"
          "\"usage\":{\"input_tokens\":3,\"output_tokens\":1,\"total_tokens\":4}}}\n\n",
          "text/event-stream");
    });
    endpoint_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_, R"({"runtime_api":{"base_url":")" + backend_.URL("") + R"("}})", 0600));
  }

  std::string testParams(std::string endpoint = "") const {
    if (endpoint.empty()) endpoint = endpoint_.URL("/v1/");
    return R"({"model":{"provider":"acme","model_name":"r1","endpoint":")" + endpoint +
           R"(","api_key":"sk-r","api_format":"responses"}})";
  }

  LocalServer backend_;
  LocalServer endpoint_;
  std::atomic<int> calls_{0};
};

TEST_F(ResponsesModelTestE2E, TheShippedProgramRefusesALinkLocalEndpoint) {
  program_ = "quillo";
  auto child = Start();
  json got = Call(*child, 2, "model/test", testParams("http://169.254.169.254/v1/"));
  ASSERT_TRUE(got.contains("error")) << got;
  EXPECT_NE(child->Stdout().find("endpoint resolved to a private IP address, request blocked"), std::string::npos) << got;
  EXPECT_EQ(calls_.load(), 0);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ResponsesModelTestE2E, TheShippedProgramTestsTheEndpointsStream) {
  program_ = "quillo";
  auto child = Start();
  json got = Call(*child, 2, "model/test", testParams());
  ASSERT_TRUE(got.contains("result")) << got;
  EXPECT_EQ(got["result"]["ok"], true) << got;
  EXPECT_GE(calls_.load(), 1);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ResponsesModelTestE2E, AnUnreachableEndpointIsLoggedWithItsURLQuoted) {
  const RefusingPort refused;
  ASSERT_NE(refused.Port(), 0);
  const std::string url = refused.URL("/v1/responses");
  auto child = Start();
  json got = Call(*child, 2, "model/test", testParams(refused.URL("/v1/")));
  EXPECT_TRUE(got.contains("error")) << got;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // The log's redaction takes the URL out of the error's text and puts it back: the quote that
  // closes it stays outside, as the HTTP client wrote it (escaped once more by the text format).
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find(R"(err="Post \")" + url + R"(\": dial tcp )"), std::string::npos) << log;
  EXPECT_EQ(log.find("%22"), std::string::npos) << log;
}

}  // namespace
}  // namespace tests::e2e
