// Whole-program tests of run/start: the quillo server entry with a scripted agent behind the
// run-manager interface (quillo_scripted_agent), driven over standard input and output, with a
// local fake of the backend's title service.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using json = nlohmann::json;
using rer_over::pkg::httpclient::testing::LocalServer;


class RunStartE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-run-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = home_ + "/auth/auth.json";
    env_["QUILLO_VELO_SID"] = "from-env";

    titles_.srv().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        titleTriggers_.push_back(req.path + " " + req.body);
      }
      res.set_content(R"({"v7code":0,"result":"ok","data":{"accepted":true,"status":"queued"}})",
                      "application/json");
    });
    titles_.srv().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","data":{"title":"Trip planning"}})", "application/json");
    });
    titles_.Start();
    env_["QUILLO_TEST_TITLE_URL"] = titles_.URL("");
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::unique_ptr<ChildProcess> Start() {
    auto child = std::make_unique<ChildProcess>(BinaryPath("quillo_scripted_agent"),
                                                std::vector<std::string>{"--stdin", "--data-dir", home_ + "/state"},
                                                env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }

  // Messages is everything the server wrote so far, decoded.
  static std::vector<json> Messages(ChildProcess& child) {
    std::vector<json> out;
    std::istringstream in(child.Stdout());
    for (std::string l; std::getline(in, l);) {
      auto m = base::json::Parse(l).value_or(json());
      if (m.is_object()) out.push_back(std::move(m));
    }
    return out;
  }
  // Find: the index of the first message from `from` on that matches, -1 for none.
  static int Find(const std::vector<json>& ms, const std::function<bool(const json&)>& pred, int from = 0) {
    if (from < 0) return -1;
    for (int i = from; i < static_cast<int>(ms.size()); ++i)
      if (pred(ms[i])) return i;
    return -1;
  }
  static std::function<bool(const json&)> TextEnd(const std::string& text) {
    return [text](const json& m) {
      if (m.value("method", "") != "component.end" || !m.contains("params") || !m["params"].is_object()) return false;
      auto it = m["params"].find("full_content");
      return it != m["params"].end() && *it == text;
    };
  }
  static std::function<bool(const json&)> Reply(int id) {
    return [id](const json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); };
  }
  static std::function<bool(const json&)> Event(const std::string& method, const std::string& runID) {
    return [=](const json& m) {
      return m.value("method", "") == method && m.contains("params") && m["params"].is_object() &&
             m["params"].value("run_id", "") == runID;
    };
  }

  json Call(ChildProcess& child, int id, const std::string& method, const std::string& params) {
    child.WriteStdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                     R"(","params":)" + params + "}\n");
    EXPECT_TRUE(child.WaitForStdout("\"id\":" + std::to_string(id) + ",")) << child.Stdout();
    auto ms = Messages(child);
    int i = Find(ms, Reply(id));
    return i < 0 ? json() : ms[i];
  }
  std::string StartSession(ChildProcess& child) {
    json s = Call(child, 2, "session/start", "{}");
    EXPECT_TRUE(s.contains("result")) << s;
    return s.contains("result") ? s["result"]["session_id"].get<std::string>() : "";
  }
  static std::string RunParams(const std::string& sid, const std::string& text) {
    return R"({"session_id":")" + sid + R"(","agent_input":{"text":")" + text +
           R"("},"model":{"provider":"p","model_name":"m"}})";
  }
  // WaitFor waits (with a generous bound) until a written message matches.
  bool WaitFor(ChildProcess& child, const std::string& marker, const std::function<bool(const json&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Find(Messages(child), pred) < 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Until the marker first shows, wait for it; afterwards for any further output.
      const bool seen = child.Stdout().find(marker) != std::string::npos;
      (void)child.WaitForStdout(seen ? std::string("\x01") : marker, std::chrono::seconds(1));
    }
    return true;
  }

  std::string home_;
  std::map<std::string, std::string> env_;
  LocalServer titles_;
  std::mutex mu_;
  std::vector<std::string> titleTriggers_;
};

TEST_F(RunStartE2ETest, ARunIsAnsweredThenStreamedInOrderAndTheSessionGetsItsTitle) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "plan a trip"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  EXPECT_EQ(reply["result"], json({{"run_id", runID}, {"group_id", runID},
                                   {"model", {{"provider", "p"}, {"model_name", "m"}}}, {"session_id", sid}}));

  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  auto ms = Messages(*child);
  int answered = Find(ms, Reply(3));
  int streamStart = Find(ms, Event("stream.start", runID), answered);
  int text = Find(ms, TextEnd("echo: plan a trip"), streamStart);
  int runEnd = Find(ms, Event("run.end", runID), text);
  int streamEnd = Find(ms, Event("stream.end", runID), runEnd);
  EXPECT_TRUE(answered >= 0 && streamStart > answered && text > streamStart && runEnd > text && streamEnd > runEnd)
      << child->Stdout();
  // Sessions of the standard-input client ("local_tui") get no echo of their own input.
  EXPECT_EQ(Find(ms, Event("user.input", runID)), -1);

  auto titled = [&](const json& m) {
    return m.value("method", "") == "session/title_updated" && m.contains("params") &&
           m["params"].value("session_id", "") == sid;
  };
  ASSERT_TRUE(WaitFor(*child, "session/title_updated", titled)) << child->Stdout();
  ms = Messages(*child);
  EXPECT_EQ(ms[Find(ms, titled)]["params"]["title"], "Trip planning");
  {
    std::lock_guard g(mu_);
    ASSERT_EQ(titleTriggers_.size(), 1u);
    EXPECT_EQ(titleTriggers_[0], "/api/public/v1/sessions/" + sid + R"(/title {"text":"plan a trip","attachments":[],"language":"zh"})");
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunStartE2ETest, ASecondStartInterruptsTheRunningRunAndStartsANewOne) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json first = Call(*child, 3, "run/start", RunParams(sid, "wait"));
  ASSERT_TRUE(first.contains("result")) << first;
  const std::string firstID = first["result"]["run_id"];
  json second = Call(*child, 4, "run/start", RunParams(sid, "again"));
  ASSERT_TRUE(second.contains("result")) << second;
  const std::string secondID = second["result"]["run_id"];
  EXPECT_NE(firstID, secondID);

  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", secondID))) << child->Stdout();
  auto ms = Messages(*child);
  // The first run was interrupted and ended with exactly one run.end.
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", firstID))) << child->Stdout();
  ms = Messages(*child);
  int firstEnd = Find(ms, Event("run.end", firstID));
  EXPECT_GE(firstEnd, 0) << child->Stdout();
  EXPECT_EQ(Find(ms, Event("run.end", firstID), firstEnd + 1), -1);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunStartE2ETest, AToolsCommandApprovalGoesToTheRunOriginAndItsAnswerReachesTheTool) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "ask to list"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];

  auto asked = [](const json& m) { return m.value("method", "") == "bash/auth"; };
  ASSERT_TRUE(WaitFor(*child, "bash/auth", asked)) << child->Stdout();
  auto ms = Messages(*child);
  const json& ask = ms[Find(ms, asked)];
  EXPECT_EQ(ask["id"], "sreq_1");
  EXPECT_EQ(ask["params"], json({{"session_id", sid}, {"type", "bash"}, {"command", "ls"}}));

  child->WriteStdin(R"({"jsonrpc":"2.0","id":"sreq_1","result":{"granted":true}})" "\n");
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  ms = Messages(*child);
  EXPECT_GE(Find(ms, TextEnd("granted")), 0) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
