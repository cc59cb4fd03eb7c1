#include "rer-over/ollmagent/agents/retrier.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/time.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::agents {
namespace {

using testing::ModelError;

base::Error retryAfter(int64_t ms, std::string code = "ModelInnerError", std::string message = "busy") {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.RetryAfterMs = ms;
  return llm::NewError(std::move(e));
}

// retrierFixture gives each retrier a fake clock, a fixed jitter draw and a counter of its own.
class BackoffRetrierTest : public ::testing::Test {
 protected:
  BackoffRetrierTest() {
    EXPECT_OK(registry_.SetBackend(metrics_));
    counter_ = registry_.RegisterCounter("llm_retry_delay_source_total", {"source"});
  }

  std::shared_ptr<BackoffRetrier> make(BackoffRetryConfig cfg = {}) {
    return NewBackoffRetrier(
        std::move(cfg),
        {.Clock = &clock_, .JitterRand = [this] { return jitter_; }, .DelaySourceCounter = counter_});
  }

  // waits runs one Retry and checks that it waits exactly want before granting the retry.
  void waits(BackoffRetrier& r, const base::Error& err, base::Duration want) {
    using namespace std::chrono_literals;
    std::promise<bool> done;
    auto answer = done.get_future();
    std::jthread t([&] { done.set_value(r.Retry(ctx_, {}, err).Retry); });
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(want - 1ns);
    EXPECT_EQ(clock_.Waiters(), 1u) << "the wait ended before " << base::FormatDuration(want);
    clock_.Advance(1ns);
    ASSERT_EQ(answer.wait_for(testsupport::kWaitBound), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }

  // refuses checks that Retry answers false at once, without a timer.
  void refuses(BackoffRetrier& r, const base::Error& err) {
    EXPECT_FALSE(r.Retry(ctx_, {}, err).Retry);
    EXPECT_EQ(clock_.Waiters(), 0u);
  }

  base::FakeClock clock_;
  base::Context ctx_;
  double jitter_ = 0;
  pkg::metrics::api::internal::Registry registry_;
  std::shared_ptr<pkg::metrics::api::RecordingFactory> metrics_ =
      std::make_shared<pkg::metrics::api::RecordingFactory>();
  std::shared_ptr<const pkg::metrics::api::CounterMetric> counter_;
};

TEST_F(BackoffRetrierTest, DefaultsDoubleThenRefuseAndResetStartsOver) {
  using namespace std::chrono_literals;
  auto r = make();
  const base::Error err = ModelError("ModelInnerError");
  waits(*r, err, 1s);
  waits(*r, err, 2s);
  waits(*r, err, 4s);
  refuses(*r, err);
  EXPECT_EQ(metrics_->Take(), (std::vector<std::string>{"add llm_retry_delay_source_total 1 {local}",
                                                        "add llm_retry_delay_source_total 1 {local}",
                                                        "add llm_retry_delay_source_total 1 {local}"}));
  r->Reset();
  waits(*r, err, 1s);
}

TEST_F(BackoffRetrierTest, DelayIsCappedAtMaxRetryDelay) {
  using namespace std::chrono_literals;
  auto r = make({.MaxRetries = 4, .RetryDelay = 3s});
  const base::Error err = ModelError("ModelLimitError");
  for (auto want : {3s, 6s, 10s, 10s}) waits(*r, err, want);
}

TEST_F(BackoffRetrierTest, ServerAndCodeDelays) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    BackoffRetryConfig cfg;
    base::Error err;
    double jitter;
    base::Duration want;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"retry-after beats the cap", {.RespectServerDelay = true}, retryAfter(60000), 0, 60s, "server"},
      {"message delay below the local one",
       {.RetryDelay = 2s, .RespectServerDelay = true},
       ModelError("ModelInnerError", "please try again in 1.5s"),
       0,
       2s,
       "server"},
      {"capital phrase in milliseconds",
       {.RetryDelay = 100ms, .RespectServerDelay = true},
       ModelError("ModelInnerError", "TRY AGAIN IN 200 ms"),
       0,
       200ms,
       "server"},
      {"code table", {.RespectServerDelay = true}, ModelError("RateLimited.User"), 0, 10s, "code"},
      {"code table with jitter",
       {.RespectServerDelay = true, .JitterFactor = 0.5},
       ModelError("RateLimited.User"),
       0.5,
       12500ms,
       "code"},
      {"code table, largest jitter",
       {.RespectServerDelay = true, .JitterFactor = 0.5},
       ModelError("RateLimited.User"),
       0.999,
       14995ms,
       "code"},
      {"wildcard code delay",
       {.RetryableCodes = std::vector<std::string>{"Busy.*"},
        .RespectServerDelay = true,
        .CodeDelays = std::map<std::string, int64_t>{{"Busy.*", 7}}},
       ModelError("Busy.Region", ""),
       0,
       7s,
       "code"},
      {"server delays ignored unless asked", {}, retryAfter(60000), 0, 1s, "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jitter_ = c.jitter;
    auto r = make(c.cfg);
    waits(*r, c.err, c.want);
    EXPECT_EQ(metrics_->Take(),
              std::vector<std::string>{"add llm_retry_delay_source_total 1 {" + c.source + "}"});
  }
}

TEST_F(BackoffRetrierTest, StickyServerDelayIsCapped) {
  using namespace std::chrono_literals;
  auto r = make(
      {.MaxRetryDelay = 20s, .RespectServerDelay = true, .CodeDelays = std::map<std::string, int64_t>{}});
  waits(*r, retryAfter(8000), 8s);
  // No server or code delay now: the larger of local (2 s) and 8 s, from the sticky source.
  waits(*r, ModelError("ModelInnerError"), 8s);
  EXPECT_EQ(metrics_->Take(), (std::vector<std::string>{"add llm_retry_delay_source_total 1 {server}",
                                                        "add llm_retry_delay_source_total 1 {sticky}"}));
}

