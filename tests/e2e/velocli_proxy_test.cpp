// Whole-program tests of quillo-velocli-proxy: against a fake broker in the test (what it sends,
// what it replays and the exit status the operating system reports), and as a sandboxed command's
// velocli through quillo's own broker to a fake velocli of the test's: what each session's sandbox
// may reach, the names a command points elsewhere while velocli runs, and what a flood of
// connections costs the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/broker_testing.h"
#include "quillo/internal/veloclibroker/host.h"
#include "quillo/internal/veloclibroker/unix_conn.h"
#include "tests/e2e/child_process.h"
#include "testsupport/outside_dir.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/wait.h"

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

// The fake velocli tells what reached it and writes the output file it was asked for. Run with
// GROUP_ID=swap it waits, between the two fifos of the workspace, for the command to point the
// names it was given elsewhere, then copies its input into the output folder.
constexpr const char* kFakeVelocli = R"sh(#!/bin/sh
if [ "$GROUP_ID" = swap ]; then
  echo > "@WS@/started"
  read -r _ < "@WS@/go"
  mkdir -p "$7" && cat "$3" > "$7/page1.png"
  exit
fi
case "$PWD" in */quillo-velo-broker-*/run-*) echo "in its stage" ;; esac
printf 'args=%s\n' "$*"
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
    EXPECT_OK(base::fs::WriteFile(velocli, base::ReplaceAll(kFakeVelocli, "@WS@", ws_), 0755));
    return R"(,"velo_cli_path":")" + velocli + "\"";
  }
  void SetUp() override {
    RunnerHostTest::SetUp();
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  }
  // sessionAt starts a session working in folder (made).
  std::string sessionAt(ChildProcess& child, int id, const std::string& folder) {
    EXPECT_OK(base::fs::MkdirAll(folder));
    json s = Call(child, id, "session/start", R"({"workspace_dir":")" + folder + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
    return s.contains("result") ? s["result"]["session_id"].get<std::string>() : "";
  }
  // sandboxed runs a command in the session's sandbox to its end (awaited when it went to the
  // background) and returns its output.
  std::string sandboxed(ChildProcess& child, int id, const std::string& sid, const std::string& command) {
    json run = host(child, id, sid, "bash_exec_sandbox", {{"command", command}});
    EXPECT_EQ(run.value("err", "?"), "") << run;
    if (!run.contains("background_pid")) return run.value("output", "");
    json done = host(child, id + 500, sid, "await_process", {{"task_id", run["background_pid"]}, {"timeout", 60}});
    EXPECT_EQ(done.value("status", ""), "completed") << done;
    return done.value("output", "");
  }
  // swapDuringTheRun runs an export whose velocli waits while the command runs `swap`, and returns
  // what the proxy printed and its status.
  std::string swapDuringTheRun(ChildProcess& child, int id, const std::string& sid, const std::string& swap) {
    for (const char* fifo : {"started", "go"}) {
      (void)base::fs::Remove(ws_ + "/" + fifo);
      EXPECT_EQ(::mkfifo((ws_ + "/" + fifo).c_str(), 0600), 0);
    }
    return sandboxed(child, id, sid,
                     "(GROUP_ID=swap \"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx --format png -o out "
                     "> res.txt 2>&1; echo \"rc=$?\" >> res.txt) & read -r _ < started; " +
                         swap + "; echo > go; wait; cat res.txt");
  }
  static std::string pipeOf(const std::string& output) {
    const size_t at = output.find("pipe=");
    return at == std::string::npos ? "" : output.substr(at + 5, output.find('\n', at) - at - 5);
  }
};

