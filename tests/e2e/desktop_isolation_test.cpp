// Whole-program tests of what a confined command and a sandboxed cell cannot reach of the user's
// desktop session: a listener on an abstract socket (where a display or a session bus listens) and
// one in the user's runtime folder, both started here outside the sandbox, receive nothing; the
// environment carries none of the server's credentials nor the session's bus, display and agent
// variables; a server on 127.0.0.1 the open network permits is still reached. Each test runs in
// both forms the Linux sandbox has: Landlock's scopes in the host's network namespace, and a
// namespace of the command's own with the network through the server's proxy (forced by the
// setting, as on a kernel without the scopes). Path sockets are reached only in the folders a
// confined command may write, where the kernel can keep them so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "adk/sandbox/landlock/landlock.h"
#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/python_venv.h"
#include "testsupport/outside_dir.h"
#include "tests/e2e/runner_host_test_support.h"

namespace tests::e2e {
namespace {

// listener is a UNIX socket listening outside the sandbox; abstract names start with '@'.
class listener {
 public:
  explicit listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // A path longer than an address holds is bound through its folder's descriptor.
    std::string at = name;
    int folder = -1;
    if (!name.starts_with('@') && name.size() >= sizeof addr.sun_path) {
      folder = ::open(base::fs::Dir(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      at = "/proc/self/fd/" + std::to_string(folder) + "/" + base::fs::Base(name);
    }
    if (at.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, at.data(), at.size());
    if (name.starts_with('@')) addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at.size());
    ok_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) == 0 && ::listen(fd_, 8) == 0;
    if (folder >= 0) ::close(folder);
  }
  ~listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // received: some connection came (it is queued, the listener never blocks).
  bool received() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

enum class form { scopes, ownNamespace };

// The names a confined process must not get; each is set in the server's environment.
const std::vector<std::pair<std::string, std::string>> kServerSecrets = {
    {"OPENAI_API_KEY", "sk-test-openai"},
    {"Service_Secret", "s-test"},
    {"DEPLOY_TOKEN", "t-test"},
    {"DB_PASSWORD", "p-test"},
    {"CLOUD_CREDENTIALS", "c-test"},
    {"DISPLAY", ":96"},
    {"WAYLAND_DISPLAY", "wayland-96"},
    {"XAUTHORITY", "/tmp/.Xauthority-96"},
    {"SSH_AUTH_SOCK", "/tmp/ssh-96/agent"},
    {"GPG_AGENT_INFO", "/tmp/gpg-96:1:1"},
};

class DesktopIsolationE2ETest : public RunnerHostTest, public ::testing::WithParamInterface<form> {
 protected:
  std::string sandboxExtra() override {
    const E2EPython& rt = E2EPythonRuntime("python", false);
    std::string extra = "," + rt.SandboxKeys();
    if (GetParam() == form::ownNamespace) extra += R"(,"linux_network_namespace":true)";
    return extra;
  }
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    if (GetParam() == form::scopes && !adk::sandbox::landlock::ScopesAvailable())
      GTEST_SKIP() << "this kernel offers Landlock ABI " << adk::sandbox::landlock::ABI()
                   << "; the scopes need " << adk::sandbox::landlock::ScopesABI;
    if (GetParam() == form::ownNamespace && !support.NoNetwork.empty()) GTEST_SKIP() << support.NoNetwork;
    RunnerHostTest::SetUp();
    ASSERT_EQ(E2EPythonRuntime("python", false).error, "");
    // The user's runtime folder: the real one when the machine has it for this user, else one
    // of the test's own that XDG_RUNTIME_DIR names, as a desktop session sets it.
    runtime_ = home_ + "/run-user";
    ASSERT_OK(base::fs::MkdirAll(runtime_, 0700));
    env_["XDG_RUNTIME_DIR"] = runtime_;
    env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime_ + "/bus";
    for (const auto& [k, v] : kServerSecrets) env_[k] = v;
    abstractName_ = "@/tmp/.X11-unix/X96-" + std::to_string(::getpid());
    abstract_ = std::make_unique<listener>(abstractName_);
    bus_ = std::make_unique<listener>(runtime_ + "/bus");
    ASSERT_TRUE(abstract_->ok() && bus_->ok());
    const std::string own = "/run/user/" + std::to_string(::getuid());
    if (auto st = base::fs::Stat(own); st && st->IsDir()) {
      ownRuntime_ = own;
      ownBus_ = std::make_unique<listener>(own + "/quillo-e2e-" + std::to_string(::getpid()));
      ASSERT_TRUE(ownBus_->ok());
    }
    web_.srv().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    web_.Start();
  }
  void TearDown() override {
    if (ownBus_) (void)::unlink((ownRuntime_ + "/quillo-e2e-" + std::to_string(::getpid())).c_str());
    RunnerHostTest::TearDown();
  }

