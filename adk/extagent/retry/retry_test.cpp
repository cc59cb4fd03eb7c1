#include "adk/extagent/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "adk/extagent/extagent_testing.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace adk::extagent::retry {
namespace {

namespace llm = rer_over::ollmagent::llm;
using testing::EventChannel;
using namespace std::chrono_literals;

base::Error modelErr(std::string code, std::string message = "failed", int64_t retryAfterMs = 0) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.RetryAfterMs = retryAfterMs;
  return llm::NewError(std::move(e));
}

int64_t delayOf(const std::shared_ptr<const testing::v3::Event>& ev) {
  auto s = testing::v3::As<testing::v3::ComponentStart>(ev.get());
  if (!s) return -1;
  const std::string raw = testing::RawOf(s->Payload);
  const auto at = raw.find("\"delay\":");
  return std::stoll(raw.substr(at + 8));
}

// retryHarness runs Retry on a task of its own, reads the wait from the notice and lets the fake
// clock pass exactly that long.
struct retryHarness {
  base::FakeClock clock;
  EventChannel ch;
  std::atomic<int> ids{0};
  std::shared_ptr<BackoffChannelRetrier> r;

  explicit retryHarness(agents::BackoffRetryConfig cfg, BackoffChannelOptions opts = {}) {
    opts.Clock = &clock;
    opts.IDGen = [this] { return std::to_string(++ids); };
    r = NewBackoffChannelRetrier(std::move(cfg), std::move(opts));
    r->SetChannel(ch);
  }
  // attempt returns the wait in milliseconds, or -1 when no retry was granted.
  int64_t attempt(const base::Error& err) {
    const size_t before = ch.Events().size();
    auto fut =
        std::async(std::launch::async, [&] { return r->Retry(base::Context::Background(), {}, err).Retry; });
    // Either the retry is refused at once or it waits on the clock.
    while (clock.Waiters() == 0) {
      if (fut.wait_for(1ms) == std::future_status::ready) {
        EXPECT_FALSE(fut.get());
        return -1;
      }
    }
    EXPECT_TRUE(ch.WaitFor(before + 1));
    const int64_t ms = delayOf(ch.Events().at(before));
    clock.Advance(std::chrono::milliseconds(ms));
    EXPECT_TRUE(fut.get());
    EXPECT_EQ(ch.Events().size(), before + 2);
    return ms;
  }
};

TEST(BackoffChannelRetrier, WaitsDoubleUpToTheCap) {
  retryHarness h({.MaxRetries = 10});
  std::vector<int64_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(h.attempt(modelErr("ModelLimitError")));
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 10000, 10000}));
  auto start = testing::v3::As<testing::v3::ComponentStart>(h.ch.Events()[0].get());
  EXPECT_EQ(start->Type, "c_retry");
  EXPECT_EQ(testing::RawOf(start->Payload), R"({"delay":1000,"text":"请求模型失败，正在为您重试，请稍后"})");
  EXPECT_EQ(h.ch.Lines()[1], "end c_retry 1");
}

TEST(BackoffChannelRetrier, LimitAndResetCountAttempts) {
  retryHarness h({.MaxRetries = 2});
  EXPECT_EQ(h.attempt(modelErr("ModelLimitError")), 1000);
  EXPECT_EQ(h.attempt(modelErr("ModelLimitError")), 2000);
  EXPECT_EQ(h.attempt(modelErr("ModelLimitError")), -1);
  h.r->Reset();
  EXPECT_EQ(h.attempt(modelErr("ModelLimitError")), 1000);

  retryHarness none({.MaxRetries = 0});
  EXPECT_EQ(none.attempt(modelErr("ModelLimitError")), -1);
  EXPECT_TRUE(none.ch.Events().empty());
}

// What the endpoint refused as it is comes back the same: never asked again, whatever the codes
// allow; the same failure without that mark is retried.
TEST(BackoffChannelRetrier, AnErrorNotWorthRepeatingIsNeverRetried) {
  retryHarness h({.MaxRetries = 5, .RetryableCodes = std::vector<std::string>{"*"}});
  llm::Error refused;
  refused.Code = "OpenAIError";
  refused.Message = R"({"error":{"type":"invalid_request_error"}})";
  EXPECT_EQ(h.attempt(llm::NewFinalError(refused)), -1);
  EXPECT_EQ(h.attempt(base::Errorf("stream: %w", llm::NewFinalError(refused))), -1);
  EXPECT_TRUE(h.ch.Events().empty());
  EXPECT_EQ(h.attempt(llm::NewError(refused)), 1000);
}

