// Whole-program tests of the request processor: `quillo --stdin` answers the handshake and the
// requests that follow it on standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

class ProcessorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-proc-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  // Exchange runs the program over the lines, waiting after each request for its answer, and
  // returns the replies by their id.
  std::map<std::string, nlohmann::json> Exchange(const std::vector<std::string>& lines,
                                                 const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args = {"--stdin", "--data-dir", base::fs::Join({home_, "state"})};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    ChildProcess child(BinaryPath("quillo"), args, env_);
    EXPECT_TRUE(child.Started());
    for (const auto& l : lines) {
      child.WriteStdin(l + "\n");
      auto j = base::json::Parse(l).value_or(nlohmann::json::object());
      if (j.contains("id")) {
        EXPECT_TRUE(child.WaitForStdout("\"id\":" + base::json::Marshal(j["id"]), std::chrono::seconds(30)))
            << "no answer to " << l << " in:\n"
            << child.Stdout();
      }
    }
    child.CloseStdin();
    ChildResult r = child.Wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, nlohmann::json> byID;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      if (line.empty()) continue;
      auto parsed = base::json::Parse(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      const nlohmann::json j = parsed.value_or(nlohmann::json());
      if (j.is_object() && j.contains("id") && !j.contains("method")) byID[base::json::Marshal(j["id"])] = j;
    }
    return byID;
  }

  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProcessorE2ETest, InitializeAnswersServerInfoFormatsAndCapabilities) {
  auto replies = Exchange({kInitialize, kInitialized});
  ASSERT_TRUE(replies.contains("1"));
  const auto& res = replies["1"]["result"];
  EXPECT_EQ(res["business_type"], "2c");
  EXPECT_EQ(res["protocol_version"], "2026-08-13");
  EXPECT_EQ(res["server_info"]["name"], "quillo-app-server");
  EXPECT_TRUE(res["server_info"]["version"].is_string());
  const auto& caps = res["capabilities"];
  EXPECT_EQ(caps["supported_api_formats"],
            base::json::Parse(R"(["chat_completions","responses","anthropic"])").value());
  for (auto key : {"bash_approval", "skill_management", "timer_task", "session_subscribe", "run_steer"}) {
    EXPECT_EQ(caps[key], true) << key;
  }
  EXPECT_TRUE(caps["session_persistence"].is_boolean());
  EXPECT_TRUE(caps["auth_refresh"].is_boolean());
}

TEST_F(ProcessorE2ETest, UnknownMethodAfterTheHandshakeGetsNoImpl) {
  auto replies = Exchange(
      {kInitialize, kInitialized, R"({"jsonrpc":"2.0","id":2,"method":"no/such/method","params":{}})"});
  ASSERT_TRUE(replies.contains("2"));
  EXPECT_EQ(
      base::json::Marshal(replies["2"]),
      R"({"error":{"code":-32601,"data":{"msg":"NoImpl（40303）","result":"NoImpl","v7code":403433003},)"
      R"("message":"NoImpl（40303）"},"id":2,"jsonrpc":"2.0"})");
}

TEST_F(ProcessorE2ETest, SandboxAccountIsReadyAndStaysInstalled) {
  // Ready means the server ran a command in its sandbox: this machine must allow one.
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  env_["XDG_CACHE_HOME"] = base::fs::Join({home_, "cache"});
  auto replies = Exchange({kInitialize, kInitialized,
                           R"({"jsonrpc":"2.0","id":2,"method":"sandbox/account/status"})",
                           R"({"jsonrpc":"2.0","id":3,"method":"sandbox/account/install","params":{}})",
                           R"({"jsonrpc":"2.0","id":4,"method":"sandbox/account/uninstall"})"});
  EXPECT_EQ(base::json::Marshal(replies["2"]), R"({"id":2,"jsonrpc":"2.0","result":{"state":"ready"}})");
  EXPECT_EQ(base::json::Marshal(replies["3"]), R"({"id":3,"jsonrpc":"2.0","result":{"installed":true}})");
  EXPECT_EQ(base::json::Marshal(replies["4"]), R"({"id":4,"jsonrpc":"2.0","result":{"installed":true}})");
  // The speech-to-text cache root is made ready at start.
  EXPECT_TRUE(base::fs::Exists(base::fs::Join({home_, "cache", "quillo", "ffmpeg"})));
}

TEST_F(ProcessorE2ETest, SandboxAccountIsUnavailableWithoutItsHelper) {
  const std::string cfg = base::fs::Join({home_, "config.json"});
  ASSERT_OK(base::fs::WriteFile(cfg, R"({"log_dir": ")" + base::fs::Join({home_, "logs"}) +
                                         R"(", "sandbox": {"linux_sandbox_executable_path": ")" +
                                         base::fs::Join({home_, "no-bwrap"}) + R"("}})"));
  auto replies = Exchange({kInitialize, kInitialized, R"({"jsonrpc":"2.0","id":2,"method":"sandbox/account/status"})"},
                          {"--config", cfg});
  EXPECT_EQ(base::json::Marshal(replies["2"]), R"({"id":2,"jsonrpc":"2.0","result":{"state":"unavailable"}})");
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find("sandbox unavailable: the availability probe failed"), std::string::npos) << log;
  EXPECT_NE(log.find("missing quillo-linux-sandbox executable path"), std::string::npos) << log;
}

TEST_F(ProcessorE2ETest, WrongProtocolVersionGetsInvalidParams) {
  auto replies = Exchange(
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-14"}})"});
  ASSERT_TRUE(replies.contains("1"));
  EXPECT_EQ(replies["1"]["error"]["code"], -32602);
  EXPECT_EQ(replies["1"]["error"]["data"]["result"], "InvalidArgument");
}

TEST_F(ProcessorE2ETest, OtherBusinessTypeGetsResourceConflict) {
  auto replies =
      Exchange({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
                R"("business_type":"2b"}})"},
               {"--business-type", "2c"});
  ASSERT_TRUE(replies.contains("1"));
  const auto& err = replies["1"]["error"];
  EXPECT_EQ(err["code"], -32600);
  EXPECT_EQ(err["data"]["result"], "ResourceConflict");
  EXPECT_EQ(err["data"]["detail"],
            base::json::Parse(R"({"type":"business_type_error","reason":"business_type_mismatch",)"
                              R"("current_business_type":"2c","requested_business_type":"2b",)"
                              R"("restart_required":true})")
                .value());
}

}  // namespace
}  // namespace tests::e2e
