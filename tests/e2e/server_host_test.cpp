// Whole-program tests of the server host and the standard-input transport: `quillo --stdin` as a
// child process, driven line by line the way the desktop client drives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using ::testing::HasSubstr;

// The catalog's answers as the transport and the gate write them.
constexpr const char* kInvalidArgumentError =
    R"("error":{"code":-32600,"message":"请求参数异常，请稍后重试","data":{"v7code":400000007,)"
    R"("result":"InvalidArgument","msg":"InvalidArgument（40001）","hint":"请求参数异常，请稍后重试"}}})";
// The gate's refusals carry the catalog's entry and say why in their detail.
std::string handshakeError(std::string_view reason) {
  return std::string(R"("error":{"code":-32600,"message":"请求参数异常，请稍后重试","data":{"v7code":400000007,)"
                     R"("result":"InvalidArgument","msg":"InvalidArgument（40001）","hint":"请求参数异常，请稍后重试",)"
                     R"("detail":{"type":"handshake","reason":")") +
         std::string(reason) + "\"}}}}";
}
constexpr const char* kSyntaxError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"服务异常","data":{"v7code":500433002,)"
    R"("result":"JsonSyntaxError","msg":"JsonSyntaxError（50004）","hint":"服务异常"}}})";

class ServerHostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-host-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--stdin", "--data-dir", home_ + "/state"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(BinaryPath("quillo"), args, env_);
    EXPECT_TRUE(child->Started());
    return child;
  }

  // Handshake completes initialize and initialized and returns the initialize answer.
  nlohmann::json Handshake(ChildProcess& child) {
    auto answer = base::json::Parse(Ask(child, kInitializeWithBashApproval, "1")).value_or(nlohmann::json());
    child.WriteStdin(std::string(kInitialized) + "\n");
    return answer;
  }

  std::string AppLog() { return AppServerLog(home_); }

  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(ServerHostE2ETest, RequestsBeforeInitializeAreRefusedWithTheirOwnID) {
  auto child = Start();
  EXPECT_EQ(Ask(*child, R"({"jsonrpc":"2.0","id":"early","method":"session/list","params":{}})", "\"early\""),
            std::string(R"({"jsonrpc":"2.0","id":"early",)") +
                handshakeError("the connection is not initialized: send initialize, wait for its answer, then the "
                               "initialized notification"));
  // The connection stays usable: the handshake still works afterwards.
  auto init = Handshake(*child);
  EXPECT_EQ(init["result"]["protocol_version"], "2026-08-13");
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ServerHostE2ETest, HandshakeThenUnknownMethodsGetTheCatalogsAnswer) {
  auto child = Start();
  auto init = Handshake(*child);
  ASSERT_TRUE(init.is_object()) << child->Stdout();
  EXPECT_EQ(init["result"]["protocol_version"], "2026-08-13");
  // A second initialize after the handshake is refused by the gate.
  EXPECT_EQ(Ask(*child, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})", "3"),
            std::string(R"({"jsonrpc":"2.0","id":3,)") + handshakeError("initialize was already sent on this connection"));
  auto unknown =
      base::json::Parse(Ask(*child, R"({"jsonrpc":"2.0","id":2,"method":"no/such/method","params":{}})", "2"))
          .value_or(nlohmann::json());
  EXPECT_EQ(unknown["error"]["code"], -32601) << base::json::Marshal(unknown);
  EXPECT_EQ(unknown["error"]["data"]["result"], "NoImpl");
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(AppLog(), HasSubstr("app-server shutdown finished"));
}

