// The road papyra-cli is shipped on: a skill's bash command in a session runs "$PAPYRA_CLI_PATH",
// which the server sets from sandbox.papyra_cli_path beside the session id (TMP_QU_UUID). Here the
// test program stands there and the cloud-documents service is an HTTPS fake on 127.0.0.1 that the
// child trusts through SSL_CERT_FILE. The command runs in the session's default permission mode;
// papyra-cli's home (~/.papyra-cli, ~/.config) is the server's HOME, in the temporary folders every
// session profile lets commands write.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/https_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace tests::e2e {
namespace {

using testsupport::HTTPRequest;
using testsupport::HTTPResponse;

class PapyraCliRoadTest : public RunnerHostTest {
 protected:
  // A bash command waits for papyra-cli well past the fixture's one second; the session's
  // papyra-cli is the test program.
  std::string sandboxExtra() override {
    return R"(,"timeout_seconds":60,"papyra_cli_path":")" + BinaryPath("papyra-cli-test") + "\"";
  }
  void SetUp() override {
    ca_ = testsupport::TestCA::Make(caDir_.path());
    ASSERT_NE(ca_, nullptr);
    auto cert = ca_->Issue("papyra", {.IPs = {"127.0.0.1"}});
    ASSERT_TRUE(cert.has_value());
    papyra_ = std::make_unique<testsupport::HTTPSServer>(*cert);
    papyra_->Handle(
        "POST", "/office/v5/ai/skill_depot/token/create",
        [](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"code":0,"data":{"token":"road-token"}})"; });
    papyra_->Handle("POST", "/skill_depot/api/v1/tool", [](const HTTPRequest& r, HTTPResponse& w) {
      w.Body = r.Body.find("check_skill_update") != std::string::npos
                   ? R"({"code":0,"msg":"","data":{"latest":"2.7.1"}})"
                   : R"({"code":0,"data":"from the road"})";
    });
    ASSERT_TRUE(papyra_->Start());
    RunnerHostTest::SetUp();
    env_["PAPYRA_ENDPOINT"] = papyra_->URL("");
    env_["PAPYRA_SKILLDEPOT_API_BASE"] = papyra_->URL("");
    env_["SSL_CERT_FILE"] = ca_->CertFile();
    env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  }

  testsupport::TempDir caDir_{"papyra-road-ca-"};
  std::unique_ptr<testsupport::TestCA> ca_;
  std::unique_ptr<testsupport::HTTPSServer> papyra_;
};

TEST_F(PapyraCliRoadTest, ASkillCommandCallsAToolWithTheSessionsToken) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out =
      host(*child, 3, sid, "bash_exec", {{"command", R"("$PAPYRA_CLI_PATH" call x '{}' --output text)"}});
  EXPECT_EQ(out.value("exit_code", -9), 0) << out;
  EXPECT_NE(out.value("output", "").find("from the road"), std::string::npos) << out;
  std::vector<HTTPRequest> create, calls;
  for (const auto& r : papyra_->Requests()) {
    if (r.Path == "/office/v5/ai/skill_depot/token/create") create.push_back(r);
    if (r.Path == "/skill_depot/api/v1/tool" && r.Body == R"({"args":{},"tool":"x"})") calls.push_back(r);
  }
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].Header("Cookie"), "velo_sid=from-env");
  EXPECT_FALSE(create[0].HasHeader("Authorization"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer road-token");
  EXPECT_EQ(calls[0].Header("X-Request-Source"), "quillo");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
