// The sandbox account methods over fake lifecycles, through the processor's method table.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/sandbox/lifecycle.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::processor {
namespace {

class fakeSandboxLifecycle final : public core::sandbox::SandboxLifecycle {
 public:
  base::Result<std::string> SandboxAccountStatus(const base::Context&) override {
    if (statusErr) return std::unexpected(statusErr);
    return state;
  }
  base::Error SandboxAccountInstall(const base::Context&) override { return installErr; }
  void SandboxAccountUninstall(const base::Context&) override { ++uninstalls; }
  bool SandboxEnabled() const override { return true; }
  base::Error Close() override { return {}; }

  std::string state = "ready";
  base::Error statusErr;
  base::Error installErr;
  int uninstalls = 0;
};

class sandboxCountingRecorder final : public telemetry::Recorder {
 public:
  void AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) override {
    std::lock_guard g(mu);
    counters.push_back({std::string(name), value, labels});
  }
  void ObserveHistogram(std::string_view, double, const std::vector<std::string>&) override {}
  void SetGauge(std::string_view, double, const std::vector<std::string>&) override {}
  struct counter {
    std::string name;
    double value;
    std::vector<std::string> labels;
  };
  std::vector<counter> Counters() {
    std::lock_guard g(mu);
    return counters;
  }
  std::mutex mu;
  std::vector<counter> counters;
};

class SandboxMethodsTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<core::sandbox::SandboxLifecycle> lc = nullptr) {
    h = std::make_unique<testing::Harness>("", ProcessorOptions{.Sandbox = std::move(lc), .Telemetry = rec});
    h->Start();
    h->Handshake();
  }
  std::string callRaw(std::string_view method) {
    h->Send(R"({"jsonrpc":"2.0","id":"s1","method":")" + std::string(method) + R"("})");
    return h->Next();
  }
  nlohmann::ordered_json call(std::string_view method) { return base::json::ParseOrdered(callRaw(method)).value(); }
  std::vector<std::string> installLabels() {
    auto got = rec->Counters();
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return {};
    EXPECT_EQ(got[0].name, "app_server_sandbox_operations_total");
    EXPECT_EQ(got[0].value, 1);
    return got[0].labels;
  }
  std::shared_ptr<sandboxCountingRecorder> rec = std::make_shared<sandboxCountingRecorder>();
  std::unique_ptr<testing::Harness> h;
};

TEST_F(SandboxMethodsTest, NotWiredAnswersNoImplAndCountsTheInstallAsUnavailable) {
  start();
  for (auto m : {"sandbox/account/status", "sandbox/account/install", "sandbox/account/uninstall"}) {
    auto r = call(m);
    EXPECT_EQ(r["error"]["code"], -32601) << m << r;
    EXPECT_EQ(r["error"]["data"]["result"], "NoImpl") << m << r;
  }
  EXPECT_EQ(installLabels(), (std::vector<std::string>{"sandbox.install", "failure", "unavailable"}));
}

TEST_F(SandboxMethodsTest, StatusReportsDegradedAsReadyAndPassesOtherStates) {
  auto lc = std::make_shared<fakeSandboxLifecycle>();
  start(lc);
  for (auto [state, wire] : {std::pair{"degraded", "ready"}, std::pair{"ready", "ready"},
                             std::pair{"not_installed", "not_installed"}, std::pair{"", ""}}) {
    lc->state = state;
    auto r = call("sandbox/account/status");
    EXPECT_EQ(r["result"], nlohmann::ordered_json({{"state", wire}})) << state << r;
  }
  lc->statusErr = base::Errorf("probe: %w", core::sandbox::ErrSandboxLifecycleUnavailable);
  std::string raw = callRaw("sandbox/account/status");
  auto r = base::json::ParseOrdered(raw).value();
  EXPECT_EQ(r["error"]["code"], -32600) << r;
  EXPECT_EQ(r["error"]["data"]["result"], "SandboxStatusUnavailable") << r;
  EXPECT_EQ(raw.find("probe"), std::string::npos) << "the lifecycle's text reaches only the log: " << raw;
}

TEST_F(SandboxMethodsTest, InstallOutcomesNameTheirErrors) {
  struct tc {
    base::Error err;
    const char* answer;  // empty: success
    const char* errorName;
  } cases[] = {
      {{}, "", "none"},
      {base::Errorf("install: %w", core::sandbox::ErrSandboxLifecycleCanceled), "SandboxInstallCanceled", "canceled"},
      {base::Errorf("install: %w", core::sandbox::ErrSandboxLifecyclePermission), "SandboxInstallPermissionDenied",
       "permission"},
      {core::sandbox::ErrSandboxLifecycleUnavailable, "SandboxInstallFailed", "unavailable"},
      {base::New("disk full"), "SandboxInstallFailed", "unknown"},
  };
  auto lc = std::make_shared<fakeSandboxLifecycle>();
  start(lc);
  for (const auto& c : cases) {
    rec->counters.clear();
    lc->installErr = c.err;
    auto r = call("sandbox/account/install");
    if (*c.answer == '\0') {
      EXPECT_EQ(r["result"], nlohmann::ordered_json({{"installed", true}})) << r;
    } else {
      EXPECT_EQ(r["error"]["code"], -32600) << r;
      EXPECT_EQ(r["error"]["data"]["result"], c.answer) << r;
    }
    EXPECT_EQ(installLabels(), (std::vector<std::string>{"sandbox.install", *c.answer ? "failure" : "success",
                                                         c.errorName}))
        << c.errorName;
  }
}

TEST_F(SandboxMethodsTest, UninstallCallsTheLifecycleAndStaysInstalled) {
  auto lc = std::make_shared<fakeSandboxLifecycle>();
  start(lc);
  auto r = call("sandbox/account/uninstall");
  EXPECT_EQ(r["result"], nlohmann::ordered_json({{"installed", true}})) << r;
  EXPECT_EQ(lc->uninstalls, 1);
  EXPECT_TRUE(rec->Counters().empty());
}

}  // namespace
}  // namespace quillo::core::processor
