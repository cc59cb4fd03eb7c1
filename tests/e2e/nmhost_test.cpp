// Whole-program tests of quillo-nmhost, the native-messaging host the browser starts: its command
// line, its log, its loopback interface and port file, and its ways out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "base/json.h"
#include "testsupport/chromium.h"
#include "testsupport/node_peers.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"
#include "testsupport/scoped_env.h"

namespace tests::e2e {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

std::string frame(std::string_view body, std::optional<uint32_t> length = std::nullopt) {
  const uint32_t n = length.value_or(static_cast<uint32_t>(body.size()));
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)} +
         std::string(body);
}

// changesUntil waits until done() holds, looking again at each change in dir (a file made, moved in,
// written to or closed), for at most a minute; it returns done()'s last answer.
bool changesUntil(const std::string& dir, const std::function<bool()>& done) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  (void)inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
  return done();
}

// fileAppears waits until path exists (its folder must exist).
bool fileAppears(const std::string& path) {
  return changesUntil(base::fs::Dir(path), [&] { return base::fs::Exists(path); });
}

class NMHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-e2e-nmhost");
    ASSERT_OK(dir);
    home_ = *dir;
    env_ = {{"HOME", home_}, {"XDG_DATA_HOME", home_ + "/data"}, {"XDG_STATE_HOME", home_ + "/state"},
            {"log_dir", home_ + "/logs"}};
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(portFile())));
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::string portFile() const { return home_ + "/data/Velo Quillo/serverdir/nativehost.port"; }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args = {"chrome-extension://abc/"}) {
    auto child = std::make_unique<ChildProcess>(BinaryPath("quillo-nmhost"), args, env_);
    EXPECT_TRUE(child->Started());
    return child;
  }
  // serving waits until the host announced itself and wrote its port; the port.
  int serving(ChildProcess& child) {
    EXPECT_TRUE(child.WaitForStdout(frame(R"({"type":"connect"})")));
    EXPECT_TRUE(fileAppears(portFile()));
    auto text = base::fs::ReadFile(portFile());
    return text ? std::atoi(text->c_str()) : 0;
  }
  std::string log() const {
    auto entries = base::fs::ReadDir(home_ + "/logs/app-server");
    if (!entries || entries->size() != 1) return "<no single log file>";
    return base::fs::ReadFile(home_ + "/logs/app-server/" + (*entries)[0].name).value_or("<unreadable>");
  }

  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(NMHostTest, VersionAndOptions) {
  // The build's values: those quillo shows too.
  ChildProcess quillo(BinaryPath("quillo"), {"--version"}, env_);
  const std::string quilloLine = quillo.Wait().out;
  const std::string want = "quillo-nmhost dev" + quilloLine.substr(quilloLine.find(" (commit "));
  for (const char* flag : {"--version", "-version"}) {
    ChildResult r = start({flag})->Wait();
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_EQ(r.out, want) << flag;
  }
  EXPECT_FALSE(base::fs::Exists(home_ + "/logs"));
  EXPECT_FALSE(base::fs::Exists(home_ + "/state"));

  const std::string usage = "Usage of " + BinaryPath("quillo-nmhost") +
                            ":\n  -version\n    \tPrint quillo-nmhost artifact version and exit\n";
  ChildResult bad = start({"-bogus"})->Wait();
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usage);
  ChildResult help = start({"-h"})->Wait();
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.err, "");
}

TEST_F(NMHostTest, ServesTheLoopbackInterfaceAndLogsToItsDailyFile) {
  auto child = start();
  const int port = serving(*child);
  ASSERT_GT(port, 0);
  EXPECT_EQ(base::fs::ReadFile(portFile()).value_or(""), std::to_string(port));
  httplib::Client cli("127.0.0.1", port);
  auto status = cli.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"pluginConnected\":false}\n");
  child->WriteStdin(frame(R"({"type":"status","state":"accepted"})"));
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(base::fs::Exists(portFile()));

  auto entries = base::fs::ReadDir(home_ + "/logs/app-server");
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE(testsupport::Matches((*entries)[0].name, R"(quillo-nmhost_\d{4}-\d\d-\d\d\.log)"))
      << (*entries)[0].name;
  const std::string text = log();
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(testsupport::Matches(first, R"(\[quillo-nmhost\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )"
                                                 R"(=== quillo-nmhost started, log dir: )" +
                                                 home_ + R"(/logs/app-server \(daily rotation, gzip, retain 7 days\) ===)"))
      << first;
  EXPECT_THAT(text, HasSubstr("Native host started, reading from plugin..."));
  EXPECT_THAT(text, HasSubstr("[NH-MSG] Plugin connected (status: accepted)"));
  EXPECT_THAT(text, HasSubstr("Stdin closed, exiting"));
  EXPECT_EQ(r.out, frame(R"({"type":"connect"})"));  // its standard output is frames alone
}

