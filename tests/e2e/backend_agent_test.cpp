// Whole-program test of a model run over the backend chat model (quillo_scripted_agent): a
// function-calling agent with an echo tool talks to a fake backend on 127.0.0.1 that first asks
// for the tool and then answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "tests/e2e/thread_data.h"

namespace tests::e2e {
namespace {

// backendSSE is a fake backend chat-completions endpoint: its first answer calls "echo", every
// later one says what the tool returned.
class backendSSE {
 public:
  struct Seen {
    std::string ClientType, Cookie, Body, ContentType, ContentMD5, Date, AccessID, Authorization;
  };
  backendSSE() {
    srv_.srv().Post("/api/public/v1/agent-runtime/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      size_t n;
      {
        std::lock_guard g(mu_);
        seen_.push_back({req.get_header_value("X-Client-Type"), req.get_header_value("Cookie"), req.body,
                         req.get_header_value("Content-Type"), req.get_header_value("Content-Md5"),
                         req.get_header_value("Date"), req.get_header_value("Access-Id"),
                         req.get_header_value("Authorization")});
        n = seen_.size();
      }
      std::string events;
      if (n == 1) {
        events = event(R"({"code":"Success","choices":[{"index":0,"tool_calls":[{"type":"function","id":"call-1","index":0,)"
                       R"("function":{"name":"echo","arguments":"{\"text\":\"hello\"}"}}]}]})") +
                 event(R"({"code":"Success","choices":[{"index":0,"finish_reason":"tool_calls"}],"usage":{"total_tokens":9}})");
      } else {
        events = event(R"({"code":"Success","choices":[{"index":0,"text":"the tool said "}]})") +
                 event(R"({"code":"Success","choices":[{"index":0,"text":"echo: hello"}]})") +
                 event(R"({"code":"Success","choices":[{"index":0,"finish_reason":"stop"}],"usage":{"total_tokens":12}})");
      }
      res.set_content(events, "text/event-stream");
    });
    srv_.Start();
  }
  std::string URL() const { return srv_.URL("/api/public/v1/agent-runtime/chat/completions"); }
  std::vector<Seen> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  static std::string event(const std::string& data) { return "data: " + data + "\n\n"; }
  rer_over::pkg::httpclient::testing::LocalServer srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class BackendAgentE2ETest : public ScriptedAgentTest {};

TEST_F(BackendAgentE2ETest, AToolCallTurnThenTheAnswerOverTheBackendModel) {
  backendSSE backend;
  env_["QUILLO_TEST_BACKEND_URL"] = backend.URL();
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "model say hello"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", runID))) << child->Stdout();

  auto ms = Messages(*child);
  EXPECT_GE(Find(ms, TextEnd("the tool said echo: hello")), 0) << child->Stdout();
  int ends = 0;
  for (int i = Find(ms, Event("run.end", runID)); i >= 0; i = Find(ms, Event("run.end", runID), i + 1)) ++ends;
  EXPECT_EQ(ends, 1);

  auto seen = backend.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.ClientType, "quillo_perch");
    EXPECT_EQ(r.Cookie, "velo_sid=" + env_["QUILLO_VELO_SID"]) << "the server's session";
  }
  EXPECT_EQ(seen[0].Body.find(R"("role":"tool")"), std::string::npos) << seen[0].Body;
  EXPECT_NE(seen[1].Body.find(R"({"role":"tool","name":"echo","content":"echo: hello","tool_call_id":"call-1"})"),
            std::string::npos)
      << seen[1].Body;
#if defined(__SANITIZE_ADDRESS__)
  // The agent, checked for leaks at its exit, opened no library with thread-local data for its
  // requests (the account's bind at its start, the model's): the build links them into it.
  const std::vector<std::string> openedLate =
      ThreadDataOpenedSince(child->Pid(), ThreadDataLinkedInto(BinaryPath("quillo_scripted_agent")));
  EXPECT_TRUE(openedLate.empty()) << "opened after the start: " << base::Join(openedLate, ", ");
#endif
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  // The turn's model calls and its tool call reach the metrics report, at the latest at the stop.
  // The echo tool has no tool type of its own.
  EXPECT_EQ(cloud_.MetricRows("app_server_tool_calls_total"), std::vector<std::string>{R"([1,"other","success","none"])"});
  EXPECT_EQ(cloud_.MetricRows("app_server_tool_duration_seconds").size(), 1u);
  const auto llm = cloud_.MetricRows("app_server_llm_requests_total");
  ASSERT_EQ(llm.size(), 1u) << "one model";
  EXPECT_TRUE(llm[0].starts_with("[2,") && llm[0].ends_with(R"(,"success"])")) << llm[0];
}

// With the build's key pair set, every agent-runtime POST carries the VELO-2 signature of its body
// beside the user's session cookie; without keys none of its headers.
TEST_F(BackendAgentE2ETest, AgentRuntimePostsAreSignedWithTheBuildKeys) {
  namespace encrypt = ::rer_over::pkg::encrypt;
  for (const bool withKeys : {true, false}) {
    SCOPED_TRACE(withKeys ? "with keys" : "without keys");
    backendSSE backend;
    env_["QUILLO_TEST_BACKEND_URL"] = backend.URL();
    env_["QUILLO_TEST_AGENT_RUNTIME_ACCESS_KEY"] = withKeys ? "test-ak" : "";
    env_["QUILLO_TEST_AGENT_RUNTIME_SECRET_KEY"] = withKeys ? "test-sk" : "";
    auto child = Start();
    const std::string sid = StartSession(*child);
    json reply = Call(*child, 3, "run/start", RunParams(sid, "model say hello"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();

    auto seen = backend.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
      EXPECT_EQ(r.Cookie, "velo_sid=" + env_["QUILLO_VELO_SID"]);
      if (!withKeys) {
        EXPECT_EQ(r.ContentMD5 + r.Date + r.AccessID + r.Authorization, "");
        continue;
      }
      const std::string digest = encrypt::HexEncode(encrypt::MD5(r.Body));
      EXPECT_EQ(r.ContentMD5, digest);
      EXPECT_TRUE(r.Date.ends_with(" GMT")) << r.Date;
      EXPECT_EQ(r.AccessID, "test-ak");
      EXPECT_EQ(r.Authorization,
                "VELO-2:test-ak:" + encrypt::HexEncode(encrypt::SHA1("test-sk" + digest + r.ContentType + r.Date)));
    }
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

}  // namespace
}  // namespace tests::e2e