// What is wrong with the configuration is said: a file that does not parse stops the start with its
// place; a misspelt key is named in the log; a --config file that is not there starts on the
// built-in defaults and the log says so.
TEST_F(ServerHostE2ETest, TheConfigurationsFaultsAreNamed) {
  const std::string cut = home_ + "/cut.json";
  ASSERT_OK(base::fs::WriteFile(cut, "{\n  \"sandbox\": {\"enabled\": true,\n"));
  auto broken = Start({"--config", cut});
  broken->CloseStdin();
  ChildResult r = broken->Wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "quillo: load config: parse config: " + cut + ":3:1: unexpected end of JSON input\n");

  const std::string misspelt = home_ + "/misspelt.json";
  ASSERT_OK(base::fs::WriteFile(misspelt, R"({"llm": {"base_ur": "http://127.0.0.1:9"}, "sandbx": {}})"));
  env_["log_dir"] = home_ + "/misspelt/logs";
  auto child = Start({"--config", misspelt});
  EXPECT_EQ(Handshake(*child)["result"]["protocol_version"], "2026-08-13");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  std::string log = AppServerLog(home_ + "/misspelt");
  EXPECT_THAT(log, HasSubstr("unknown config key ignored"));
  EXPECT_THAT(log, HasSubstr("key=llm.base_ur "));
  EXPECT_THAT(log, HasSubstr("key=sandbx "));

  const std::string absent = home_ + "/no-such-config.json";
  env_["log_dir"] = home_ + "/absent/logs";
  auto defaults = Start({"--config", absent});
  EXPECT_EQ(Handshake(*defaults)["result"]["protocol_version"], "2026-08-13");
  defaults->CloseStdin();
  EXPECT_EQ(defaults->Wait().exitCode, 0);
  EXPECT_THAT(AppServerLog(home_ + "/absent"),
              HasSubstr("config file not found: using the built-in defaults"));
  EXPECT_FALSE(base::fs::Exists(absent));
}

TEST_F(ServerHostE2ETest, SIGTERMShutsDownInOrderAndASecondSignalIsAbsorbed) {
  auto child = Start();
  Handshake(*child);
  child->Signal(SIGTERM);
  child->Signal(SIGTERM);
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string log = AppLog();
  EXPECT_THAT(log, HasSubstr("app-server shutdown finished"));
  EXPECT_THAT(log, HasSubstr("complete=true"));
}

TEST_F(ServerHostE2ETest, MalformedLinesAreAnsweredAndReadingGoesOn) {
  auto child = Start();
  child->WriteStdin("not json\n\n{\"foo\":1}\n");
  // Each refused line gets its answer with a null id; the empty line gets none.
  ASSERT_TRUE(child->WaitForStdout("\"code\":-32600"));
  auto init = Handshake(*child);
  EXPECT_EQ(init["result"]["protocol_version"], "2026-08-13");
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto out = Lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], kSyntaxError);
  EXPECT_EQ(out[1], std::string(R"({"jsonrpc":"2.0","id":null,)") + kInvalidArgumentError);
  EXPECT_THAT(out[2], HasSubstr(R"("id":1,"result")"));
  EXPECT_EQ(out.size(), 3u) << r.out;
}

TEST_F(ServerHostE2ETest, EndOfInputEndsTheProcessCleanly) {
  auto child = Start();
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  std::string log = AppLog();
  EXPECT_THAT(log, HasSubstr("app-server connection disconnected"));
  EXPECT_THAT(log, HasSubstr("app-server shutdown finished"));
}

// A client that writes its last requests and closes its end at once still gets every answer: the
// bad line's, the initialize's and one for each request after it (served, or refused by the gate);
// the shutdown refuses none of them.
TEST_F(ServerHostE2ETest, EveryRequestReadBeforeTheEndOfInputIsAnswered) {
  auto child = Start();
  const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":2,"method":"account/status","params":{}})",
      R"({"jsonrpc":"2.0","id":"three","method":"no/such/method","params":{}})",
      R"({"jsonrpc":"2.0","id":4,"method":"session/list","params":{}})",
      R"({"jsonrpc":"2.0","id":5,"method":"model/list","params":{}})",
  };
  std::string input = "garbage\n" + std::string(kInitialize) + "\n" + kInitialized + "\n";
  for (const auto& r : requests) input += r + "\n";
  child->WriteStdin(input);
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  auto out = Lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], kSyntaxError);
  std::map<std::string, std::vector<nlohmann::json>> answers;
  for (size_t i = 1; i < out.size(); i++) {
    auto j = base::json::Parse(out[i]).value_or(nlohmann::json());
    ASSERT_TRUE(j.is_object()) << out[i];
    if (j.contains("id")) answers[base::json::Marshal(j["id"])].push_back(j);
  }
  ASSERT_EQ(answers["1"].size(), 1u) << r.out;
  const auto& init = answers["1"][0];
  ASSERT_TRUE(init.contains("result")) << base::json::Marshal(init);
  EXPECT_EQ(init["result"]["protocol_version"], "2026-08-13");
  for (const char* id : {"2", "\"three\"", "4", "5"}) {
    ASSERT_EQ(answers[id].size(), 1u) << id << " in:\n" << r.out;
    EXPECT_TRUE(answers[id][0].contains("result") || answers[id][0].contains("error"))
        << base::json::Marshal(answers[id][0]);
    // The shutdown's refusal ("Unavailable" without a reason) is never one of them: the account's
    // (no credential: "unbound") says why.
    const nlohmann::json e = answers[id][0].value("error", nlohmann::json::object());
    if (e.value("data", nlohmann::json::object()).value("result", "") == "Unavailable") {
      EXPECT_TRUE(e["data"].contains("detail")) << base::json::Marshal(answers[id][0]);
    }
  }
  EXPECT_EQ(answers.size(), 5u) << r.out;
  EXPECT_THAT(AppLog(), HasSubstr("app-server shutdown finished"));
}

}  // namespace
}  // namespace tests::e2e
