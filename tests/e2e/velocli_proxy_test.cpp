// Whole-program tests of quillo-velocli-proxy: against a fake broker in the test (what it sends,
// what it replays and the exit status the operating system reports), and as a sandboxed command's
// velocli through quillo's own broker to a fake velocli of the test's.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "quillo/internal/veloclibroker/broker_testing.h"
#include "quillo/internal/veloclibroker/host.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/runner_host_test_support.h"

namespace tests::e2e {
namespace {

using quillo::internal::veloclibroker::testing::FakeBroker;
using quillo::internal::veloclibroker::testing::Frame;

TEST(VelocliProxyTest, ReplaysTheBrokersReplyAndExitsWithItsCode) {
  FakeBroker broker([](const std::string&) {
    return Frame(R"({"version":1,"exit_code":-1,"stdout":"cGFnZS5wbmc=","stderr":"d2Fybg==","error":"velocli was ended"})");
  });
  ChildProcess child(BinaryPath("quillo-velocli-proxy"), {"doc", "export", "in.docx", "--format", "png"},
                     {{"QUILLO_VELO_BROKER_PIPE", broker.Path()}, {"QUILLO_VELO_BROKER_TOKEN", "tok"}, {"SESSION_ID", "s1"}});
  ChildResult r = child.Wait();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 255);  // -1, as the system reports it
  EXPECT_EQ(r.out, "page.png");
  EXPECT_EQ(r.err, "warnVELOCLI: velocli was ended\n");
  ASSERT_EQ(broker.Requests().size(), 1u);
  const std::string req = broker.Requests()[0];
  EXPECT_NE(req.find(R"("token":"tok","args":["doc","export","in.docx","--format","png"],"cwd":")"), std::string::npos)
      << req;
  EXPECT_NE(req.find(R"("SESSION_ID":"s1")"), std::string::npos) << req;
}

TEST(VelocliProxyTest, WithoutABrokerItFailsOnItsOwn) {
  ChildProcess child(BinaryPath("quillo-velocli-proxy"), {"--help"}, {});
  ChildResult r = child.Wait();
  EXPECT_EQ(r.exitCode, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "VELOCLI: 服务未初始化。\n");
}

// The fake velocli tells what reached it and writes the output file it was asked for.
constexpr const char* kFakeVelocli = R"sh(#!/bin/sh
printf 'cwd=%s args=%s\n' "$PWD" "$*"
printf 'session=%s\n' "$SESSION_ID"
[ "$1" = doc ] && printf png > "$7"
printf 'from velocli' >&2
exit 7
)sh";

class VelocliBrokerRunTest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override {
    const std::string velocli = home_ + "/velocli-install/velocli";
    EXPECT_OK(base::fs::MkdirAll(base::fs::Dir(velocli)));
    EXPECT_OK(base::fs::WriteFile(velocli, kFakeVelocli, 0755));
    return R"(,"velo_cli_path":")" + velocli + "\"";
  }
};

TEST_F(VelocliBrokerRunTest, ASandboxedCommandsVelocliRunsThroughTheBroker) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  auto child = Start();
  ASSERT_TRUE(child->WaitForStderr("quillo: embedded velocli broker ready: socket="));
  const std::string err = child->Stderr();
  const size_t at = err.find("socket=") + 7;
  const std::string socket = err.substr(at, err.find(' ', at) - at);
  EXPECT_TRUE(base::fs::Exists(socket)) << err;

  const std::string sid = session(*child, 2);
  json run = host(*child, 3, sid, "bash_exec_sandbox",
                  {{"command", "mkdir -p sub && cd sub && printf d > in.docx && "
                               "\"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx --format png -o out.png 2>err.txt; "
                               "echo \" rc=$?\"; cat err.txt"}});
  EXPECT_EQ(run.value("err", "?"), "") << run;
  const std::string sub = ws_ + "/sub";
  EXPECT_EQ(run.value("output", ""), "cwd=" + sub + " args=doc export " + sub + "/in.docx --format png -o " + sub +
                                         "/out.png\nsession=" + sid + "\n rc=7\nfrom velocli")
      << run;
  EXPECT_EQ(base::fs::ReadFile(sub + "/out.png").value_or(""), "png");

  // Outside the workspace the broker refuses, with its usage text.
  json outside = host(*child, 4, sid, "bash_exec_sandbox",
                      {{"command", "cd / && \"$QUILLO_VELOCLI_PROXY_PATH\" --version; echo \" rc=$?\""}});
  const std::string text = outside.value("output", "");
  EXPECT_TRUE(text.starts_with("VELOCLI: " + std::string(quillo::internal::veloclibroker::usageText)))
      << outside;
  EXPECT_TRUE(text.ends_with(" rc=125")) << outside;

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  EXPECT_FALSE(base::fs::Exists(base::fs::Dir(socket))) << "the socket folder is gone at exit";
}

}  // namespace
}  // namespace tests::e2e
