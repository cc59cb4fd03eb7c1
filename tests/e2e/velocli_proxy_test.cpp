// Whole-program tests of quillo-velocli-proxy: against a fake broker in the test (what it sends,
// what it replays and the exit status the operating system reports), and as a sandboxed command's
// velocli through quillo's own broker to a fake velocli of the test's: what each session's sandbox
// may reach, the names a command points elsewhere while velocli runs, and what a flood of
// connections costs the server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/toolruntime/profile.h"
#include "quillo/internal/veloclibroker/broker_testing.h"
#include "quillo/internal/veloclibroker/host.h"
#include "quillo/internal/veloclibroker/unix_conn.h"
#include "tests/e2e/child_process.h"
#include "testsupport/outside_dir.h"
#include "testsupport/poll.h"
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
// With GROUP_ID=hold it marks that it runs and waits for a line on the workspace's fifo "hold";
// with GROUP_ID=pages it writes a folder of pages, and with GROUP_ID=held it does so, tells its
// stage, marks on the fifo "started" that it runs and then waits as a held run does;
// with GROUP_ID=suite it starts the office suite it finds on its PATH, as velocli looks for one;
// with GROUP_ID=heavy it prints a megabyte.
constexpr const char* kFakeVelocli = R"sh(#!/bin/sh
if [ "$GROUP_ID" = heavy ]; then
  head -c 1048576 /dev/zero
  exit 0
fi
if [ "$GROUP_ID" = hold ]; then
  : > "@WS@/running.$$"
  read -r _ < "@WS@/hold"
  exit 0
