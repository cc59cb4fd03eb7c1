// Whole-program tests of client tracing start-up: `quillo --stdin` with a tracing section, its daily
// log read afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"

namespace tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TracingStartupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-tracing-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  // RunWithConfig starts quillo on the given configuration, ends its input at once and returns
  // its daily log.
  std::string RunWithConfig(const std::string& configJSON) {
    const std::string cfg = home_ + "/config.json";
    EXPECT_OK(base::fs::WriteFile(cfg, configJSON));
    ChildProcess child(BinaryPath("quillo"), {"--stdin", "--config", cfg, "--data-dir", home_ + "/state"},
                       env_);
    EXPECT_TRUE(child.Started());
    child.CloseStdin();
    ChildResult r = child.Wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return AppLog();
  }

  std::string AppLog() { return AppServerLog(home_); }

  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(TracingStartupE2ETest, AnEndpointWithoutEnvelopeWaitsForTheServersEnvelope) {
  std::string log = RunWithConfig(R"({"tracing": {"endpoint": "https://trace.example.test/v1/traces"}})");
  EXPECT_THAT(
      log, HasSubstr("tracing: envelope not configured locally; will fetch it from the server after login"));
  EXPECT_THAT(log, HasSubstr("https://trace.example.test/v1/traces"));
  EXPECT_THAT(log, Not(HasSubstr("tracing: client tracing enabled")));
  EXPECT_THAT(log, HasSubstr("app-server shutdown finished"));
}

TEST_F(TracingStartupE2ETest, ACompleteLocalEnvelopeStartsTracingAtOnce) {
  const std::string pem = ::unified_tracing::sdk::client::envelope::testing::TestRSAKey().PublicPEM;
  const std::string keyLine = pem.substr(pem.find('\n') + 1, 64);
  std::string log = RunWithConfig(R"({"tracing": {"endpoint": "https://trace.example.test/v1/traces",)"
                                  R"( "envelope_public_key_pem": )" +
                                  base::json::Quote(pem) + R"(, "envelope_iv": "0123456789abcdef"}})");
  EXPECT_THAT(log, HasSubstr("tracing: client tracing enabled"));
  EXPECT_THAT(log, Not(HasSubstr("will fetch it from the server")));
  EXPECT_THAT(log, Not(HasSubstr(keyLine)));
  EXPECT_THAT(log, Not(HasSubstr("0123456789abcdef")));
  auto spill = base::fs::Stat(home_ + "/state/tracing-spill");
  ASSERT_OK(spill);
}

TEST_F(TracingStartupE2ETest, AnUnusableLocalKeyLeavesTracingOff) {
  std::string log =
      RunWithConfig(R"({"tracing": {"endpoint": "https://trace.example.test/v1/traces",)"
                    R"( "envelope_public_key_pem": "LOCAL-PUBLIC-KEY", "envelope_iv": "0123456789abcdef"}})");
  EXPECT_THAT(log, HasSubstr("tracing: client tracer disabled"));
  EXPECT_THAT(log, HasSubstr("provider: envelope: envelope: no PEM block in public key"));
  EXPECT_THAT(log, Not(HasSubstr("tracing: client tracing enabled")));
  EXPECT_THAT(log, Not(HasSubstr("LOCAL-PUBLIC-KEY")));
  EXPECT_THAT(log, HasSubstr("app-server shutdown finished"));
}

TEST_F(TracingStartupE2ETest, WithoutAnEndpointTracingIsDisabled) {
  std::string log = RunWithConfig("{}");
  EXPECT_THAT(log, HasSubstr("tracing: endpoint unset; client tracing disabled"));
  EXPECT_THAT(log, Not(HasSubstr("will fetch it from the server")));
}

}  // namespace
}  // namespace tests::e2e
