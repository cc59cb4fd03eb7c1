#include "quillo/internal/veloclibroker/proxy.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/internal/veloclibroker/broker_testing.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::internal::veloclibroker {
namespace {

using testing::FakeBroker;
using testing::Frame;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.UnsetPrefixed({"QUILLO_VELO_BROKER_", "TMP_QU_UUID", "CC_REGION", "ENABLE_AUDIT", "ELECTRON_RUN_AS_NODE",
                        "PAPYRA_CLI_APP_ID", "SESSION_ID", "GROUP_ID"});
  }
  // run runs the proxy against broker with args.
  int run(FakeBroker& broker, const std::vector<std::string>& args = {}) {
    env_.Set(BrokerPipeEnv, " " + broker.Path() + "\n");
    env_.Set(BrokerTokenEnv, "\ttok ");
    return RunProxy(base::Context::Background(), args, out_, err_);
  }
  static std::string reply(std::string_view json) { return Frame(json); }

  testsupport::ScopedEnvSet env_;
  base::StringWriter out_, err_;
};

TEST_F(ProxyTest, SendsItsArgumentsDirectoryTokenAndForwardedVariables) {
  FakeBroker broker([](const std::string&) { return reply(R"({"version":1,"exit_code":0})"); });
  ASSERT_EQ(run(broker), 0);  // no arguments, no forwarded variable
  const std::string cwd = base::fs::Getwd().value();
  ASSERT_EQ(broker.Requests().size(), 1u);
  EXPECT_EQ(broker.Requests()[0], R"({"version":1,"token":"tok","args":null,"cwd":")" + cwd + "\"}");

  env_.Set("SESSION_ID", "s1");
  env_.Set("GROUP_ID", "");  // set but empty: not sent
  env_.Set("CC_REGION", "cn");
  env_.Set("OTHER", "x");
  ASSERT_EQ(run(broker, {"doc", "export", "in.docx", "--format", "png", "-h", "--"}), 0);
  EXPECT_EQ(broker.Requests()[1], R"({"version":1,"token":"tok","args":["doc","export","in.docx","--format","png","-h","--"],"cwd":")" +
                                      cwd + R"(","env":{"CC_REGION":"cn","SESSION_ID":"s1"}})");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ProxyTest, ReplaysTheReplyAndExitsWithItsCode) {
  struct Case {
    std::string reply;
    int code;
    std::string out, err;
  } cases[] = {
      {R"({"version":1,"exit_code":3,"stdout":"b3V0","stderr":"ZXJy","error":"velocli invocation timed out"})", 3,
       "out", "errVELOCLI: velocli invocation timed out\n"},
      {R"({"version":1,"exit_code":0,"error":"note"})", 0, "", "VELOCLI: note\n"},
      {R"({"version":1,"exit_code":-1,"stdout":"AP8="})", -1, std::string("\x00\xff", 2), ""},
  };
  for (const auto& k : cases) {
    FakeBroker broker([&](const std::string&) { return reply(k.reply); });
    base::StringWriter out, err;
    env_.Set(BrokerPipeEnv, broker.Path());
    env_.Set(BrokerTokenEnv, "tok");
    EXPECT_EQ(RunProxy(base::Context::Background(), {"status"}, out, err), k.code) << k.reply;
    EXPECT_EQ(out.str(), k.out) << k.reply;
    EXPECT_EQ(err.str(), k.err) << k.reply;
  }
}

TEST_F(ProxyTest, ItsOwnFailuresExit125WithOneLineAndNoOutput) {
  struct Case {
    std::string name;
    std::string answer;  // empty: closed without a reply
    std::string message;
  } cases[] = {
      {"version 2", reply(R"({"version":2,"exit_code":0,"stdout":"b3V0","error":"x"})"), "服务版本不兼容。"},
      {"length 0", Frame("", 0), "服务通信失败。"},
      {"length over the limit", Frame("{}", MaxFrameBytes + 1), "服务通信失败。"},
      {"no reply", "", "服务通信失败。"},
      {"not JSON", Frame("nope"), "服务通信失败。"},
  };
  for (const auto& k : cases) {
    FakeBroker broker([&](const std::string&) { return k.answer; });
    base::StringWriter out, err;
    env_.Set(BrokerPipeEnv, broker.Path());
    env_.Set(BrokerTokenEnv, "tok");
    EXPECT_EQ(RunProxy(base::Context::Background(), {}, out, err), 125) << k.name;
    EXPECT_EQ(out.str(), "") << k.name;
    EXPECT_EQ(err.str(), "VELOCLI: " + k.message + "\n") << k.name;
  }
}

