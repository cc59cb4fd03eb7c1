#include "quillo/core/tracing/clock_sync.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "quillo/core/tracing/tracing.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/log_capture.h"

namespace quillo::core::tracing {
namespace {

TEST(ClockSyncOffsetTest, TimesAndOffsetsOutsideTheirRangesAreRefused) {
  constexpr int64_t client = 1'700'000'000'000;
  struct Case {
    int64_t server, client;
    std::string want;  // the offset, or the error's text
  };
  const std::vector<Case> cases = {
      {client + 10000, client, "10000"},
      {client - 10000, client, "-10000"},
      {client + 10001, client, "clock sync offset exceeds 10s"},
      {client - 10001, client, "clock sync offset exceeds 10s"},
      {0, client, "clock sync server timestamp is outside the supported range"},
      {-5, client, "clock sync server timestamp is outside the supported range"},
      {9'223'372'036'855, client, "clock sync server timestamp is outside the supported range"},
      {client, 0, "clock sync client timestamp is outside the supported range"},
  };
  for (const auto& c : cases) {
    auto got = internal::validatedClockOffsetMs(c.server, c.client);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Text(), c.want) << c.server;
  }
}

// ClockSyncLoopTest runs the loop against a time service on 127.0.0.1, with a steady clock and
// a wall clock the test moves, and waits on a fake clock.
class ClockSyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.srv().Get("/api/public/v1/agent-runtime/time", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<std::string(int64_t)> answer;
      {
        std::lock_guard g(mu_);
        ++requests_;
        credentials_ += req.get_header_value("Cookie");
        answer = answer_;
      }
      if (onRequest_) onRequest_();
      res.set_content(answer(base::UnixMilli(wallNow())), "application/json");
    });
    server_.Start();
    internal::SetClockSourcesForTesting(
        {.Monotonic = [this] { return mono_.Now().time_since_epoch(); },
         .Wall = [this] { return wallNow(); },
         .Waits = &waits_});
    SetTracer(std::make_shared<ClientTracer>());
    SetTokenProvider([this]() -> rer_over::qvoclients::credentials::TokenPtr {
      if (!loggedIn_) return nullptr;
      return std::make_shared<rer_over::qvoclients::credentials::VeloSid>("sid-1");
    });
  }
  void TearDown() override {
    StopClockSyncRoutine();
    internal::resetClockSync("", {}, {});
    internal::SetClockSourcesForTesting({});
    SetTokenProvider(nullptr);
    SetTracer(nullptr);
  }

  base::Time wallNow() { return mono_.Now() + std::chrono::milliseconds(jumpMs_.load()); }
  void answerAhead(int64_t ms) {
    std::lock_guard g(mu_);
    answer_ = [ms](int64_t now) { return "{\"ms\":" + std::to_string(now + ms) + "}"; };
  }
  void answerWith(std::string body) {
    std::lock_guard g(mu_);
    answer_ = [body](int64_t) { return body; };
  }
  int requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  // round starts the loop and waits until its first round is over (the loop waits again).
  std::string round() {
    return testsupport::CaptureLog([&] {
      internal::resetClockSync(server_.URL("/api/public/v1/agent-runtime/time"), std::chrono::seconds(5),
                               std::chrono::hours(1));
      MaybeStartClockSyncRoutine();
      EXPECT_TRUE(waits_.BlockUntilWaiters(1));
    });
  }

  rer_over::pkg::httpclient::testing::LocalServer server_;
  base::FakeClock mono_;
  base::FakeClock waits_;
  std::atomic<int64_t> jumpMs_{0};
  std::atomic<bool> loggedIn_{true};
  std::function<void()> onRequest_;
  std::mutex mu_;
  std::function<std::string(int64_t)> answer_;
  int requests_ = 0;
  std::string credentials_;
};

TEST_F(ClockSyncLoopTest, AnOffsetWithinTenSecondsIsServedUntilTwiceTheIntervalHasPassed) {
  answerAhead(10000);
  const std::string log = round();
  EXPECT_NE(log.find("tracing: clock sync ok"), std::string::npos) << log;
  EXPECT_NE(log.find("\"offset_ms\":10000"), std::string::npos) << log;
  EXPECT_NE(log.find("\"interval\":\"1h0m0s\""), std::string::npos) << log;
  EXPECT_EQ(CurrentOffsetMs(), 10000);
  {
    std::lock_guard g(mu_);
    EXPECT_EQ(credentials_, "") << "the time service is asked without credential";
  }
  mono_.Advance(std::chrono::hours(2) - std::chrono::nanoseconds(1));
  EXPECT_EQ(CurrentOffsetMs(), 10000);
  mono_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(CurrentOffsetMs(), 0);
}

TEST_F(ClockSyncLoopTest, AWallClockSetAfterTheCalibrationDropsIt) {
  answerAhead(-250);
  (void)round();
  EXPECT_EQ(CurrentOffsetMs(), -250);
  jumpMs_ = 99;
  EXPECT_EQ(CurrentOffsetMs(), -250) << "99 ms is no jump";
  jumpMs_ = 199;
  EXPECT_EQ(CurrentOffsetMs(), 0);
  jumpMs_ = 99;
  EXPECT_EQ(CurrentOffsetMs(), 0) << "forgotten";
}

TEST_F(ClockSyncLoopTest, FailedRoundsAreLoggedAndStoreNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ahead by more than 10 s", [&] { answerAhead(10001); }, "clock sync offset exceeds 10s"},
      {"ms zero", [&] { answerWith(R"({"ms":0})"); }, "clock sync server timestamp is outside the supported range"},
      {"ms missing", [&] { answerWith(R"({"now":1})"); }, "clock sync server timestamp is outside the supported range"},
      {"a cut answer", [&] { answerWith(R"({"ms":1700000000000,"pad":")" + std::string(2000, 'x') + "\"}"); },
       "decode clock sync response: "},
      {"the wall clock jumps during the request",
       [&] {
         answerAhead(0);
         onRequest_ = [&] { jumpMs_ += 100; };
       },
       "local clock changed during calibration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onRequest_ = nullptr;
    c.arrange();
    const std::string log = round();
    EXPECT_NE(log.find("tracing: clock sync failed"), std::string::npos) << log;
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    EXPECT_EQ(CurrentOffsetMs(), 0);
    StopClockSyncRoutine();
  }
}

TEST_F(ClockSyncLoopTest, WhileLoggedOutNothingIsAskedAndTheLoopLooksAgainEveryFiveSeconds) {
  answerAhead(40);
  loggedIn_ = false;
  (void)round();
  waits_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(waits_.BlockUntilWaiters(1));
  EXPECT_EQ(requests(), 0);
  loggedIn_ = true;
  waits_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(waits_.BlockUntilWaiters(1));
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(CurrentOffsetMs(), 40);

  // Without a tracer, a token provider or an endpoint no loop starts.
  StopClockSyncRoutine();
  SetTracer(nullptr);
  MaybeStartClockSyncRoutine();
  EXPECT_FALSE(internal::ClockSyncRunning());
}

}  // namespace
}  // namespace quillo::core::tracing