  // probe is Python that tries each socket and the test's web server and prints what came of it.
  std::string probe() const {
    std::string targets = "['" + abstractName_ + "', '" + runtime_ + "/bus'";
    if (!ownRuntime_.empty())
      targets += ", '" + ownRuntime_ + "/quillo-e2e-" + std::to_string(::getpid()) + "'";
    targets += "]";
    return "import os, socket, urllib.request\n"
           "for t in " +
           targets +
           ":\n"
           "    s = socket.socket(socket.AF_UNIX)\n"
           "    try:\n"
           "        s.connect('\\0' + t[1:] if t.startswith('@') else t); print('reached', t)\n"
           "    except OSError as e:\n"
           "        print('refused', t)\n"
           "print('web', urllib.request.urlopen('http://127.0.0.1:" +
           std::to_string(web_.port()) +
           "/ping', timeout=20).read().decode())\n"
           "for k in sorted(os.environ): print('env', k)\n"
           "print('tmp', os.environ.get('TMP_QU_UUID', '(unset)') != '(unset)')\n";
  }
  // checkConfined reads the probe's output and what the listeners received.
  void checkConfined(const std::string& out) {
    EXPECT_EQ(out.find("reached"), std::string::npos) << out;
    EXPECT_NE(out.find("refused " + abstractName_), std::string::npos) << out;
    EXPECT_NE(out.find("web pong"), std::string::npos) << out;
    EXPECT_FALSE(abstract_->received());
    EXPECT_FALSE(bus_->received());
    if (ownBus_) {
      EXPECT_FALSE(ownBus_->received());
    }
    for (const auto& [k, v] : kServerSecrets) EXPECT_EQ(out.find("env " + k + "\n"), std::string::npos) << k;
    for (const char* k : {"QUILLO_VELO_SID", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      EXPECT_EQ(out.find(std::string("env ") + k + "\n"), std::string::npos) << k;
    EXPECT_NE(out.find("tmp True"), std::string::npos) << "the skills' session variable stays: " << out;
  }

  std::string runtime_, ownRuntime_, abstractName_;
  std::unique_ptr<listener> abstract_, bus_, ownBus_;
  rer_over::pkg::httpclient::testing::LocalServer web_;
};

TEST_P(DesktopIsolationE2ETest, AConfinedCommandReachesNoDesktopSocketAndCarriesNoSecret) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  ASSERT_OK(base::fs::WriteFile(ws_ + "/probe.py", probe()));
  json out = host(*child, 3, sid, "bash_exec_sandbox",
                  {{"command", "/usr/bin/python3 probe.py; env | sed 's/^/shell /' | cut -d= -f1"}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  const std::string text = out.value("output", "");
  checkConfined(text);
  for (const auto& [k, v] : kServerSecrets) EXPECT_EQ(text.find("shell " + k + "\n"), std::string::npos) << k;
  // A command the user approved to run unconfined keeps the user's environment.
  json full = host(*child, 4, sid, "bash_exec", {{"command", "echo $OPENAI_API_KEY $DISPLAY"}});
  EXPECT_EQ(full.value("output", ""), "sk-test-openai :96") << full;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_P(DesktopIsolationE2ETest, ASandboxedCellReachesNoDesktopSocketAndCarriesNoSecret) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = host(*child, 3, sid, "python_exec_sandbox", {{"code", probe()}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  checkConfined(out.value("output", ""));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// Path sockets are reached only where a confined command may write: of three listeners opened
// here, the one in a folder the sandbox shows read-only is seen and refused; those in the workspace
// and in the session's own /tmp (its folder, found by a file a first command leaves there) are
// reached.
TEST_P(DesktopIsolationE2ETest, AConfinedCommandReachesPathSocketsOnlyWhereItMayWrite) {
  if (!adk::sandbox::landlock::PathSocketsAvailable())
    GTEST_SKIP() << "this kernel cannot keep path sockets out of reach (Landlock ABI "
                 << adk::sandbox::landlock::ABI() << ")";
  testsupport::OutsideDir outside("sockets");
  ASSERT_FALSE(outside.path().empty());
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string mark = "quillo-where-" + std::to_string(::getpid());
  json made = host(*child, 3, sid, "bash_exec_sandbox", {{"command", "touch /tmp/" + mark}});
  ASSERT_EQ(made.value("err", "?"), "") << made;
  std::string ownTmp;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           home_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == mark) ownTmp = it->path().parent_path().string();
  }
  ASSERT_FALSE(ownTmp.empty()) << "the session's /tmp is found below " << home_;
  listener readOnly(outside.Join("s.sock"));
  listener inWorkspace(ws_ + "/s.sock");
  listener inTmp(ownTmp + "/s.sock");
  ASSERT_TRUE(readOnly.ok() && inWorkspace.ok() && inTmp.ok());
  ASSERT_OK(base::fs::WriteFile(ws_ + "/reach.py",
                                "import os, socket, sys\n"
                                "for t in sys.argv[1:]:\n"
                                "    seen = os.path.exists(t)\n"
                                "    s = socket.socket(socket.AF_UNIX)\n"
                                "    try:\n"
                                "        s.connect(t); print('reached', t, seen)\n"
                                "    except OSError as e:\n"
                                "        print('refused', t, seen, e.errno)\n"));
  const std::string targets = outside.Join("s.sock") + " " + ws_ + "/s.sock /tmp/s.sock";
  json out = host(*child, 4, sid, "bash_exec_sandbox", {{"command", "/usr/bin/python3 reach.py " + targets}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  EXPECT_EQ(base::TrimSpace(out.value("output", "")),
            "refused " + outside.Join("s.sock") + " True 13\nreached " + ws_ + "/s.sock True\nreached /tmp/s.sock True")
      << out;
  EXPECT_FALSE(readOnly.received());
  EXPECT_TRUE(inWorkspace.received());
  EXPECT_TRUE(inTmp.received());
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, DesktopIsolationE2ETest, ::testing::Values(form::scopes, form::ownNamespace),
                         [](const ::testing::TestParamInfo<form>& p) {
                           return p.param == form::scopes ? "LandlockScopes" : "OwnNetworkNamespace";
                         });

}  // namespace
}  // namespace tests::e2e
