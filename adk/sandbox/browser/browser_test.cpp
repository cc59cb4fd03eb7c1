#include "adk/sandbox/browser/browser.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::browser {
namespace browser_test {

// A native host and an in-app browser on 127.0.0.1 that record what they are sent.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&host, &inApp}) {
      s->srv().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard l(mu);
        got.push_back(req.path + " " + req.get_header_value("Content-Type") + " " + req.body);
        res.set_content("{}", "application/json");
      });
      s->Start();
    }
    env.Set("XDG_DATA_HOME", data.path());
    env.Set("ORPA_NATIVE_HOST_URL", std::nullopt);
    SetEmbeddedNativeHostBaseURL("");
  }
  void portFile(std::string_view text) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(PortFilePath())));
    ASSERT_OK(base::fs::WriteFile(PortFilePath(), text));
  }
  std::vector<std::string> sent() {
    std::lock_guard l(mu);
    return got;
  }

  const base::Context bg = base::Context::Background();
  rer_over::pkg::httpclient::testing::LocalServer host, inApp;
  std::mutex mu;
  std::vector<std::string> got;
  testsupport::TempDir data;
  testsupport::ScopedEnvSet env;
};

TEST_F(BrowserTest, ThePortFileNamesTheNativeHostElseTheVariableElseTheDefault) {
  EXPECT_EQ(PortFilePath(), data.Join("Velo Quillo/serverdir/nativehost.port"));
  BrowserManager m;
  portFile(" 51234\n");
  EXPECT_EQ(m.CurrentNativeHostBaseURL(), "http://127.0.0.1:51234");
  EXPECT_EQ(m.NativeHostPort(), 51234);
  for (std::string_view bad : {"0", "70000", "port"}) {
    SCOPED_TRACE(bad);
    portFile(bad);
    env.Set("ORPA_NATIVE_HOST_URL", " http://127.0.0.1:4000// ");
    EXPECT_EQ(m.CurrentNativeHostBaseURL(), "http://127.0.0.1:4000");
    EXPECT_EQ(m.NativeHostPort(), 4000);
    env.Set("ORPA_NATIVE_HOST_URL", std::nullopt);
    EXPECT_EQ(m.NativeHostPort(), 38127);
  }
  // The embedded host's address comes before the port file.
  portFile("51234");
  SetEmbeddedNativeHostBaseURL("http://127.0.0.1:6000//");
  EXPECT_EQ(m.CurrentNativeHostBaseURL(), "http://127.0.0.1:6000");
  SetEmbeddedNativeHostBaseURL("");
}

TEST_F(BrowserTest, ARunsSessionsAreEndedOnceAtTheNativeHostAndInTheApp) {
  BrowserManager m;
  portFile(std::to_string(host.port()));
  m.SetGroupID(" g ");
  m.SetGroupID("  ");  // ignored
  m.RegisterNativeHostSession(" s1 ");
  m.RegisterNativeHostSession("s1");
  m.RegisterNativeHostSession("s2");
  m.RegisterNativeHostSession(" ");
  EXPECT_FALSE(m.CloseRun(bg));
  const std::string type = "application/json";
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "/session_end " + type + R"( {"group_id":"g","method":"session_end","reason":"session_complete","session_id":"s1"})",
                        "/session_end " + type + R"( {"group_id":"g","method":"session_end","reason":"session_complete","session_id":"s2"})"}));
  EXPECT_FALSE(m.CloseRun(bg));
  EXPECT_EQ(sent().size(), 2u) << "a second end of run sends none";
  EXPECT_EQ(m.RunSequence(), 2);

  // The in-app browser hears of the current session at every end, also at Close.
  m.SetInAppPort(inApp.port());
  m.SetRequestContext("s9", false, "brief");
  m.Close(bg);
  EXPECT_EQ(m.RunSequence(), 2);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2],
            "/cdp " + type + R"( {"group_id":"g","method":"session_end","reason":"session_complete","session_id":"s9"})");
  m.SetRequestContext(" ", false, "");
  m.Close(bg);
  EXPECT_EQ(sent().size(), 3u) << "no session: nothing to end";
}

TEST_F(BrowserTest, WithoutAGroupTheBodyHasNoGroupAndAFailedEndIsLogged) {
  EXPECT_EQ(sessionEndBody("s1", "  ", "session_complete"),
            R"({"method":"session_end","reason":"session_complete","session_id":"s1"})");
  std::vector<std::string> lines;
  BrowserManager m({.NativeHostBaseURL = "http://127.0.0.1:1", .Printf = [&](const std::string& l) { lines.push_back(l); }});
  m.RegisterNativeHostSession("s1");
  m.CloseRun(bg);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[browser] quillo-nmhost session_end 失败 session=s1: ")) << lines[0];
}

// A session end the native host holds on to gives up with its caller's cancellation (and says so)
// instead of waiting out the client's limit.
TEST_F(BrowserTest, ASessionEndTheHostHoldsGivesUpWithItsCaller) {
  rer_over::pkg::httpclient::testing::LocalServer holding;
  testsupport::Gate heard, release;
  holding.srv().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    heard.Open();
    (void)release.Wait();
    res.set_content("{}", "application/json");
  });
  holding.Start();
  std::vector<std::string> lines;  // written by the closing task, read after it has ended
  BrowserManager m({.NativeHostBaseURL = holding.URL(""), .Printf = [&](const std::string& l) { lines.push_back(l); }});
  m.RegisterNativeHostSession("s1");
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread closing([&] { m.CloseRun(ctx); });
  const bool wasHeard = heard.Wait();
  cancel();
  closing.join();  // the host has not answered yet
  release.Open();
  ASSERT_TRUE(wasHeard);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[browser] quillo-nmhost session_end 失败 session=s1: ")) << lines[0];
  EXPECT_NE(lines[0].find("context canceled"), std::string::npos) << lines[0];
}

}  // namespace browser_test
}  // namespace adk::sandbox::browser