TEST_F(VelocliBrokerRunTest, ASandboxedCommandsVelocliRunsThroughTheBroker) {
  auto child = Start();
  ASSERT_TRUE(child->WaitForStderr("quillo: embedded velocli broker ready: proxy="));

  const std::string sid = session(*child, 2);
  const std::string out =
      sandboxed(*child, 3, sid,
                "echo \"pipe=$QUILLO_VELO_BROKER_PIPE\"; mkdir -p sub && cd sub && printf d > in.docx && "
                "\"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx --format png -o out.png 2>err.txt; "
                "echo \" rc=$?\"; cat err.txt");
  const std::string socket = pipeOf(out);
  EXPECT_TRUE(base::fs::Exists(socket)) << out;
  const std::string sub = ws_ + "/sub";
  EXPECT_EQ(out.substr(out.find('\n') + 1), "in its stage\nargs=doc export " + sub + "/in.docx --format png -o " +
                                                sub + "/out.png\nsession=" + sid + "\n rc=7\nfrom velocli")
      << out;
  EXPECT_EQ(base::fs::ReadFile(sub + "/out.png").value_or(""), "png");

  // Outside the workspace the broker refuses, with its usage text.
  const std::string text = sandboxed(*child, 4, sid, "cd / && \"$QUILLO_VELOCLI_PROXY_PATH\" --version; echo \" rc=$?\"");
  EXPECT_TRUE(text.starts_with("VELOCLI: " + std::string(quillo::internal::veloclibroker::usageText))) << text;
  EXPECT_TRUE(text.ends_with(" rc=125")) << text;

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  EXPECT_FALSE(base::fs::Exists(base::fs::Dir(socket))) << "the socket folder is gone at exit";
}

