// Whole-program tests of the server's proxy for sandboxes with a network namespace of their own:
// a confined command holds hundreds of tunnels open through it at once, and the server carries
// them all on its one process loop, without a thread for each.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/pattern.h"
#include "testsupport/process_gauge.h"

namespace tests::e2e {
namespace {

// holder is a TCP server on 127.0.0.1 that accepts connections and holds them open. Once it holds
// `want` of them it calls full(), then writes "x" to each and closes them all.
class holder {
 public:
  holder(int want, std::function<void()> full) : want_(want), full_(std::move(full)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) == 0 && ::listen(fd_, 512) == 0 &&
        ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~holder() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  int port() const { return port_; }
  int held() const { return held_.load(); }

 private:
  void run() {
    std::vector<int> conns;
    while (static_cast<int>(conns.size()) < want_) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) break;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.push_back(c);
      held_.store(static_cast<int>(conns.size()));
    }
    if (static_cast<int>(conns.size()) == want_) full_();
    for (int c : conns) {
      (void)!::write(c, "x", 1);
      ::close(c);
    }
  }

  int want_;
  std::function<void()> full_;
  int fd_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::atomic<int> held_{0};
  std::thread thread_;
};

class SandboxProxyE2ETest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override { return R"(,"linux_network_namespace":true)"; }
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    if (!support.NoNetwork.empty()) GTEST_SKIP() << support.NoNetwork;
    RunnerHostTest::SetUp();
  }
  // confined runs a command in the sandbox to its end (awaited when it went to the background)
  // and gives its output.
  std::string confined(ChildProcess& child, int& id, const std::string& sid, const std::string& command) {
    json out = host(child, id++, sid, "bash_exec_sandbox", {{"command", command}});
    EXPECT_EQ(out.value("err", "?"), "") << out;
    if (out.contains("background_pid")) {
      const json task = out["background_pid"];
      for (int round = 0; round < 5; ++round) {  // a minute each, the longest an await takes
        out = host(child, id++, sid, "await_process", {{"task_id", task}, {"timeout", 60}});
        if (out.value("status", "") != "timeout") break;
      }
      EXPECT_EQ(out.value("status", ""), "completed") << out;
    }
    return out.value("output", "");
  }
};

// The command opens its tunnels through the proxy the environment names, reads each one's answer,
// and then the byte the server at the far end writes once it holds them all.
constexpr const char* kTunnels = R"(import os, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
proxy = os.environ['HTTPS_PROXY'].rsplit(':', 1)[1]
socks = []
for i in range(n):
    s = socket.create_connection(('127.0.0.1', int(proxy)), timeout=240)
    s.sendall(b'CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n' % port)
    socks.append(s)
ok = 0
for s in socks:
    head = b''
    while not head.endswith(b'\r\n\r\n'):
        c = s.recv(1)
        if not c:
            break
        head += c
    ok += head.startswith(b'HTTP/1.1 200 ')
print('established', ok)
print('carried', sum(s.recv(1) == b'x' for s in socks))
)";

TEST_F(SandboxProxyE2ETest, ThreeHundredTunnelsAtOnceAreCarriedWithoutAThreadEach) {
  constexpr int kTunnelsAtOnce = 300;
  auto child = Start();
  int id = 2;
  const std::string sid = session(*child, id++);
  ASSERT_OK(base::fs::WriteFile(ws_ + "/tunnels.py", kTunnels));
  // One tunnel first: the proxy, the bridge and what a confined command uses are all started.
  {
    holder one(1, [] {});
    EXPECT_EQ(confined(*child, id, sid, "/usr/bin/python3 tunnels.py " + std::to_string(one.port()) + " 1"),
              "established 1\ncarried 1");
  }
  const int before = ::testsupport::Threads(child->Pid());
  ASSERT_GT(before, 0);
  std::atomic<int> during{-1};
  holder all(kTunnelsAtOnce, [&] { during.store(::testsupport::Threads(child->Pid())); });
  const std::string out = confined(*child, id, sid,
                                   "/usr/bin/python3 tunnels.py " + std::to_string(all.port()) + " " +
                                       std::to_string(kTunnelsAtOnce));
  EXPECT_EQ(out, "established 300\ncarried 300") << "the far end held " << all.held();
  // While all of them were open the server ran about the threads it ran for one: a few more
  // for the command's run at most, far from one for each tunnel.
  EXPECT_GT(during.load(), 0);
  EXPECT_LT(during.load(), before + 30) << "threads before: " << before;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The proxy's socket lies in the private temporary folder under its server's owner name; a server
// killed with it leaves it there, and the next start removes it.
TEST_F(SandboxProxyE2ETest, TheNextStartRemovesTheProxySocketOfAKilledServer) {
  const std::string priv = home_ + "/tmp/quillo";
  ASSERT_OK(base::fs::MkdirAll(home_ + "/tmp", 0700));
  env_["TMPDIR"] = home_ + "/tmp";
  auto sockets = [&] {
    std::vector<std::string> out;
    for (const auto& e : base::fs::ReadDir(priv).value_or(std::vector<base::fs::FileInfo>{}))
      if (e.name.starts_with("sandbox-proxy-") && S_ISSOCK(e.mode)) out.push_back(e.name);
    return out;
  };
  auto killed = Start();
  int id = 2;
  const std::string sid = session(*killed, id++);
  holder one(1, [] {});
  ASSERT_OK(base::fs::WriteFile(ws_ + "/tunnels.py", kTunnels));
  EXPECT_EQ(confined(*killed, id, sid, "/usr/bin/python3 tunnels.py " + std::to_string(one.port()) + " 1"),
            "established 1\ncarried 1");
  const std::vector<std::string> left = sockets();
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_TRUE(testsupport::Matches(left[0], "sandbox-proxy-[0-9a-f]{32}-[0-9]+\\.sock")) << left[0];
  killed->Signal(SIGKILL);
  (void)killed->Wait();
  EXPECT_EQ(sockets(), left) << "a killed server's socket stays until the next start";

  auto next = Start();  // its start sweeps before it answers the handshake
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(sockets(), std::vector<std::string>{});
  next->CloseStdin();
  EXPECT_EQ(next->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