TEST_F(NMHostTest, EveryWayOutStopsTheHostAndExitsZero) {
  const std::string big(16 * 1024 * 1024, 'x');  // read whole, then skipped as undecodable
  struct Case {
    std::string name;
    std::function<void(ChildProcess&)> end;
    std::vector<std::string> lines;
  } cases[] = {
      {"signal", [](ChildProcess& c) { c.Signal(SIGTERM); }, {"Received signal terminated, exiting"}},
      {"input closed", [](ChildProcess& c) { c.CloseStdin(); }, {"Stdin closed, exiting"}},
      {"frame too large", [](ChildProcess& c) { c.WriteStdin(frame("", 16 * 1024 * 1024 + 1)); },
       {"stdin closed or read error: frame too large: 16777217 bytes (max 16777216)", "Stdin closed, exiting"}},
      {"body cut short",
       [](ChildProcess& c) {
         c.WriteStdin(frame(std::string(10, 'b'), 100));
         c.CloseStdin();
       },
       {"stdin closed or read error: read body: unexpected EOF", "Stdin closed, exiting"}},
      {"largest and empty frames",
       [&big](ChildProcess& c) {
         c.WriteStdin(frame(big));
         c.WriteStdin(frame(""));
         c.WriteStdin(frame(R"({"type":"mystery"})"));
         c.CloseStdin();
       },
       {"failed to unmarshal message: ", "[NH-MSG] Unknown message type: mystery", "Stdin closed, exiting"}},
  };
  for (const auto& k : cases) {
    (void)base::fs::RemoveAll(home_ + "/logs");
    auto child = start();
    ASSERT_GT(serving(*child), 0) << k.name;
    k.end(*child);
    ChildResult r = child->Wait();
    EXPECT_TRUE(r.exited) << k.name;
    EXPECT_EQ(r.exitCode, 0) << k.name << ": " << r.err;
    EXPECT_FALSE(base::fs::Exists(portFile())) << k.name;
    const std::string text = log();
    for (const auto& line : k.lines) EXPECT_THAT(text, HasSubstr(line)) << k.name;
  }
}

TEST_F(NMHostTest, AnUnusableLogFolderLeavesTheLogOnStandardError) {
  ASSERT_OK(base::fs::WriteFile(home_ + "/plain", "x"));
  env_["log_dir"] = home_ + "/plain";
  auto child = start();
  ASSERT_GT(serving(*child), 0);
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.err, ::testing::StartsWith("create quillo-nmhost log writer: "));
  EXPECT_THAT(r.err, HasSubstr("Native host started, reading from plugin..."));
  EXPECT_THAT(r.err, HasSubstr("Stdin closed, exiting"));
}

// The CDP relay against a real browser: a stand-in for the extension (tests/e2e/cdp_extension.py)
// starts the host as a browser does and carries each relayed command to headless chromium's
// DevTools endpoint; what the browser answers comes back to the caller of /cdp.
TEST_F(NMHostTest, TheCDPRelayCarriesCommandsToABrowser) {
  auto browser = testsupport::Chromium::Start(home_);
  if (!browser) GTEST_SKIP() << testsupport::Chromium::SkipReason();
  auto env = env_;
  env["PATH"] = testsupport::GetEnv("PATH").value_or("/usr/bin:/bin");
  ChildProcess extension("/usr/bin/python3",
                         {testsupport::SourcePath("tests/e2e/cdp_extension.py"), BinaryPath("quillo-nmhost"),
                          std::to_string(browser->DevToolsPort())},
                         env);
  ASSERT_TRUE(extension.Started());
  ASSERT_TRUE(extension.WaitForStdout("ready\n")) << extension.Stdout() << extension.Stderr() << browser->Log();
  ASSERT_TRUE(fileAppears(portFile()));
  // The stand-in is ready once it has sent its acceptance; the host takes the link as connected
  // once it has read it, which it logs.
  ASSERT_TRUE(changesUntil(home_ + "/logs/app-server",
                           [&] { return log().find("[NH-MSG] Plugin connected") != std::string::npos; }))
      << log();
  const int port = std::atoi(base::fs::ReadFile(portFile()).value_or("0").c_str());
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  auto cdp = [&](const std::string& body) {
    auto res = cli.Post("/cdp", body, "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res ? res->status : 0, 200) << (res ? res->body : "no answer");
    return res ? base::json::Parse(res->body).value_or(json()) : json();
  };
  const json targets = cdp(R"({"method":"Target.getTargets","session_id":"s1","brief":"看看标签页"})");
  ASSERT_TRUE(targets.contains("result")) << targets;
  bool page = false;
  for (const json& t : targets["result"].value("targetInfos", json::array()))
    page = page || (t.value("type", "") == "page" && t.value("url", "") == "about:blank");
  EXPECT_TRUE(page) << targets;
  const json evaluated =
      cdp(R"({"method":"Runtime.evaluate","params":{"expression":"6 * 7","returnByValue":true},"session_id":"s1"})");
  EXPECT_EQ(evaluated["result"]["result"]["value"], 42) << evaluated;
  EXPECT_GT(evaluated.value("id", 0), targets.value("id", 0)) << evaluated;
  // A command the browser refuses comes back with the browser's error.
  const json refused = cdp(R"({"method":"No.suchMethod","session_id":"s1"})");
  EXPECT_EQ(refused["error"].value("code", 0), -32601) << refused;
  extension.CloseStdin();
  ChildResult r = extension.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(log(), HasSubstr("[NH-CDP] got cdp.response: id="));
}

}  // namespace
}  // namespace tests::e2e