TEST_F(ProxyTest, AnExportsHandBackThatBreaksOffIsToldAfterTheReplay) {
  testsupport::TempDir dir("proxy-");
  ASSERT_OK(base::fs::WriteFile(dir.Join("in.docx"), "d"));
  const std::vector<std::string> args = {"doc", "export", dir.Join("in.docx"), "--format", "png", "-o", dir.Join("out")};
  struct Case {
    std::string name, after;
    int code;
    std::string err;
  } cases[] = {
      {"nothing handed back", "", 3, "warn"},
      {"a hand-back that breaks off", Frame(R"({"kind":"folder","path":"out"})"), 125,
       "warnVELOCLI: velocli output was not placed in the workspace: the hand-back broke off\n"},
      {"a file without its descriptor", Frame(R"({"kind":"file","path":"out"})") + Frame(R"({"kind":"end"})"), 125,
       "warnVELOCLI: velocli output was not placed in the workspace: place out: no file came with it\n"},
  };
  for (const auto& k : cases) {
    FakeBroker broker([&](const std::string&) {
      return reply(R"({"version":1,"exit_code":3,"stdout":"b3V0","stderr":"d2Fybg=="})") + k.after;
    });
    base::StringWriter out, err;
    env_.Set(BrokerPipeEnv, broker.Path());
    env_.Set(BrokerTokenEnv, "tok");
    EXPECT_EQ(RunProxy(base::Context::Background(), args, out, err), k.code) << k.name;
    EXPECT_EQ(out.str(), "out") << k.name;
    EXPECT_EQ(err.str(), k.err) << k.name;
  }
}

TEST_F(ProxyTest, AMissingBrokerIsToldApart) {
  struct Case {
    std::optional<std::string> pipe, token;
    std::string message;
  } cases[] = {
      {std::nullopt, "tok", "服务未初始化。"},
      {" \t", "tok", "服务未初始化。"},
      {"/tmp/x.sock", std::nullopt, "服务未初始化。"},
      {"/tmp/x.sock", "  ", "服务未初始化。"},
      {"/nonexistent/broker.sock", "tok", "服务连接失败。"},
  };
  for (const auto& k : cases) {
    env_.Set(BrokerPipeEnv, k.pipe);
    env_.Set(BrokerTokenEnv, k.token);
    base::StringWriter out, err;
    EXPECT_EQ(RunProxy(base::Context::Background(), {"x"}, out, err), 125) << k.pipe.value_or("<unset>");
    EXPECT_EQ(err.str(), "VELOCLI: " + k.message + "\n") << k.pipe.value_or("<unset>");
    EXPECT_EQ(out.str(), "");
  }
  // A socket file nobody listens on.
  FakeBroker gone([](const std::string&) { return std::string(); });
  const std::string stale = gone.Path() + ".stale";
  ASSERT_OK(base::fs::WriteFile(stale, ""));
  env_.Set(BrokerPipeEnv, stale);
  env_.Set(BrokerTokenEnv, "tok");
  base::StringWriter out, err;
  EXPECT_EQ(RunProxy(base::Context::Background(), {}, out, err), 125);
  EXPECT_EQ(err.str(), "VELOCLI: 服务连接失败。\n");
}

TEST_F(ProxyTest, AnEndedContextEndsTheConnectionAttempt) {
  FakeBroker broker([](const std::string&) { return reply(R"({"version":1,"exit_code":0})"); });
  env_.Set(BrokerPipeEnv, broker.Path());
  env_.Set(BrokerTokenEnv, "tok");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::StringWriter out, err;
  EXPECT_EQ(RunProxy(ctx, {}, out, err), 125);
  EXPECT_EQ(err.str(), "VELOCLI: 服务连接失败。\n");
  EXPECT_TRUE(broker.Requests().empty());
}

}  // namespace
}  // namespace quillo::internal::veloclibroker
