// Whole-program tests of the server's metrics: quillo started over standard input with its
// runtime API on a capture server of 127.0.0.1 posts what it counted to the metrics path of that
// server, at the latest as it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// metricsCapture keeps every metrics post (its region header and its rows by metric name) and
// answers every other request 404.
class metricsCapture {
 public:
  metricsCapture() {
    srv_.srv().Post("/api/logs/v1/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      regions_.push_back(req.get_header_value("X-Cc-Region"));
      auto body = base::json::Parse(req.body).value_or(json());
      for (const auto& m : body.value("metrics", json::array())) {
        for (const auto& row : m.value("data", json::array())) rows_[m.value("name", "")].push_back(row);
      }
      res.status = 204;
    });
    srv_.Start();
  }
  std::string URL() const { return srv_.URL(""); }
  std::vector<json> Rows(const std::string& name) {
    std::lock_guard g(mu_);
    return rows_[name];
  }
  std::vector<std::string> Regions() {
    std::lock_guard g(mu_);
    return regions_;
  }

 private:
  rer_over::pkg::httpclient::testing::LocalServer srv_;
  std::mutex mu_;
  std::vector<std::string> regions_;
  std::map<std::string, std::vector<json>> rows_;
};

class MetricsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-metrics-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  // Run completes the handshake (initialize answered, then initialized), sends an unknown method
  // and ends the input.
  ChildResult Run(const std::string& config) {
    const std::string path = home_ + "/config.json";
    EXPECT_OK(base::fs::WriteFile(path, config, 0600));
    ChildProcess child(BinaryPath("quillo"), {"--stdin", "--config", path, "--data-dir", home_ + "/state"}, env_);
    EXPECT_TRUE(child.Started());
    child.WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
    EXPECT_TRUE(child.WaitForStdout("\"id\":1,")) << child.Stdout();
    child.WriteStdin(std::string(kInitialized) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"no/such/method","params":{}})" +
                     "\n");
    child.CloseStdin();
    return child.Wait();
  }
  std::string DailyLog() {
    const std::string dir = home_ + "/logs/app-server";
    auto entries = base::fs::ReadDir(dir);
    if (!entries || entries->size() != 1) return "<no single daily log in " + dir + ">";
    return base::fs::ReadFile(dir + "/" + (*entries)[0].name).value_or("<unreadable>");
  }

  std::string home_;
  std::map<std::string, std::string> env_;
  metricsCapture capture_;
};

TEST_F(MetricsE2ETest, TheStartAndEveryAnswerReachTheMetricsServiceBeforeTheProgramEnds) {
  ChildResult r = Run(R"({"runtime_api":{"base_url":")" + capture_.URL() +
                          R"("},"backend_api":{"x_cc_region":"cn"}})");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"id\":2,")) << "the unknown method is answered";

  EXPECT_EQ(capture_.Rows("app_server_process_starts_total"), (std::vector<json>{json::array({1, "stdio"})}));
  const auto requests = capture_.Rows("app_server_rpc_requests_total");
  EXPECT_THAT(requests, ::testing::UnorderedElementsAre(json::array({1, "initialize", "success", "none"}),
                                                        json::array({1, "other", "failure", "rpc"})));
  EXPECT_EQ(capture_.Rows("app_server_rpc_errors_total"), (std::vector<json>{json::array({1, "other", "NoImpl"})}));
  EXPECT_EQ(capture_.Rows("app_server_rpc_duration_seconds").size(), 2u);
  for (const auto& row : capture_.Rows("app_server_rpc_send_duration_seconds")) {
    EXPECT_EQ(row.at(2), "stdio") << row;
    EXPECT_EQ(row.at(3), "success") << row;
  }
  const auto regions = capture_.Regions();
  ASSERT_FALSE(regions.empty());
  for (const auto& region : regions) EXPECT_EQ(region, "cn");

  EXPECT_THAT(DailyLog(), HasSubstr("remotelog: upload disabled by compile-time switch (RemoteLogEnabled)"));
}

TEST_F(MetricsE2ETest, DisabledMetricsPostNothingAndAnOwnEndpointWins) {
  ChildResult off = Run(R"({"runtime_api":{"base_url":")" + capture_.URL() + R"("},"metrics":{"disabled":true}})");
  EXPECT_EQ(off.exitCode, 0) << off.err;
  EXPECT_TRUE(capture_.Regions().empty());

  metricsCapture own;
  ChildResult on = Run(R"({"runtime_api":{"base_url":")" + capture_.URL() + R"("},"metrics":{"endpoint":")" +
                           own.URL() + R"(/"}})");
  EXPECT_EQ(on.exitCode, 0) << on.err;
  EXPECT_TRUE(capture_.Regions().empty());
  EXPECT_EQ(own.Regions(), std::vector<std::string>{""}) << "one post, without a region";
  EXPECT_EQ(own.Rows("app_server_process_starts_total").size(), 1u);
}

}  // namespace
}  // namespace tests::e2e
