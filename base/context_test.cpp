#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;


const ContextKey<std::string> kUserKey("user");
const ContextKey<std::string> kOtherUserKey("user");  // same name, different key
const ContextKey<int> kCountKey("count");

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done().Fired());
  EXPECT_OK(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.Value(kUserKey), nullptr);
  EXPECT_EQ(bg.TextValue("user"), nullptr);
}

TEST(ContextTest, ErrorTexts) {
  EXPECT_EQ(Canceled.Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Text(), "context deadline exceeded");
  const NetError* ne = As<NetError>(DeadlineExceeded);
  ASSERT_NE(ne, nullptr);
  EXPECT_TRUE(ne->Timeout());
  EXPECT_EQ(As<NetError>(Canceled), nullptr);
}

TEST(ContextTest, CancelEndsTheContextOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_OK(ctx.Err());
  EXPECT_FALSE(ctx.Done().Fired());
  int ran = 0;
  Subscription sub = AfterFunc(ctx, [&] { ++ran; });
  cancel();
  cancel();
  EXPECT_TRUE(ctx.Done().Fired());
  EXPECT_EQ(ctx.Err(), Canceled);
  EXPECT_EQ(ran, 1);
}

TEST(ContextTest, ParentEndingEndsEveryDescendant) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context valued = WithValue(child, kCountKey, 1);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(valued.Err(), Canceled);
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_FALSE(parent.Err()) << "a child's cancel must not reach its parent";
  EXPECT_OK(sibling.Err());

  cancel_parent();
  EXPECT_EQ(sibling.Err(), Canceled);
  EXPECT_TRUE(sibling.Done().Fired());
  cancel_grandchild();
  cancel_sibling();
}

TEST(ContextTest, ChildOfAnEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done().Fired());
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(parent.Done().PendingCallbacks(), 0u);
  cancel_child();
}

TEST(ContextTest, CancelCauseIsTheError) {
  const Error cause = New("shutting down");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(cause);
  cancel(New("later cause is ignored"));
  EXPECT_EQ(ctx.Err(), cause);
  EXPECT_EQ(child.Err(), cause);
  cancel_child();

  auto [plain, cancel_plain] = WithCancelCause(Context::Background());
  cancel_plain(Error());
  EXPECT_EQ(plain.Err(), Canceled);
}

TEST(ContextTest, TimeoutEndsAtTheDeadlineOfTheFakeClock) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), start + 5s);
  EXPECT_EQ(clock.Waiters(), 1u);

  clock.Advance(5s - 1ns);
  EXPECT_OK(ctx.Err());
  clock.Advance(1ns);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_TRUE(ctx.Done().Fired());
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded) << "cancel after the deadline keeps the first error";
}

TEST(ContextTest, PastDeadlineEndsAtOnceWithoutATimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Context::Background(), clock.Now() - 1s, clock);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  auto [now_ctx, cancel_now] = WithDeadline(Context::Background(), clock.Now(), clock);
  EXPECT_EQ(now_ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(clock.Waiters(), 0u);
  cancel();
  cancel_now();
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 5s, clock);
  auto [later, cancel_later] = WithTimeout(parent, 10s, clock);
  auto [earlier, cancel_earlier] = WithTimeout(parent, 2s, clock);
  auto [plain, cancel_plain] = WithCancel(parent);
  Context valued = WithValue(plain, kCountKey, 3);

  EXPECT_EQ(*later.Deadline(), start + 5s);
  EXPECT_EQ(*earlier.Deadline(), start + 2s);
  EXPECT_EQ(*plain.Deadline(), start + 5s);
  EXPECT_EQ(*valued.Deadline(), start + 5s);
  EXPECT_EQ(clock.Waiters(), 2u) << "a later deadline than the parent's needs no timer";

  clock.Advance(2s);
  EXPECT_EQ(earlier.Err(), DeadlineExceeded);
  EXPECT_OK(parent.Err());
  clock.Advance(3s);
  EXPECT_EQ(parent.Err(), DeadlineExceeded);
  EXPECT_EQ(later.Err(), DeadlineExceeded);
  EXPECT_EQ(valued.Err(), DeadlineExceeded);
  cancel_parent();
  cancel_later();
  cancel_earlier();
  cancel_plain();
}

TEST(ContextTest, CancelStopsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h, clock);
  EXPECT_EQ(clock.Waiters(), 1u);
  cancel();
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(2h);
  EXPECT_EQ(ctx.Err(), Canceled);
}

TEST(ContextTest, ParentCancelStopsTheChildsTimer) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h, clock);
  cancel_parent();
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(clock.Waiters(), 0u);
  cancel_child();
}

