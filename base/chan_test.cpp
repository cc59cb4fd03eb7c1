#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;


TEST(ChanTest, QueuesInOrderUpToCapacity) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  Context bg;
  EXPECT_OK(ch.Send(bg, "a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c")) << "full";
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(bg).value(), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(Chan<int>(0).Cap(), 1u) << "capacity 0 holds one value";
}

TEST(ChanTest, CopiesShareTheQueue) {
  Chan<int> a(1);
  Chan<int> b = a;
  ASSERT_TRUE(a.TrySend(7));
  EXPECT_EQ(b.TryRecv(), 7);
  b.Close();
  EXPECT_TRUE(a.Closed());
}

TEST(ChanTest, CloseRefusesSendsAndDrainsBeforeReportingClosed) {
  Chan<int> ch(3);
  Context bg;
  ASSERT_OK(ch.Send(bg, 1));
  ASSERT_OK(ch.Send(bg, 2));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.Send(bg, 3), ErrChanClosed);
  EXPECT_EQ(ErrChanClosed.Text(), "channel closed");
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(bg).value(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  auto r = ch.Recv(bg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrChanClosed);

  // A closed channel reports closed even to a caller whose context has ended.
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_EQ(ch.Recv(ctx).error(), ErrChanClosed);
  EXPECT_EQ(ch.Send(ctx, 4), ErrChanClosed);
}

TEST(ChanTest, EndedContextGivesUpOnlyWhenItWouldWait) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ch.Send(ctx, 1)) << "room: no wait, so the context does not matter";
  EXPECT_EQ(ch.Send(ctx, 2), Canceled);
  EXPECT_EQ(ch.Len(), 1u) << "a refused value is not queued";
  EXPECT_EQ(ch.Recv(ctx).value(), 1);
  EXPECT_EQ(ch.Recv(ctx).error(), Canceled);
}

TEST(ChanTest, SendWaitsForRoomUntilTheDeadline) {
  FakeClock clock;
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  Error sent = New("not yet");
  std::thread sender([&, &ctx = ctx] { sent = ch.Send(ctx, 2); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  clock.Advance(5s);
  sender.join();
  EXPECT_EQ(sent, DeadlineExceeded);
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.TryRecv(), 1);
  cancel();
}

TEST(ChanTest, RecvWaitsUntilCancelled) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal waiting;
  Result<int> got = 0;
  std::thread receiver([&, &ctx = ctx] {
    waiting.Fire();
    got = ch.Recv(ctx);
  });
  ASSERT_TRUE(waiting.WaitFor(testsupport::kWaitBound));
  cancel();
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Canceled);
}

TEST(ChanTest, BackPressureHoldsTheProducerUntilTheConsumerTakes) {
  Chan<int> ch(2);
  Context bg;
  std::atomic<int> sent = 0;
  std::thread producer([&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_OK(ch.Send(bg, i));
      ++sent;
    }
    ch.Close();
  });
  std::vector<int> got;
  for (;;) {
    auto v = ch.Recv(bg);
    if (!v) {
      EXPECT_EQ(v.error(), ErrChanClosed);
      break;
    }
    // The producer can be at most the queue's capacity ahead of what was taken, plus one value it
    // was handed room for by this Recv.
    EXPECT_LE(sent.load(), static_cast<int>(got.size()) + 1 + 2);
    got.push_back(*v);
  }
  producer.join();
  std::vector<int> want(10);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

TEST(ChanTest, CloseWakesEveryWaiter) {
  Chan<int> empty(1), full(1);
  ASSERT_TRUE(full.TrySend(0));
  Context bg;
  WaitGroup started;
  std::atomic<int> closed_seen = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    started.Add(2);
    threads.emplace_back([&] {
      started.Done();
      if (empty.Recv(bg).error() == ErrChanClosed) ++closed_seen;
    });
    threads.emplace_back([&] {
      started.Done();
      if (full.Send(bg, 1) == ErrChanClosed) ++closed_seen;
    });
  }
  started.Wait();
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed_seen, 6);
}

