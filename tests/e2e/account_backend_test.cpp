// Whole-program test of the stored credential and the backend API client: a login over standard
// input is written to the credential file, the backend is then called under it, and a restarted
// server takes it from the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "testsupport/pattern.h"

namespace tests::e2e {
namespace {

using json = nlohmann::json;
using rer_over::pkg::httpclient::testing::LocalServer;

class AccountBackendE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-account-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    backend_.srv().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        seen_.push_back(req.target + " cookie=" + req.get_header_value("Cookie") +
                        " client=" + req.get_header_value("X-Client-Type"));
      }
      std::string data = "{}";
      if (req.path == "/api/smartdesk/v1/sessions/plans") data = R"({"plans":[{"key":"plan_pro","name":"Pro"}]})";
      if (req.path == "/api/public/v1/account/profile") data = R"({"id":"u1","name":"User","corp_id":"c1"})";
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":)" + data + "}", "application/json");
    });
    backend_.srv().Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{}})", "application/json");
    });
    backend_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json",
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"backend_api":{"x_cc_region":"cn"}})",
                                  0600));
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = authFile();
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::string authFile() const { return home_ + "/auth/auth.json"; }

  std::unique_ptr<ChildProcess> Start() {
    auto child = std::make_unique<ChildProcess>(
        BinaryPath("quillo"), std::vector<std::string>{"--stdin", "--data-dir", home_ + "/state"}, env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(std::string(kInitialize) + "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }

  json Call(ChildProcess& child, int id, const std::string& method, const std::string& params) {
    return base::json::Parse(Ask(child, Request(id, method, params), std::to_string(id))).value_or(json());
  }

  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

  std::string home_;
  std::map<std::string, std::string> env_;
  LocalServer backend_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(AccountBackendE2ETest, ALoginIsStoredAndAfterARestartReadAndUsedForTheBackend) {
  auto child = Start();
  json login = Call(*child, 2, "account/login/start", R"({"velo_sid":"abc"})");
  ASSERT_TRUE(login.contains("result")) << login;
  EXPECT_EQ(login["result"]["source"], "file") << login;

  auto stored = base::fs::ReadFile(authFile());
  ASSERT_OK(stored);
  EXPECT_TRUE(testsupport::Matches(
      *stored, "\\{\n  \"auth_mode\": \"velo_sid\",\n  \"velo_sid\": \\{\n    \"value\": \"abc\"\n  \\},\n"
                          "  \"updated_at\": [1-9][0-9]*\n\\}"))
      << *stored;
  struct stat st {};
  ASSERT_EQ(::stat(authFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_TRUE(done.exited) << done.err;

  // Restarted, the server takes the credential from the file and calls the backend under it.
  // (A sign-in made while the server runs does not bind the account's stores yet; one found at
  // start does.)
  auto again = Start();
  json status = Call(*again, 2, "account/status", "{}");
  EXPECT_EQ(status["result"]["logged_in"], true) << status;
  EXPECT_EQ(status["result"]["source"], "file") << status;
  EXPECT_EQ(status["result"]["auth_mode"], "velo_sid") << status;
  json list = Call(*again, 3, "model/list", "{}");
  ASSERT_TRUE(list.contains("result")) << list;
  EXPECT_NE(base::json::Marshal(list).find(R"("model_name":"pro")"), std::string::npos) << list;
  bool planned = false;
  for (const auto& s : seen()) {
    if (s == "/api/smartdesk/v1/sessions/plans?x_cc_region=cn cookie=velo_sid=abc client=quillo_perch")
      planned = true;
  }
  EXPECT_TRUE(planned) << testing::PrintToString(seen());
  again->CloseStdin();
  auto done2 = again->Wait();
  EXPECT_TRUE(done2.exited) << done2.err;
}

}  // namespace
}  // namespace tests::e2e