TEST(BackoffChannelRetrier, HonoursServerDelays) {
  retryHarness h({.MaxRetries = 10, .RespectServerDelay = true});
  EXPECT_EQ(h.attempt(modelErr("EmptyToolCalls", "busy", 3000)), 3000);
  EXPECT_EQ(h.attempt(modelErr("EmptyToolCalls", "busy")), 3000);  // max(2 s, the last server delay)

  // A short backoff, so that the server's delay is what counts.
  retryHarness quick({.MaxRetries = 10, .RetryDelay = 100ms, .RespectServerDelay = true});
  struct row {
    std::string message;
    int64_t retryAfterMs;
    int64_t want;
  };
  for (const row& c : std::vector<row>{{"please try again in 1.5s", 0, 1500},
                                       {"Try again in 250ms", 0, 250},
                                       {"try again in 0s", 0, 100},
                                       {"try again in 1.5s", 90'000'000, 100}}) {
    quick.r->Reset();
    EXPECT_EQ(quick.attempt(modelErr("EmptyToolCalls", c.message, c.retryAfterMs)), c.want) << c.message;
  }
  // No hint: the per-code table (10 s for a rate limit).
  h.r->Reset();
  EXPECT_EQ(h.attempt(modelErr("ModelLimitError")), 10000);
}

TEST(BackoffChannelRetrier, RefusesDelaysAboveFiveMinutes) {
  retryHarness h({.MaxRetries = 10, .RespectServerDelay = true});
  EXPECT_EQ(h.attempt(modelErr("EmptyToolCalls", "try again in 301s")), -1);
  EXPECT_TRUE(h.ch.Events().empty());
  EXPECT_EQ(h.attempt(modelErr("EmptyToolCalls", "try again in 300s")), 300000);
  retryHarness table({.MaxRetries = 10, .RespectServerDelay = true, .CodeDelays = {{{"Slow", 600}}}});
  EXPECT_EQ(table.attempt(modelErr("Slow")), -1);

  // A table entry at the cap with jitter on top waits longer than the cap: refused, and it leaves
  // no sticky delay behind. Without jitter the same entry is honoured.
  double draw = 0.9;
  retryHarness jittered({.MaxRetries = 10,
                         .RespectServerDelay = true,
                         .CodeDelays = {{{"EmptyToolCalls", 300}}},
                         .JitterFactor = 0.5},
                        {.JitterRand = [&draw] { return draw; }});
  EXPECT_EQ(jittered.attempt(modelErr("EmptyToolCalls")), -1);
  EXPECT_TRUE(jittered.ch.Events().empty());
  EXPECT_EQ(jittered.attempt(modelErr("ModelLimitError")), 1000);
  draw = 0;
  EXPECT_EQ(jittered.attempt(modelErr("EmptyToolCalls")), 300000);
}

