#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testsupport/gate.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"
#include "unified-tracing/sdk/log/log_testing.h"
#include "unified-tracing/sdk/pipeline/pipeline.h"

namespace unified_tracing::sdk::pipeline {
namespace {

namespace qcv = ::unified_tracing::sdk::conventions;

// deliveries collects what the workers apply and lets a test wait for a number of them.
struct deliveries {
  void add(std::vector<otel::Attribute> attrs) {
    std::lock_guard l(mu);
    got.push_back(std::move(attrs));
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testsupport::kWaitBound, [&] { return got.size() >= n; });
  }
  std::vector<std::vector<otel::Attribute>> all() {
    std::lock_guard l(mu);
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<otel::Attribute>> got;
};

std::unique_ptr<SanitizeTask> plainTask(AsyncQueue& q, std::string key, std::string value, deliveries& d,
                                        Lane lane = Lane::Fast) {
  auto t = q.AcquireTask();
  t->Lane = lane;
  t->Key = std::move(key);
  t->RawValue = std::move(value);
  t->Apply = [&d](std::vector<otel::Attribute> attrs) { d.add(std::move(attrs)); };
  return t;
}

// heldApply blocks the worker that runs it until the gate opens, and counts the workers it holds.
struct heldWorkers {
  testsupport::Gate gate;
  deliveries entered;
  std::function<void(std::vector<otel::Attribute>)> apply() {
    return [this](std::vector<otel::Attribute>) {
      entered.add({});
      (void)gate.Wait();
    };
  }
};

TEST(AsyncQueueTest, LanesAreBoundedBySizeSlotsAndBytes) {
  AsyncQueuePtr q = NewAsyncQueue(NewProcessor(), DefaultAsyncSanitizeConfig());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Stats().String(), "submitted=0 fast={completed=0 dropped=0 inFlight=0} slow={completed=0 dropped=0 inFlight=0}");
  deliveries d;
  // A task of exactly the largest size is taken; a 5 MiB one is refused for its size.
  auto slow = plainTask(*q, "gen_ai.tool.input", std::string(4 << 20, 'a'), d, Lane::Slow);
  EXPECT_EQ(q->Submit(slow), base::Error());
  auto huge = plainTask(*q, "gen_ai.tool.input", std::string(5 << 20, 'a'), d);
  EXPECT_EQ(q->Submit(huge), ErrLaneAtCapacity);
  ASSERT_NE(huge, nullptr);  // the caller keeps a refused task
  EXPECT_EQ(q->Stats().FastDroppedSize, 1u);
  ASSERT_TRUE(d.waitFor(1));
  EXPECT_EQ(d.all()[0], std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.tool.input", std::string(4 << 20, 'a'))});

  // Four fast workers held, 2,048 tasks queued: the next is refused and reserves nothing.
  heldWorkers held;
  for (int i = 0; i < 4; ++i) {
    auto t = plainTask(*q, "k", "v", d);
    t->Apply = held.apply();
    ASSERT_EQ(q->Submit(t), base::Error());
  }
  ASSERT_TRUE(held.entered.waitFor(4));
  for (int i = 0; i < 2048; ++i) {
    auto t = plainTask(*q, "k", std::string(1024, 'q'), d);
    ASSERT_EQ(q->Submit(t), base::Error()) << i;
  }
  const int64_t before = q->Stats().FastInFlight;
  EXPECT_EQ(before, 4 + 2048 * 1024);
  auto one = plainTask(*q, "k", "v", d);
  EXPECT_EQ(q->Submit(one), ErrLaneAtCapacity);
  EXPECT_EQ(q->Stats().FastDroppedQueue, 1u);
  EXPECT_EQ(q->Stats().FastInFlight, before);
  q->ReleaseTask(std::move(one));

  // Shutting down refuses new tasks while the queued ones are still applied.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(q->Shutdown(cancelled), base::Canceled);
  auto late = plainTask(*q, "k", "v", d);
  EXPECT_EQ(q->Submit(late).Text(), "async queue: stopped");
  held.gate.Open();
  EXPECT_EQ(q->Shutdown(base::Context::Background()), base::Error());
  EXPECT_EQ(d.all().size(), 1u + 2048u);
  const QueueStats s = q->Stats();
  EXPECT_EQ(s.FastCompleted, 4u + 2048u);
  EXPECT_EQ(s.SlowCompleted, 1u);
  EXPECT_EQ(s.FastInFlight, 0);
  EXPECT_EQ(s.Submitted, 1u + 4u + 2048u);
}

// Drain waits for the tasks accepted before it, within its context, and leaves the queue open; a
// queue never used shuts down at once.
TEST(AsyncQueueTest, DrainWaitsForWhatWasAcceptedAndTheQueueStaysOpen) {
  AsyncQueuePtr unused = NewAsyncQueue(NewProcessor(), DefaultAsyncSanitizeConfig());
  ASSERT_NE(unused, nullptr);
  EXPECT_EQ(unused->Drain(base::Context::Background()), base::Error());
  EXPECT_EQ(unused->Shutdown(base::Context::Background()), base::Error());

  AsyncQueuePtr q = NewAsyncQueue(NewProcessor(), DefaultAsyncSanitizeConfig());
  deliveries d;
  heldWorkers held;
  auto blocked = plainTask(*q, "k", "v", d);
  blocked->Apply = held.apply();
  ASSERT_EQ(q->Submit(blocked), base::Error());
  auto queued = plainTask(*q, "k", "w", d);
  ASSERT_EQ(q->Submit(queued), base::Error());
  ASSERT_TRUE(held.entered.waitFor(1));
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(q->Drain(cancelled), base::Canceled) << "a task is still held";
  std::thread drain([&] { EXPECT_EQ(q->Drain(base::Context::Background()), base::Error()); });
  held.gate.Open();
  drain.join();
  EXPECT_EQ(q->Stats().FastCompleted, 2u);
  EXPECT_EQ(d.all().size(), 1u) << "the queued task was delivered before Drain returned";
  auto after = plainTask(*q, "k", "x", d);
  EXPECT_EQ(q->Submit(after), base::Error()) << "the queue stays open";
  EXPECT_EQ(q->Drain(base::Context::Background()), base::Error());
  EXPECT_EQ(d.all().size(), 2u);
  EXPECT_EQ(q->Shutdown(base::Context::Background()), base::Error());
}

TEST(AsyncQueueTest, ByteBudgetAndDisabledQueue) {
  AsyncSanitizeConfig cfg = DefaultAsyncSanitizeConfig();
  cfg.FastLane = {.Workers = 1, .ByteBudget = 10, .MaxTaskBytes = 10, .QueueDepth = 8};
  AsyncQueuePtr q = NewAsyncQueue(nullptr, cfg);
  deliveries d;
  heldWorkers held;
  auto first = plainTask(*q, "k", "123456", d);
  first->Apply = held.apply();
  ASSERT_EQ(q->Submit(first), base::Error());
  ASSERT_TRUE(held.entered.waitFor(1));
  auto second = plainTask(*q, "k", "12345", d);
  EXPECT_EQ(q->Submit(second), ErrLaneAtCapacity);
  EXPECT_EQ(q->Stats().FastDroppedBudget, 1u);
  held.gate.Open();
  EXPECT_EQ(q->Shutdown(base::Context::Background()), base::Error());
  cfg.Enabled = false;
  EXPECT_EQ(NewAsyncQueue(nullptr, cfg), nullptr);
}

// throwingSanitizer stands for a fault deep in the encoding.
struct throwingSanitizer final : sanitize::Sanitizer {
  std::string Sanitize(std::string_view) const override { throw std::runtime_error("boom"); }
};

TEST(AsyncQueueTest, EveryTaskDeliversOnceEvenWhenItsEncodingFails) {
  log::testing::ScopedBusinessLog logs;
  testsupport::ScopedEnv trim("ZEB_MESSAGE_TRIM", "on");
  AsyncQueuePtr q = NewAsyncQueue(NewProcessor({WithSanitizer(std::make_shared<throwingSanitizer>())}),
                                  DefaultAsyncSanitizeConfig());
  deliveries d;
  auto faulty = plainTask(*q, "gen_ai.tool.output", "out", d);
  faulty->Stage = StageSanitize;
  ASSERT_EQ(q->Submit(faulty), base::Error());
  ASSERT_TRUE(d.waitFor(1));
  EXPECT_EQ(d.all()[0], std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.tool.output", "[redacted: sanitizer overloaded]")});

  // A registry encoding that fails gives no attribute; a list that fails otherwise, the placeholder.
  auto registry = q->AcquireTask();
  registry->Key = "gen_ai.input.messages";
  registry->InputMsgs = {{.Role = "assistant", .Parts = std::vector<qcv::Part>{qcv::TextPart{.Content = "x"}}}};
  registry->TrimCtx = std::make_shared<TrimContext>(TrimContext{.Operation = "chat", .ConversationID = "c"});
  registry->Apply = [&d](std::vector<otel::Attribute> attrs) { d.add(std::move(attrs)); };
  ASSERT_EQ(q->Submit(registry), base::Error());
  ASSERT_TRUE(d.waitFor(2));
  EXPECT_TRUE(d.all()[1].empty());
  EXPECT_EQ(q->Shutdown(base::Context::Background()), base::Error());
  EXPECT_EQ(q->Stats().FastInFlight, 0);

  AsyncQueuePtr bare = NewAsyncQueue(nullptr, DefaultAsyncSanitizeConfig());
  auto broken = bare->AcquireTask();
  broken->Key = "gen_ai.input.messages";
  broken->InputMsgs = {{.Role = "user", .Parts = std::vector<qcv::Part>{qcv::GenericPart{"{not json"}}}};
  broken->Apply = [&d](std::vector<otel::Attribute> attrs) { d.add(std::move(attrs)); };
  ASSERT_EQ(bare->Submit(broken), base::Error());
  ASSERT_TRUE(d.waitFor(3));
  EXPECT_EQ(d.all()[2], std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.input.messages", "[redacted: sanitizer overloaded]")});

  const auto msgs = logs.Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "async queue: worker panic recovered: boom"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "async queue: registry EncodeInputMessages failed: pipeline: assistant message at index 0 has no id "
                      "and cannot align from previous output"),
            msgs.end());
}

}  // namespace
}  // namespace unified_tracing::sdk::pipeline
