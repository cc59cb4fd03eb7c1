// Whole-program tests of host overrides: `quillo --stdin --host-overrides-source FILE` with a table
// pinning the backend's name to 127.0.0.1. The backend is configured by that name only, so that
// reaching it at all shows the table at work; the requests keep the name in their Host header and
// carry the version the program prints. A source that cannot be read stops the start.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

class HostOverridesE2E : public ScriptedAgentTest {
 protected:
  struct seen {
    std::string Path, Host, Version;
  };
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    cloud_.Serve(backend_.srv());
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.srv().set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard g(mu_);
      seen_.push_back({req.path, req.get_header_value("Host"), req.get_header_value("X-Quillo-AppServer-Version")});
    });
    backend_.Start();
    host_ = "api.example.test:" + std::to_string(backend_.port());
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_, R"({"runtime_api":{"base_url":"http://)" + host_ + R"("}})", 0600));
    hosts_ = home_ + "/hosts.txt";
  }
  std::vector<std::string> withSource() const {
    auto a = args();
    a.insert(a.end(), {"--host-overrides-source", hosts_});
    return a;
  }
  std::vector<seen> requests() {
    std::lock_guard g(mu_);
    return seen_;
  }

  LocalServer backend_;
  std::string host_, hosts_;
  std::mutex mu_;
  std::vector<seen> seen_;
};

TEST_F(HostOverridesE2E, ThePinnedBackendIsReachedUnderItsNameWithTheVersion) {
  ASSERT_OK(base::fs::WriteFile(hosts_, "# the backend\n127.0.0.1 api.example.test\n"));
  ChildProcess version(BinaryPath("quillo"), {"--version"}, env_);
  auto printed = version.Wait();
  ASSERT_EQ(printed.exitCode, 0);
  // "quillo <version> (commit ...)"
  const std::string v = printed.out.substr(7, printed.out.find(' ', 7) - 7);
  ASSERT_FALSE(v.empty()) << printed.out;

  auto child = std::make_unique<ChildProcess>(BinaryPath(program_), withSource(), env_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
  child->WriteStdin(std::string(kInitialized) + "\n");
  json listed = Call(*child, 2, "model/list", "{}");
  EXPECT_TRUE(listed.contains("result")) << listed;
  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_EQ(res.exitCode, 0) << res.err;

  auto got = requests();
  bool profile = false;
  for (const auto& r : got) {
    EXPECT_EQ(r.Host, host_) << r.Path;
    EXPECT_EQ(r.Version, v) << r.Path;
    profile = profile || r.Path == "/api/public/v1/account/profile";
  }
  EXPECT_TRUE(profile) << "the identity fetch did not reach the pinned backend";
  EXPECT_GE(got.size(), 2u);
  const std::string log = AppServerLog(home_);
  // The message, its quotes escaped in the log line's msg field.
  EXPECT_NE(log.find(R"(msg="app-server: host overrides enabled source=\")" + hosts_ +
                     R"(\" active_entries=1 unique_hosts=1 conflicts=0")"),
            std::string::npos)
      << log;
}

TEST_F(HostOverridesE2E, AMissingSourceStopsTheStart) {
  ChildProcess child(BinaryPath(program_), withSource(), env_);
  ASSERT_TRUE(child.Started());
  auto res = child.Wait();
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_NE(res.err.find("configure outbound network"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("open local file"), std::string::npos) << res.err;
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tests::e2e