TEST(BackoffChannelRetrier, CancelledWaitSendsTheNoticeAndGivesUp) {
  base::FakeClock clock;
  EventChannel ch;
  auto r = NewBackoffChannelRetrier({}, {.IDGen = [] { return std::string("9"); }, .Clock = &clock});
  r->SetChannel(ch);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool granted = true;
  std::jthread t([&, ctx = ctx] { granted = r->Retry(ctx, {}, modelErr("ModelLimitError")).Retry; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  t.join();
  EXPECT_FALSE(granted);
  EXPECT_EQ(ch.Lines(), (std::vector<std::string>{"start c_retry 9 ", "end c_retry 9"}));
  // Not counted: the next attempt waits the first delay again (and the context is over now).
  EXPECT_FALSE(r->Retry(ctx, {}, modelErr("ModelLimitError")).Retry);
}

TEST(Classifiers, DecideByCodeAndText) {
  struct row {
    std::string mode;
    base::Error err;
    bool want;
  };
  const std::vector<row> rows = {
      {"whitelist", modelErr("ModelLimitError"), true},
      {"whitelist", modelErr("Other", "connection reset by peer"), false},
      {"transport", modelErr("ModelLimitError"), false},
      {"transport", modelErr("Other", "connection reset by peer"), true},
      {"transport", modelErr("RateLimited.queueTimeout", "queue timeout"), false},
      {"transport", modelErr("BadRequest", "connection reset"), false},
      {"transport", base::New("read: ETIMEDOUT"), true},
      {"both", modelErr("ModelLimitError"), true},
      {"both", modelErr("Other", "socket hang up"), true},
      {"both", modelErr("Other", "bad input"), false},
      {"unknown-mode", modelErr("ModelLimitError"), true},
      {"whitelist", base::Canceled, false},
  };
  for (const auto& c : rows) {
    UnifiedRetryConfig cfg;
    cfg.ClassifierMode = c.mode;
    EXPECT_EQ(NewUnifiedRetrier(&cfg, nullptr, nullptr)->IsRetryable(c.err), c.want)
        << c.mode << " " << c.err.Text();
  }
  EXPECT_TRUE(ErrorCodeClassifier({"A.*"}, {}).IsRetryable(modelErr("A.b")));
  EXPECT_FALSE(ErrorCodeClassifier({"A.*"}, {}).IsRetryable(modelErr("AB")));
  EXPECT_FALSE(ErrorCodeClassifier({"*"}, {"A"}).IsRetryable(modelErr("A")));
}

TEST(UnifiedRetrier, ConvertsTheCentreRecord) {
  rer_over::configcenter::configs::LLMRetryConfig c;
  c.MaxRetries = 0;
  c.RetryDelay = 500;
  c.RetryableCodes = std::vector<std::string>{};
  c.NonRetryableCodes = std::vector<std::string>{"X"};
  c.JitterFactor = 3;
  c.JitterEnabled = true;
  UnifiedRetryConfig u = FromCenterConfig(c);
  EXPECT_EQ(u.MaxRetries, 0);
  EXPECT_EQ(u.RetryDelay, 500ms);
  EXPECT_EQ(u.MaxRetryDelay, 10s);
  EXPECT_EQ(u.RetryableCodes, std::vector<std::string>{});
  EXPECT_FALSE(u.NonRetryableCodes.has_value());  // assembly copies it itself
  EXPECT_EQ(u.ChannelNotifyText, DefaultNotifyText);

  rer_over::configcenter::configs::LLMRetryConfig absent;
  absent.MaxRetries = -1;
  UnifiedRetryConfig d = FromCenterConfig(absent);
  EXPECT_EQ(d.MaxRetries, 3);
  EXPECT_EQ(d.RetryableCodes->size(), 7u);

  // Unified retriers ignore server delays; notices only when enabled.
  EXPECT_FALSE(u.ToBackoffRetryConfig().RespectServerDelay);
  EXPECT_FALSE(NewUnifiedRetrier(&u, nullptr, [] { return std::string("1"); })->Notifies());
  u.ChannelNotifyEnabled = true;
  EXPECT_TRUE(NewUnifiedRetrier(&u, nullptr, [] { return std::string("1"); })->Notifies());
}

TEST(UnifiedRetrier, JitterStaysUnderTheCap) {
  UnifiedRetryConfig cfg;
  cfg.JitterEnabled = true;
  cfg.JitterFactor = 3;  // clamped to 1
  cfg.ChannelNotifyEnabled = true;
  cfg.MaxRetries = 5;
  base::FakeClock clock;
  EventChannel ch;
  auto r = NewUnifiedRetrier(&cfg, &ch, [] { return std::string("1"); },
                             {.Clock = &clock, .JitterRand = [] { return 0.999; }});
  for (int i = 0; i < 5; ++i) {
    std::jthread t([&] { (void)r->Retry(base::Context::Background(), {}, modelErr("ModelLimitError")); });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    ASSERT_TRUE(ch.WaitFor(2 * i + 1));
    const int64_t ms = delayOf(ch.Events().at(2 * i));
    EXPECT_LE(ms, 10000);
    clock.Advance(std::chrono::milliseconds(ms) + 1ms);
  }
  EXPECT_GT(delayOf(ch.Events().at(0)), 1500);  // 1 s plus nearly all of 1 s of jitter
}

}  // namespace
}  // namespace adk::extagent::retry