TEST_F(BackoffRetrierTest, DelaysBeyondFiveMinutesEndTheRunInsteadOfParkingIt) {
  using namespace std::chrono_literals;
  auto r = make({.RespectServerDelay = true});
  std::string log = testsupport::CaptureLog([&] { refuses(*r, retryAfter(600000)); });
  EXPECT_NE(log.find("retry refused: requested delay too long"), std::string::npos) << log;
  auto table = make(
      {.RespectServerDelay = true, .CodeDelays = std::map<std::string, int64_t>{{"ModelInnerError", 3600}}});
  refuses(*table, ModelError("ModelInnerError"));
  // Exactly five minutes is still waited; a refused retry counted nothing.
  waits(*r, retryAfter(300000), 5min);
  EXPECT_EQ(metrics_->Take(), std::vector<std::string>{"add llm_retry_delay_source_total 1 {server}"});
}

TEST_F(BackoffRetrierTest, CancelledWaitAnswersFalseAtOnceUncounted) {
  using namespace std::chrono_literals;
  auto r = make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<bool> done;
  auto answer = done.get_future();
  int before = 0;
  r->SetBeforeRetry([&](const base::Error&) { ++before; });
  std::jthread t([&, c = ctx] { done.set_value(r->Retry(c, {}, ModelError("ModelInnerError")).Retry); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  cancel();
  ASSERT_EQ(answer.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(before, 1);
  EXPECT_TRUE(metrics_->Take().empty());
  t.join();
  // The cancelled retry was not counted: the next one still waits the first delay.
  waits(*r, ModelError("ModelInnerError"), 1s);
}

TEST(RetryableErrorTest, Patterns) {
  using namespace std::chrono_literals;
  const auto& yes = DefaultRetryableCodes();
  const auto& no = DefaultNonRetryableCodes();
  struct Case {
    base::Error err;
    std::vector<std::string> retryable;
    bool want;
  };
  const std::vector<Case> cases = {
      {ModelError("ModelInnerError"), yes, true},
      {ModelError("InvalidRequestParameter"), {"*"}, false},
      {ModelError("InvalidRequestParameter.Model"), {"*"}, false},
      {ModelError("InvalidRequestParameterX"), {"*"}, true},
      {ModelError("InvalidRequestParameterX"), yes, false},
      {base::New("plain"), yes, false},
      {base::New("plain"), {"*"}, true},
      {base::Errorf("turn: %w", base::Canceled), {"*"}, false},
      {ModelError("ContextDeadlineExceeded"), {"*"}, false},
      {ModelError("RateLimited.User"), {"RateLimited.*"}, true},
      {ModelError("X"), {""}, false},
      {base::Error(), {"*"}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(IsRetryableError(cases[i].err, cases[i].retryable, no), cases[i].want) << "case " << i;
  }
}

TEST(RetryConfigTest, NormalizeAndExtract) {
  using namespace std::chrono_literals;
  auto c = NormalizeBackoffRetryConfig({.RetryDelay = 5s, .MaxRetryDelay = 2s});
  EXPECT_EQ(c.MaxRetryDelay, 5s);
  EXPECT_EQ(NormalizeBackoffRetryConfig({.MaxRetries = -1}).MaxRetries, 3);
  EXPECT_EQ(NormalizeBackoffRetryConfig({.MaxRetries = 0}).MaxRetries, 0);
  EXPECT_EQ(
      NormalizeBackoffRetryConfig({.RetryableCodes = std::vector<std::string>{}}).RetryableCodes->size(), 0u);
  EXPECT_EQ(NormalizeBackoffRetryConfig({.JitterFactor = -1}).JitterFactor, 0);

  EXPECT_FALSE(ExtractServerRetryDelay(retryAfter(86400001, "X", "try again in 2s")).has_value());
  EXPECT_FALSE(ExtractServerRetryDelay(base::New("try again in 2s")).has_value());
  EXPECT_FALSE(ExtractServerRetryDelay(ModelError("X", "try again in 0s")).has_value());
  EXPECT_FALSE(ExtractServerRetryDelay(ModelError("X", "try again in 5 minutes")).has_value());
  EXPECT_EQ(ExtractServerRetryDelay(ModelError("X", "Try again in 3 seconds")),
            std::optional<base::Duration>(3s));
  EXPECT_EQ(ExtractServerRetryDelay(ModelError("X", "try again in 250milliseconds")),
            std::optional<base::Duration>(250ms));
  EXPECT_FALSE(LookupCodeRetryDelay("ModelInnerError", std::map<std::string, int64_t>{}).has_value());
  EXPECT_EQ(LookupCodeRetryDelay("ModelInnerError", std::nullopt), std::optional<base::Duration>(5s));
  EXPECT_FALSE(LookupCodeRetryDelay("", std::nullopt).has_value());
}

TEST(RetryConfigTest, ZeroRetriesAndNopNeverRetry) {
  using namespace std::chrono_literals;
  base::FakeClock clock;
  auto r = NewBackoffRetrier({.MaxRetries = 0}, {.Clock = &clock});
  EXPECT_FALSE(r->Retry(base::Context(), {}, ModelError("ModelInnerError")).Retry);
  auto nop = NopRetrier();
  auto d = nop->Retry(base::Context(), {llm::UserMessage("a")}, ModelError("ModelInnerError"));
  EXPECT_FALSE(d.Retry);
  EXPECT_EQ(d.Messages.size(), 1u);
}

}  // namespace
}  // namespace rer_over::ollmagent::agents