TEST_F(VelocliBrokerRunTest, AFolderSwappedForALinkDuringTheRunGetsNothingOutsideTheWorkspace) {
  testsupport::OutsideDir victim("velocli-victim");
  ASSERT_FALSE(victim.path().empty());
  ASSERT_OK(base::fs::WriteFile(ws_ + "/in.docx", "original"));
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/out"));
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string out = swapDuringTheRun(*child, 3, sid, "mv out was && ln -s '" + victim.path() + "' out");
  EXPECT_NE(out.find("VELOCLI: velocli output was not placed in the workspace: place " + ws_ + "/out: "),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("rc=125")) << out;
  auto left = base::fs::ReadDir(victim.path());
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty()) << "nothing appears outside the workspace";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(VelocliBrokerRunTest, AnInputSwappedForALinkDuringTheRunIsReadAsItWasChecked) {
  testsupport::OutsideDir outside("velocli-outside");
  ASSERT_FALSE(outside.path().empty());
  ASSERT_OK(base::fs::WriteFile(outside.path() + "/secret.docx", "secret"));
  auto child = Start();
  const std::string sid = session(*child, 2);
  // A file outside every root, then the configuration file (which holds the model keys).
  int id = 3;
  for (const std::string& target : {outside.path() + "/secret.docx", configPath_}) {
    ASSERT_OK(base::fs::WriteFile(ws_ + "/in.docx", "original"));
    (void)base::fs::RemoveAll(ws_ + "/out");
    const std::string out = swapDuringTheRun(*child, id++, sid, "mv in.docx was.docx && ln -s '" + target + "' in.docx");
    EXPECT_TRUE(out.ends_with("rc=0")) << out;
    EXPECT_EQ(base::fs::ReadFile(ws_ + "/out/page1.png").value_or(""), "original") << target;
    (void)base::fs::Remove(ws_ + "/in.docx");
    (void)base::fs::Remove(ws_ + "/was.docx");
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(VelocliBrokerRunTest, ASessionsSandboxIsServedItsOwnWorkspaceAlone) {
  auto child = Start();
  const std::string wsA = home_ + "/wsA", wsB = home_ + "/wsB", wsC = home_ + "/wsC";
  const std::string a = sessionAt(*child, 2, wsA), b = sessionAt(*child, 3, wsB), c = sessionAt(*child, 4, wsC);
  ASSERT_OK(base::fs::WriteFile(wsA + "/in.docx", "a"));
  ASSERT_OK(base::fs::WriteFile(wsC + "/in.docx", "c"));
  const std::string echoPipe = "echo \"pipe=$QUILLO_VELO_BROKER_PIPE\"";
  const std::string pipeA = pipeOf(sandboxed(*child, 5, a, echoPipe));
  const std::string pipeC = pipeOf(sandboxed(*child, 6, c, echoPipe));
  ASSERT_FALSE(pipeA.empty());
  ASSERT_FALSE(pipeC.empty());
  EXPECT_NE(pipeA, pipeC);

  json deleted = Call(*child, 7, "session/delete", R"({"session_id":")" + a + R"("})");
  EXPECT_TRUE(deleted.contains("result")) << deleted;
  EXPECT_FALSE(base::fs::Exists(base::fs::Dir(pipeA))) << "a deleted session's socket is gone";

  const std::string proxy = "\"$QUILLO_VELOCLI_PROXY_PATH\"";
  const std::string out = sandboxed(
      *child, 8, b,
      proxy + " --version; echo \" own=$?\"; " +  // its own workspace serves
          proxy + " doc export '" + wsA + "/in.docx' --format png -o out >/dev/null 2>&1; echo \" deleted=$?\"; " +
          proxy + " doc export '" + wsC + "/in.docx' --format png -o out >/dev/null 2>&1; echo \" other=$?\"; " +
          "(cd '" + wsC + "' && " + proxy + " --version >/dev/null 2>&1; echo \" other_cwd=$?\"); " +
          "QUILLO_VELO_BROKER_PIPE='" + pipeC + "' " + proxy + " --version 2>&1; echo \" other_socket=$?\"; " +
          "ls '" + base::fs::Dir(pipeC) + "' >/dev/null 2>&1; echo \" listed=$?\"");
  EXPECT_NE(out.find(" own=7"), std::string::npos) << out;
  EXPECT_NE(out.find(" deleted=125"), std::string::npos) << out;
  EXPECT_NE(out.find(" other=125"), std::string::npos) << out;
  EXPECT_NE(out.find(" other_cwd=125"), std::string::npos) << out;
  EXPECT_NE(out.find("VELOCLI: 服务连接失败。\n other_socket=125"), std::string::npos) << out;
  EXPECT_EQ(out.find(" listed=0"), std::string::npos) << "another session's socket folder is out of sight: " << out;
  EXPECT_FALSE(base::fs::Exists(wsB + "/out"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// vmKiB reads one "Vm..." line of the process's status, in KiB.
int64_t vmKiB(pid_t pid, const std::string& key) {
  auto status = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const size_t at = status->find(key + ":");
  if (at == std::string::npos) return -1;
  return std::stoll(status->substr(at + key.size() + 1));
}

TEST_F(VelocliBrokerRunTest, ConnectionsAnnouncingLargeRequestsCostTheServerNoMemory) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string pipe = pipeOf(sandboxed(*child, 3, sid, "echo \"pipe=$QUILLO_VELO_BROKER_PIPE\""));
  ASSERT_FALSE(pipe.empty());
  // The peak from here on is what the connections cost.
  ASSERT_OK(base::fs::WriteFile("/proc/" + std::to_string(child->Pid()) + "/clear_refs", "5"));
  const int64_t before = vmKiB(child->Pid(), "VmRSS");
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<quillo::internal::veloclibroker::UnixConn>> conns;
  for (int i = 0; i < 64; ++i) {
    auto c = quillo::internal::veloclibroker::DialUnix(base::Context::Background(), pipe, testsupport::kWaitBound);
    ASSERT_OK(c);
    ASSERT_OK(quillo::internal::veloclibroker::writeAll(**c, Frame("", 16 * 1024 * 1024) + "{"));
    conns.push_back(std::move(*c));
  }
  // Each is answered by its end, at once or after the read limit.
  for (auto& c : conns) {
    pollfd p{c->FD(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())), 1);
    char b;
    EXPECT_FALSE(c->Read(std::span<char>(&b, 1)).has_value());
  }
  const int64_t peak = vmKiB(child->Pid(), "VmHWM");
  EXPECT_LE(peak - before, 20 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