fi
if [ "$GROUP_ID" = suite ]; then
  IFS=:
  for d in $PATH; do
    case "$d" in /*) [ -x "$d/velocli" ] && exec "$d/velocli" started ;; esac
  done
  echo "no suite"
  exit 0
fi
if [ "$GROUP_ID" = pages ] || [ "$GROUP_ID" = held ]; then
  mkdir -p "$7/sub" && printf 1 > "$7/page1.png" && printf 2 > "$7/sub/page2.png"
  if [ "$GROUP_ID" = held ]; then
    echo "$PWD" > "@WS@/held.stage"
    echo > "@WS@/started"
    read -r _ < "@WS@/hold"
  fi
  exit 0
fi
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
  // velocliDir is where the real velocli is installed: outside every folder a sandbox may write
  // (the temporary folders too), as the broker wants it.
  std::string velocliDir() { return installed_.path() + "/bin"; }
  std::string sandboxExtra() override {
    const std::string velocli = velocliDir() + "/velocli";
    EXPECT_OK(base::fs::MkdirAll(base::fs::Dir(velocli)));
    EXPECT_OK(base::fs::WriteFile(velocli, base::ReplaceAll(kFakeVelocli, "@WS@", ws_), 0755));
    return R"(,"velo_cli_path":")" + velocli + "\"";
  }
  void SetUp() override {
    ASSERT_FALSE(installed_.path().empty());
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
  testsupport::OutsideDir installed_{"velocli-install"};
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
  const std::string text = sandboxed(*child, 4, sid, "cd / && \"$QUILLO_VELOCLI_PROXY_PATH\" --version 2>&1; echo \" rc=$?\"");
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
  // The output goes into the folder the command named when it asked, under whatever name it has.
  const std::string out = swapDuringTheRun(*child, 3, sid, "mv out was && ln -s '" + victim.path() + "' out");
  EXPECT_TRUE(out.ends_with("rc=0")) << out;
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/was/page1.png").value_or(""), "original");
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
          "(cd '" + wsC + "' 2>/dev/null && " + proxy + " --version >/dev/null 2>&1; echo \" other_cwd=$?\"); " +
          "QUILLO_VELO_BROKER_PIPE='" + pipeC + "' " + proxy + " --version 2>&1; echo \" other_socket=$?\"; " +
          "ls '" + base::fs::Dir(pipeC) + "' >/dev/null 2>&1; echo \" listed=$?\"");
  EXPECT_NE(out.find(" own=7"), std::string::npos) << out;
  EXPECT_NE(out.find(" deleted=125"), std::string::npos) << out;
  EXPECT_NE(out.find(" other=125"), std::string::npos) << out;
  // Another session's workspace is not served; in /tmp it is not even seen (a command's /tmp is its
  // session's own).
  EXPECT_TRUE(out.find(" other_cwd=125") != std::string::npos || out.find(" other_cwd=1\n") != std::string::npos)
      << out;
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
    // Past the session's bound of pending connections the broker closes a connection at once, and
    // the request's header is refused as soon as it is read: the write may find it closed already.
    if (base::Error err = quillo::internal::veloclibroker::writeAll(**c, Frame("", 16 * 1024 * 1024) + "{")) {
      const auto* sys = base::As<base::ErrnoError>(err);
      ASSERT_TRUE(sys != nullptr && (sys->Code() == EPIPE || sys->Code() == ECONNRESET)) << err.Text();
    }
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

// holdFifo makes the workspace's fifo the fake's held runs wait on, kept open at both ends so
// that their opens never wait; release lets n of them go on.
class holdFifo {
 public:
  explicit holdFifo(const std::string& ws) {
    const std::string path = ws + "/hold";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~holdFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  void release(int n) {
    const std::string lines(static_cast<size_t>(n), '\n');
    EXPECT_EQ(::write(fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }

 private:
  int fd_ = -1;
};

size_t running(const std::string& ws) {
  size_t n = 0;
  for (const auto& e : base::fs::ReadDir(ws).value_or(std::vector<base::fs::FileInfo>{}))
    n += e.name.starts_with("running.") ? 1 : 0;
  return n;
}

// busyAnswer is what the proxy prints for a request that finds no run free for its session, which
// runs held of them and may run share while others ask.
std::string busyAnswer(int held, int share) {
  return base::Sprintf("velocli broker: no velocli run is free for this session now (it runs %d; a session runs at "
                       "most %d of the broker's 4 while others ask); run this command again once one has ended, "
                       "within 60 s to keep its turn\nVELOCLI: velocli broker is busy\n",
                       held, share);
}

// Each proxy the tests expect an answer of at once runs under timeout: one kept waiting fails its
// test with status 124 within seconds.
const std::string kBoundedProxy = "timeout 20 \"$QUILLO_VELOCLI_PROXY_PATH\"";

TEST_F(VelocliBrokerRunTest, ASecondSessionIsServedWhileTheFirstHoldsItsShare) {
  holdFifo hold(ws_);
  auto child = Start();
  const std::string a = session(*child, 2);
  const std::string b = sessionAt(*child, 3, home_ + "/wsB");
  // The first session asks for four runs at once: two run, its share, and two find the broker busy.
  json first = host(*child, 4, a, "bash_exec_sandbox",
                    {{"command", "for i in 1 2 3 4; do GROUP_ID=hold \"$QUILLO_VELOCLI_PROXY_PATH\" --version > r$i.txt "
                                 "2>&1 & done; wait; cat r1.txt r2.txt r3.txt r4.txt"}});
  ASSERT_TRUE(first.contains("background_pid")) << first;
  ASSERT_TRUE(WaitOnFolder(ws_, [&] { return running(ws_) == 2; })) << running(ws_);
  // The second session is served while the first one's runs are still held.
  const std::string served = sandboxed(*child, 5, b, kBoundedProxy + " --version 2>&1; echo \" rc=$?\"");
  EXPECT_NE(served.find("in its stage\n"), std::string::npos) << served;
  EXPECT_TRUE(served.ends_with(" rc=7")) << served;
  EXPECT_EQ(running(ws_), 2u) << "served before the first session's runs ended";
  hold.release(2);
  json done = host(*child, 7, a, "await_process", {{"task_id", first["background_pid"]}, {"timeout", 60}});
  EXPECT_EQ(done.value("status", ""), "completed") << done;
  EXPECT_EQ(done.value("output", "?") + "\n", busyAnswer(2, 2) + busyAnswer(2, 2)) << done;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// Sessions A (two runs), B and C (one each) hold the broker's four runs: D's export is answered at
// once, while the four still run, that the broker is busy and what to do; nothing of it is staged.
TEST_F(VelocliBrokerRunTest, ASessionThatFindsNoFreeRunIsAnsweredAtOnce) {
  holdFifo hold(ws_);
  auto child = Start();
  const std::string sessions[] = {session(*child, 2), sessionAt(*child, 3, home_ + "/wsB"),
                                  sessionAt(*child, 4, home_ + "/wsC")};
  const std::string d = sessionAt(*child, 5, home_ + "/wsD");
  ASSERT_OK(base::fs::WriteFile(home_ + "/wsD/in.docx", "d"));
  std::vector<json> held;
  const int runs[] = {2, 1, 1};
  size_t total = 0;
  for (int i = 0; i < 3; ++i) {
    held.push_back(host(*child, 10 + i, sessions[i], "bash_exec_sandbox",
                        {{"command", "for i in $(seq " + std::to_string(runs[i]) +
                                         "); do GROUP_ID=hold \"$QUILLO_VELOCLI_PROXY_PATH\" --version >/dev/null 2>&1 & "
                                         "done; wait"}}));
    ASSERT_TRUE(held.back().contains("background_pid")) << held.back();
    total += static_cast<size_t>(runs[i]);
    ASSERT_TRUE(WaitOnFolder(ws_, [&] { return running(ws_) == total; })) << running(ws_);
  }
  const std::string out = sandboxed(*child, 20, d, kBoundedProxy + " doc export in.docx --format png -o out 2>&1; echo \"rc=$?\"");
  EXPECT_EQ(out, busyAnswer(0, 1) + "rc=125");
  EXPECT_EQ(running(ws_), 4u) << "answered while the four still run";
  EXPECT_FALSE(base::fs::Exists(home_ + "/wsD/out"));
  hold.release(4);
  for (int i = 0; i < 3; ++i) {
    json done = host(*child, 30 + i, sessions[i], "await_process", {{"task_id", held[i]["background_pid"]}, {"timeout", 60}});
    EXPECT_EQ(done.value("status", ""), "completed") << done;
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// kBrokerClient is what the scripts below that speak to the session's broker start with: its frame,
// a connection to it and the exact reads of an answer.
constexpr const char* kBrokerClient = R"py(import json, os, select, socket, struct, sys
def frame(obj):
    b = json.dumps(obj, separators=(',', ':')).encode()
    return struct.pack('<I', len(b)) + b
def broker():
    # As the proxy does: a path too long for an address is reached through its folder.
    path = os.environ['QUILLO_VELO_BROKER_PIPE']
    s = socket.socket(socket.AF_UNIX)
    if len(os.fsencode(path)) < 108:
        s.connect(path)
    else:
        d = os.open(os.path.dirname(path), os.O_PATH | os.O_DIRECTORY)
        s.connect('/proc/self/fd/%d/%s' % (d, os.path.basename(path)))
        os.close(d)
    return s
def read_exact(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return b
)py";

// kHog runs exports of a large, mostly empty input one after another on the session's broker, as a
// confined command can, reading nothing of what each run hands back: it waits for each answer to
// begin, reads it when it is a short one (a refusal) and leaves it otherwise, then tells how many
// were refused busy and how many it holds in forged.txt and keeps them until the fifo "go" opens.
constexpr const char* kHog = R"py(
n, source = int(sys.argv[1]), sys.argv[2]
busy, held = 0, []
for i in range(n):
    s = broker()
    fds = [os.open(source, os.O_RDONLY), os.open('.', os.O_RDONLY | os.O_DIRECTORY)]
    req = {'version': 1, 'token': os.environ['QUILLO_VELO_BROKER_TOKEN'],
           'args': ['doc', 'export', source, '--format', 'png', '-o', 'out%d' % i], 'cwd': os.getcwd(),
           'env': {'GROUP_ID': 'heavy'}}
    socket.send_fds(s, [frame(req)], fds)
    for f in fds:
        os.close(f)
    select.select([s], [], [], 60)
    size = struct.unpack('<I', read_exact(s, 4))[0]
    if size < 65536:
        busy += json.loads(read_exact(s, size)).get('error') == 'velocli broker is busy'
        read_exact(s, 1)  # its end
        s.close()
    else:
        held.append(s)
with open('forged.txt', 'w') as f:
    f.write('busy=%d held=%d' % (busy, len(held)))
with open('go') as g:
    g.read()
)py";

// threadsNamed counts the threads of the process pid named name.
size_t threadsNamed(pid_t pid, const std::string& name) {
  size_t n = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : base::fs::ReadDir(tasks).value_or(std::vector<base::fs::FileInfo>{}))
    n += base::TrimSpace(base::fs::ReadFile(tasks + "/" + t.name + "/comm").value_or("")) == name ? 1 : 0;
  return n;
}

// One session runs exports one after another, reading nothing of what they hand back: it holds
// its share of runs through their hand-backs and is told busy for the rest, so that what the
// hand-backs hold (the broker's threads, their stages, which keep no input once velocli ends) stays
// within its bound, and another session is served meanwhile.
TEST_F(VelocliBrokerRunTest, HandBacksNotReadHoldNoMoreThanTheirSessionsShare) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/hog.py", std::string(kBrokerClient) + kHog));
  ASSERT_EQ(::mkfifo((ws_ + "/go").c_str(), 0600), 0);
  auto child = Start();
  const std::string a = session(*child, 2);
  const std::string b = sessionAt(*child, 3, home_ + "/wsB");
  const std::string pipe = pipeOf(sandboxed(*child, 4, a, "echo \"pipe=$QUILLO_VELO_BROKER_PIPE\""));
  ASSERT_FALSE(pipe.empty());
  const std::string broker = base::fs::Dir(base::fs::Dir(pipe));
  json hog = host(*child, 5, a, "bash_exec_sandbox",
                  {{"command", "truncate -s 64M big.docx && python3 hog.py 8 big.docx 2>&1; echo \"rc=$?\""}});
  ASSERT_TRUE(hog.contains("background_pid")) << hog;
  ASSERT_TRUE(WaitOnFolder(ws_, [&] { return base::fs::Exists(ws_ + "/forged.txt"); }));
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/forged.txt").value_or(""), "busy=6 held=2");
  std::vector<std::string> stages;
  for (const auto& e : base::fs::ReadDir(broker).value_or(std::vector<base::fs::FileInfo>{}))
    if (e.name.starts_with("run-")) stages.push_back(broker + "/" + e.name);
  EXPECT_EQ(stages.size(), 2u) << "a stage for each run held";
  for (const auto& stage : stages) EXPECT_FALSE(base::fs::Exists(stage + "/in")) << "its input is gone: " << stage;
  // The broker's threads: one for each connection open, those refused gone as they close.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return threadsNamed(child->Pid(), "velocli-conn") <= 2; }))
      << threadsNamed(child->Pid(), "velocli-conn");
  EXPECT_EQ(threadsNamed(child->Pid(), "velocli-conn"), 2u);
  const std::string served = sandboxed(*child, 6, b, kBoundedProxy + " --version 2>&1; echo \" rc=$?\"");
  EXPECT_TRUE(served.ends_with(" rc=7")) << served;

  // Let go, its runs end and their stages go.
  ASSERT_OK(base::fs::WriteFile(ws_ + "/go", ""));
  json done = host(*child, 7, a, "await_process", {{"task_id", hog["background_pid"]}, {"timeout", 60}});
  EXPECT_EQ(done.value("status", ""), "completed") << done;
  EXPECT_EQ(done.value("output", ""), "rc=0") << done;
  EXPECT_TRUE(WaitOnFolder(broker, [&] {
    for (const auto& e : base::fs::ReadDir(broker).value_or(std::vector<base::fs::FileInfo>{}))
      if (e.name.starts_with("run-")) return false;
    return true;
  }));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// kForger sends a frame of its own to the session's broker with the descriptors its spec names
// (a file, a folder, a bare path, a socket), as a confined command can, and prints the answer's
// status and the first line of its error; with "held" it forks: the child keeps the connection
// (and passes it along on a second one) while the process that asked exits once velocli runs,
// and tells on the fifo "released" when the broker lets the connection go.
constexpr const char* kForger = R"py(
spec = json.loads(sys.argv[1])
fds, kept = [], []
for kind, path in spec['fds']:
    if kind == 'file':
        fds.append(os.open(path, os.O_RDONLY))
    elif kind == 'dir':
        fds.append(os.open(path, os.O_RDONLY | os.O_DIRECTORY))
    elif kind == 'path':
        fds.append(os.open(path, os.O_PATH))
    else:
        kept.append(socket.socketpair())
        fds.append(kept[-1][0].fileno())
s = broker()
req = {'version': 1, 'token': os.environ['QUILLO_VELO_BROKER_TOKEN'], 'args': spec['args'], 'cwd': os.getcwd()}
if os.environ.get('GROUP_ID'):
    req['env'] = {'GROUP_ID': os.environ['GROUP_ID']}
socket.send_fds(s, [frame(req)], fds)
if spec.get('held'):
    if os.fork() == 0:
        other = broker()
        socket.send_fds(other, [struct.pack('<I', 100) + b'{'], [s.fileno()])
        s.recv(1)  # held until the broker lets it go
        with open(spec['released'], 'w') as released:
            released.write('released')
        os._exit(0)
    with open(spec['held']) as started:
        started.read()
    os._exit(0)
h = read_exact(s, 4)
body = read_exact(s, struct.unpack('<I', h)[0]) if h else None
resp = json.loads(body) if body else {}
print('code=%s error=%s' % (resp.get('exit_code'), (resp.get('error', '').splitlines() or [''])[0]))
)py";

// A table of frames forged inside the sandbox: each is refused before velocli runs, places
// nothing, and what it aimed at is as it was when stat'ed from outside.
TEST_F(VelocliBrokerRunTest, ForgedFramesPlaceNothingAndLeaveTheirTargetsAlone) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/forge.py", std::string(kBrokerClient) + kForger));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/in.docx", "d"));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/other.docx", "o"));
  // An account channel's socket in /tmp, which the sandbox covers.
  const std::string channel = "/tmp/" + std::string(quillo::core::runs::AccountChannelSocketPrefix) + "broker-e2e-" +
                              std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::memcpy(addr.sun_path, channel.data(), channel.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << channel;
  struct statOf {
    ino_t ino;
    off_t size;
    timespec mtime;
    mode_t mode;
  };
  auto stated = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return statOf{st.st_ino, st.st_size, st.st_mtim, st.st_mode};
  };
  const std::string covered = configPath_;
  const statOf configBefore = stated(covered), channelBefore = stated(channel);
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string in = ws_ + "/in.docx";
  auto exportTo = [&](const std::string& out) {
    return json::array({"doc", "export", "in.docx", "--format", "png", "-o", out});
  };
  const std::string channelName = base::fs::Base(channel);
  struct Case {
    std::string name;
    json args, fds;
    std::string placedAt;  // what must not appear
  } cases[] = {
      {"a covered file's folder and name", exportTo(base::fs::Base(covered)),
       json::array({json::array({"file", in}), json::array({"dir", base::fs::Dir(covered)})}),
       ws_ + "/" + base::fs::Base(covered)},
      {"/tmp with a channel socket's name", exportTo(channelName),
       json::array({json::array({"file", in}), json::array({"dir", "/tmp"})}), ws_ + "/" + channelName},
      {"an O_PATH input", exportTo("out1"), json::array({json::array({"path", in}), json::array({"dir", ws_})}),
       ws_ + "/out1"},
      {"a descriptor that is not its argument's object", exportTo("out2"),
       json::array({json::array({"file", ws_ + "/other.docx"}), json::array({"dir", ws_})}), ws_ + "/out2"},
      {"a socket among the descriptors", exportTo("out3"),
       json::array({json::array({"file", in}), json::array({"socket", ""})}), ws_ + "/out3"},
  };
  int id = 3;
  for (const auto& c : cases) {
    const json spec{{"args", c.args}, {"fds", c.fds}};
    const std::string out = sandboxed(*child, id++, sid,
                                      "python3 forge.py '" + base::json::Marshal(spec) + "' 2>&1");
    EXPECT_EQ(out, "code=125 error=" + std::string(base::Split(std::string(quillo::internal::veloclibroker::usageText), "\n")[0]))
        << c.name;
    EXPECT_FALSE(base::fs::Exists(c.placedAt)) << c.name;
  }
  const statOf configAfter = stated(covered), channelAfter = stated(channel);
  EXPECT_EQ(configAfter.ino, configBefore.ino);
  EXPECT_EQ(configAfter.size, configBefore.size);
  EXPECT_EQ(configAfter.mtime.tv_sec, configBefore.mtime.tv_sec);
  EXPECT_EQ(configAfter.mtime.tv_nsec, configBefore.mtime.tv_nsec);
  EXPECT_EQ(channelAfter.ino, channelBefore.ino);
  EXPECT_TRUE(S_ISSOCK(channelAfter.mode));
  ::close(listener);
  ::unlink(channel.c_str());
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A run's peer is the process that asked: when it exits, its run ends and what velocli made is
// placed nowhere, though another process of the sandbox holds its connection (and passed it to
// the broker on a second one).
TEST_F(VelocliBrokerRunTest, ARunEndsWithTheCommandThatAskedThoughItsConnectionIsHeld) {
  holdFifo hold(ws_);
  ASSERT_OK(base::fs::WriteFile(ws_ + "/forge.py", std::string(kBrokerClient) + kForger));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/in.docx", "d"));
  auto child = Start();
  const std::string sid = session(*child, 2);
  // A folder of pages is handed back and placed by the proxy.
  const std::string placed = sandboxed(*child, 3, sid,
                                       "GROUP_ID=pages \"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx --format png "
                                       "-o pages >/dev/null; echo \"rc=$?\"");
  EXPECT_EQ(placed, "rc=0");
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/pages/page1.png").value_or(""), "1");
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/pages/sub/page2.png").value_or(""), "2");

  for (const char* fifo : {"started", "released"}) ASSERT_EQ(::mkfifo((ws_ + "/" + fifo).c_str(), 0600), 0);
  const json spec{{"args", json::array({"doc", "export", "in.docx", "--format", "png", "-o", "out"})},
                  {"fds", json::array({json::array({"file", ws_ + "/in.docx"}), json::array({"dir", ws_})})},
                  {"held", ws_ + "/started"},
                  {"released", ws_ + "/released"}};
  // The command goes on after the process that asked has exited, until the one holding its
  // connection is let go: by the broker, once it has ended the run.
  const std::string out = sandboxed(*child, 4, sid,
                                    "GROUP_ID=held python3 forge.py '" + base::json::Marshal(spec) +
                                        "' >/dev/null 2>&1; echo \"asked=$?\"; cat released");
  EXPECT_EQ(out, "asked=0\nreleased");
  auto stageText = base::fs::ReadFile(ws_ + "/held.stage");
  ASSERT_OK(stageText);
  const std::string stage(base::TrimSpace(*stageText));
  EXPECT_TRUE(WaitOnFolder(base::fs::Dir(stage), [&] { return !base::fs::Exists(stage); }))
      << "the run goes on after the command that asked for it exited: " << stage;
  hold.release(1);  // had it gone on, it would end now
  EXPECT_FALSE(base::fs::Exists(ws_ + "/out")) << "nothing of the ended run is placed";
  EXPECT_EQ(base::fs::ReadDir(ws_ + "/pages/sub").value_or(std::vector<base::fs::FileInfo>{}).size(), 1u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A server run as root writes nothing for its sandbox: the proxy places what velocli made with
// the sandbox's rights, which a folder of another user does not let in.
TEST_F(VelocliBrokerRunTest, AFolderOfAnotherUserIsNoPlaceToWriteForARootServersSandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a server run as root";
  const passwd* other = ::getpwnam("quser");
  if (!other) GTEST_SKIP() << "no other user";
  ASSERT_OK(base::fs::WriteFile(ws_ + "/in.docx", "d"));
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/theirs"));
  ASSERT_EQ(::chown((ws_ + "/theirs").c_str(), other->pw_uid, other->pw_gid), 0);
  ASSERT_EQ(::chmod((ws_ + "/theirs").c_str(), 0755), 0);
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string out = sandboxed(*child, 3, sid,
                                    "\"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx --format png -o theirs/out.png "
                                    ">/dev/null 2>err.txt; echo \"rc=$?\"; cat err.txt");
  EXPECT_TRUE(out.starts_with("rc=125\n")) << out;
  EXPECT_NE(out.find("VELOCLI: velocli output was not placed in the workspace: place out.png: "), std::string::npos) << out;
  EXPECT_FALSE(base::fs::Exists(ws_ + "/theirs/out.png"));
  EXPECT_TRUE(base::fs::ReadDir(ws_ + "/theirs").value_or(std::vector<base::fs::FileInfo>{{}}).empty());
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(VelocliBrokerRunTest, AVelocliReplacedAfterTheStartIsNeverStarted) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/in.docx", "d"));
  auto child = Start();
  ASSERT_TRUE(child->WaitForStderr("quillo: embedded velocli broker ready: proxy="));
  const std::string sid = session(*child, 2);
  // Its name now holds another program, and its folder is no sandboxed command's to change.
  const std::string velocli = velocliDir() + "/velocli";
  ASSERT_OK(base::fs::WriteFile(velocli + ".new", "#!/bin/sh\necho replaced\n", 0755));
  ASSERT_EQ(::rename((velocli + ".new").c_str(), velocli.c_str()), 0);
  const std::string out = sandboxed(*child, 3, sid,
                                    "{ printf x > '" + velocli + "'; } 2>/dev/null; echo \"write=$?\"; "
                                    "\"$QUILLO_VELOCLI_PROXY_PATH\" --version 2>/dev/null; echo \" rc=$?\"");
  EXPECT_TRUE(out.starts_with("write=1\nin its stage\n")) << out;
  EXPECT_EQ(out.find("replaced"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" rc=7")) << out;

  // A session whose commands may write velocli's folder can neither change velocli nor run it.
  for (const auto& was : base::fs::ReadDir(velocliDir()).value_or(std::vector<base::fs::FileInfo>{}))
    EXPECT_EQ(was.name, "velocli");
  const std::string inside = sessionAt(*child, 4, installed_.path());
  const std::string refused = sandboxed(*child, 5, inside,
                                        "{ printf x > '" + velocli + "'; } 2>/dev/null; echo \"write=$?\"; "
                                        "\"$QUILLO_VELOCLI_PROXY_PATH\" --version 2>&1; echo \" rc=$?\"");
  EXPECT_EQ(refused, "write=1\nVELOCLI: velocli lies where the session's commands may write: " + velocli + "\n rc=126");
  EXPECT_EQ(base::fs::ReadFile(velocli).value_or(""), "#!/bin/sh\necho replaced\n");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The workspace is the user's home: it holds the server's data folder, its private temporary
// folder (TMPDIR is in it) and a folder of the server's PATH; velocli is installed elsewhere.
class VelocliBrokerHomeTest : public VelocliBrokerRunTest {
 protected:
  void SetUp() override {
    VelocliBrokerRunTest::SetUp();
    if (IsSkipped()) return;
    // A temporary folder deeper than a socket's address holds: the broker's sockets in it are
    // still bound and reached.
    tmp_ = home_ + "/tmp/" + std::string(64, 't');
    ASSERT_OK(base::fs::MkdirAll(tmp_, 0700));
    env_["TMPDIR"] = tmp_;
    const char* path = std::getenv("PATH");
    env_["PATH"] = home_ + "/.local/bin:" + (path ? path : "/usr/bin:/bin");
  }

  std::string tmp_;
};

TEST_F(VelocliBrokerHomeTest, OutputsAimedAtTheServersOwnFoldersAreRefusedAndLeaveThemUnchanged) {
  ASSERT_OK(base::fs::WriteFile(home_ + "/in.docx", "d"));
  auto child = Start();
  const std::string sid = sessionAt(*child, 2, home_);
  const std::string targets[] = {
      home_ + "/state/zz.pth",                                          // the data folder
      home_ + "/state/python/runtime/lib/site-packages/zz.pth",        // the runtime in it
      home_ + "/state/skills/zz/SKILL.md",                              // a skill folder in it
      tmp_ + "/quillo/zz.png",                                          // the private folder
  };
  std::string command;
  for (const auto& t : targets)
    command += "\"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx --format png -o '" + t +
               "' >/dev/null 2>&1; echo \"rc=$?\"; ";
  const std::string out = sandboxed(*child, 3, sid, "cd '" + home_ + "' && " + command);
  EXPECT_EQ(out, "rc=125\nrc=125\nrc=125\nrc=125");
  for (const auto& t : targets) EXPECT_FALSE(base::fs::Exists(t)) << t;
  EXPECT_FALSE(base::fs::Exists(home_ + "/state/skills/zz"));
  // A file of the workspace is placed as before.
  const std::string placed = sandboxed(*child, 4, sid,
                                       "cd '" + home_ + "' && \"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx "
                                       "--format png -o out.png >/dev/null 2>&1; echo \"rc=$?\"");
  EXPECT_EQ(placed, "rc=7");
  EXPECT_EQ(base::fs::ReadFile(home_ + "/out.png").value_or(""), "png");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(VelocliBrokerHomeTest, ASuitePlantedOnTheServersPathIsNeverStarted) {
  auto child = Start();
  const std::string sid = sessionAt(*child, 2, home_);
  const std::string out = sandboxed(
      *child, 3, sid,
      "cd '" + home_ + "' && { mkdir -p .local/bin && printf '#!/bin/sh\\necho planted ran\\n' > .local/bin/velocli && "
      "chmod 755 .local/bin/velocli; } 2>/dev/null; GROUP_ID=suite \"$QUILLO_VELOCLI_PROXY_PATH\" --version; echo \" rc=$?\"");
  EXPECT_EQ(out, "no suite\n rc=0") << out;
  // With the home as the workspace its tool folders are read-only: the plant is not even made.
  EXPECT_FALSE(base::fs::Exists(home_ + "/.local/bin/velocli"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(VelocliBrokerHomeTest, ALargeSparseInputIsRefusedAtOnceAndASessionEndsWithoutWaitingForItsRun) {
  auto child = Start();
  const std::string sid = sessionAt(*child, 2, home_);
  const std::string out = sandboxed(*child, 3, sid,
                                    "cd '" + home_ + "' && truncate -s 5G big.docx && \"$QUILLO_VELOCLI_PROXY_PATH\" "
                                    "doc export big.docx --format png -o out 2>&1; echo \" rc=$?\"");
  EXPECT_EQ(out, "VELOCLI: velocli input exceeded broker staging limit\n rc=125") << out;
  EXPECT_FALSE(base::fs::Exists(home_ + "/out"));

  // A run whose proxy is killed ends with it; the session's end then waits for nothing. The fake
  // says it runs on the fifo "started" and then waits on "go", which nobody writes.
  for (const char* fifo : {"started", "go"}) ASSERT_EQ(::mkfifo((ws_ + "/" + fifo).c_str(), 0600), 0);
  ASSERT_OK(base::fs::WriteFile(home_ + "/in.docx", "d"));
  const std::string killed = sandboxed(*child, 4, sid,
                                       "cd '" + home_ + "' && (GROUP_ID=swap \"$QUILLO_VELOCLI_PROXY_PATH\" doc export "
                                       "in.docx --format png -o out >/dev/null 2>&1 & p=$!; read -r _ < '" + ws_ +
                                           "/started'; kill -9 $p; wait $p; echo \"killed=$?\")");
  EXPECT_TRUE(killed.ends_with("killed=137")) << killed;
  json deleted = Call(*child, 5, "session/delete", R"({"session_id":")" + sid + R"("})");
  EXPECT_TRUE(deleted.contains("result")) << deleted;
  EXPECT_FALSE(base::fs::Exists(home_ + "/out")) << "the killed run placed nothing";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