// A reader that holds no thread arms WhenReady: it runs once per arming, when a value can be taken
// or the channel has closed, and never while the lock of the send or close is held.
TEST(ChanTest, WhenReadyRunsOncePerArmingWhenAValueOrTheCloseComes) {
  struct Case {
    const char* name;
    bool valueFirst;                            // a value is there before the arming
    std::function<void(Chan<int>&)> afterArm;  // what happens once armed
    int runs;                                   // times the armed fn has run at the end
  };
  const std::vector<Case> cases = {
      {"a value there already runs it at once", true, [](Chan<int>&) {}, 1},
      {"nothing comes: it stays armed", false, [](Chan<int>&) {}, 0},
      {"a send runs it", false, [](Chan<int>& ch) { ASSERT_TRUE(ch.TrySend(1)); }, 1},
      {"two sends run it once", false,
       [](Chan<int>& ch) {
         ASSERT_TRUE(ch.TrySend(1));
         ASSERT_TRUE(ch.TrySend(2));
       },
       1},
      {"the close runs it", false, [](Chan<int>& ch) { ch.Close(); }, 1},
      {"a disarmed fn never runs", false,
       [](Chan<int>& ch) {
         ch.WhenReady(nullptr);
         ASSERT_TRUE(ch.TrySend(1));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(2);
    if (c.valueFirst) {
      ASSERT_TRUE(ch.TrySend(0));
    }
    int runs = 0;
    ch.WhenReady([&] {
      ++runs;
      // The channel's lock is free: what runs here may take from it or arm again.
      (void)ch.TryRecv();
      (void)ch.Len();
    });
    c.afterArm(ch);
    EXPECT_EQ(runs, c.runs);
  }
}

// A reader that takes what there is and arms again from its wake-up gets every value a producer
// sends, in order, on a thread of the producer's.
TEST(ChanTest, AReaderWokenByWhenReadyGetsEveryValueInOrder) {
  Chan<int> ch(4);
  std::vector<int> got;
  Signal closed;
  std::function<void()> drain = [&] {
    while (auto v = ch.TryRecv()) got.push_back(*v);
    if (ch.Closed() && ch.Len() == 0) {
      closed.Fire();
      return;
    }
    ch.WhenReady(drain);
  };
  ch.WhenReady(drain);
  std::thread producer([&] {
    Context bg;
    for (int i = 0; i < 1000; ++i) ASSERT_OK(ch.Send(bg, i));
    ch.Close();
  });
  EXPECT_TRUE(closed.WaitFor(testsupport::kWaitBound));
  producer.join();
  std::vector<int> want(1000);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

TEST(ChanTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  Chan<int> ch(8);
  Context bg;
  std::vector<std::vector<int>> got(kConsumers);
  TaskGroup consumers(Context::Background());
  for (int c = 0; c < kConsumers; ++c) {
    consumers.Go([&, c] {
      while (auto v = ch.Recv(bg)) got[c].push_back(*v);
    });
  }
  {
    TaskGroup producers(Context::Background());
    for (int p = 0; p < kProducers; ++p) {
      producers.Go([&, p] {
        for (int i = 0; i < kEach; ++i) ASSERT_FALSE(ch.Send(bg, p * kEach + i));
      });
    }
  }
  ch.Close();
  consumers.Wait();
  std::vector<int> all;
  for (auto& g : got) {
    // Each consumer sees each producer's values in the order they were sent.
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(ChanTest, ReceiversGivingUpNeverLoseAValue) {
  // Receivers whose contexts end while values arrive: every value sent is either received or still
  // queued afterwards.
  constexpr int kValues = 3000;
  Chan<int> ch(1);
  Context bg;
  std::atomic<int> received = 0;
  std::atomic<bool> done = false;
  TaskGroup receivers(Context::Background());
  for (int r = 0; r < 4; ++r) {
    receivers.Go([&] {
      while (!done) {
        auto [ctx, cancel] = WithCancel(bg);
        std::thread canceller([&cancel = cancel] { cancel(); });
        if (ch.Recv(ctx)) ++received;
        canceller.join();
      }
    });
  }
  for (int i = 0; i < kValues; ++i) ASSERT_FALSE(ch.Send(bg, i));
  done = true;
  receivers.Wait();
  int left = 0;
  while (ch.TryRecv()) ++left;
  EXPECT_EQ(received + left, kValues);
}

TEST(ChanTest, ContextEndingWhileRegisteringDoesNotDeadlock) {
  // The context ends between the wait's start and its registration on Done: the wake-up then runs
  // on the waiting thread itself.
  for (int round = 0; round < 2000; ++round) {
    Chan<int> ch(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&cancel = cancel] { cancel(); });
    auto r = ch.Recv(ctx);
    canceller.join();
    ASSERT_EQ(r.error(), Canceled);
    ASSERT_TRUE(ch.TrySend(1));
    auto [ctx2, cancel2] = WithCancel(Context::Background());
    std::thread canceller2([&cancel2 = cancel2] { cancel2(); });
    ASSERT_EQ(ch.Send(ctx2, 2), Canceled);
    canceller2.join();
  }
}

}  // namespace
}  // namespace base