TEST(ContextTest, RealClockTimeoutEnds) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  ASSERT_TRUE(ctx.Done().WaitFor(testsupport::kWaitBound));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  cancel();
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  FakeClock clock;
  auto [parent, cancel] =
      WithTimeout(WithValue(Context::Background(), kUserKey, std::string("ann")), 1s, clock);
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_EQ(parent.Err(), Canceled);
  EXPECT_OK(detached.Err());
  EXPECT_FALSE(detached.Done().Fired());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_OK(child.Err());
  ASSERT_NE(detached.Value(kUserKey), nullptr);
  EXPECT_EQ(*detached.Value(kUserKey), "ann");
  EXPECT_EQ(*child.Value(kUserKey), "ann");
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled);
}

TEST(ContextTest, ValuesAreFoundAlongTheParentChain) {
  Context ctx = WithValue(Context::Background(), kUserKey, std::string("ann"));
  ctx = WithTextValue(ctx, "trace-id", std::any(std::string("t-1")));
  auto [cancellable, cancel] = WithCancel(ctx);
  Context inner = WithValue(cancellable, kCountKey, 7);
  Context shadowed = WithValue(inner, kUserKey, std::string("bob"));

  ASSERT_NE(inner.Value(kUserKey), nullptr);
  EXPECT_EQ(*inner.Value(kUserKey), "ann");
  EXPECT_EQ(*shadowed.Value(kUserKey), "bob") << "the nearest value wins";
  EXPECT_EQ(*inner.Value(kUserKey), "ann") << "the parent keeps its own value";
  EXPECT_EQ(*inner.Value(kCountKey), 7);
  EXPECT_EQ(ctx.Value(kCountKey), nullptr);
  EXPECT_EQ(inner.Value(kOtherUserKey), nullptr) << "keys compare by identity, not by name";

  const std::any* trace = shadowed.TextValue("trace-id");
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*trace), "t-1");
  EXPECT_EQ(shadowed.TextValue("trace"), nullptr);
  EXPECT_EQ(shadowed.TextValue("user"), nullptr) << "typed and text keys are separate";
  EXPECT_EQ(shadowed.Lookup(&kCountKey), inner.Lookup(&kCountKey));
  cancel();
}

TEST(ContextTest, AValueIsReleasedWithTheLastContextThatHoldsIt) {
  static const ContextKey<std::shared_ptr<int>> kHeldKey("held");
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  {
    auto [cancellable, cancel] = WithCancel(WithValue(Context::Background(), kHeldKey, std::move(held)));
    Context child = WithTextValue(cancellable, "k", std::any(std::string("v")));
    ASSERT_NE(child.Value(kHeldKey), nullptr);
    EXPECT_EQ(**child.Value(kHeldKey), 1);
    cancel();
    EXPECT_FALSE(weak.expired()) << "an ended context still holds its values";
  }
  EXPECT_TRUE(weak.expired());
}

TEST(ContextTest, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  Subscription keep = AfterFunc(ctx, [&] { ++kept; });
  Subscription drop = AfterFunc(ctx, [&] { ++dropped; });
  drop.Cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  Subscription after = AfterFunc(ctx, [&] { ++late; });
  EXPECT_EQ(late, 1) << "on an ended context it runs at once";
}

TEST(ContextTest, EndedChildrenLeaveNoCallbackOnALongLivedParent) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel] = WithCancel(WithValue(parent, kCountKey, i));
    auto [timed, cancel_timed] = WithTimeout(child, 1h, clock);
    cancel_timed();
    cancel();
  }
  EXPECT_EQ(parent.Done().PendingCallbacks(), 0u);
  EXPECT_EQ(clock.Waiters(), 0u);

  for (int i = 0; i < 100; ++i) {
    auto [child, cancel] = WithTimeout(parent, 1s, clock);
  }
  EXPECT_EQ(parent.Done().PendingCallbacks(), 100u);
  clock.Advance(1s);
  EXPECT_EQ(parent.Done().PendingCallbacks(), 0u) << "children ended by their deadline unregister too";
  cancel_parent();
}

TEST(ContextTest, ConcurrentCancelsOfParentAndChild) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(parent);
    std::atomic<int> after = 0;
    Subscription sub = AfterFunc(child, [&] { ++after; });
    std::thread a([&] { cancel_parent(); });
    std::thread b([&] { cancel_child(); });
    a.join();
    b.join();
    ASSERT_TRUE(child.Done().Fired());
    ASSERT_EQ(after, 1);
    ASSERT_EQ(parent.Done().PendingCallbacks(), 0u);
  }
}

TEST(ContextTest, DroppedContextStillEndsWithItsParent) {
  // AfterFunc on a context nobody holds any more still runs when the parent ends.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  int ran = 0;
  Subscription sub = AfterFunc(WithCancel(parent).first, [&] { ++ran; });
  cancel_parent();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace base
