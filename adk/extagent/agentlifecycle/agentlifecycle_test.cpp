#include "adk/extagent/agentlifecycle/agentlifecycle.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::extagent::agentlifecycle {
namespace {

struct countingCloser : Closer {
  int closes = 0;
  bool ctxDone = false;
  base::Error fail;
  base::Error Close(const base::Context& ctx) override {
    ++closes;
    ctxDone = static_cast<bool>(ctx.Err());
    return fail;
  }
};

TEST(AgentLifecycle, WithoutOwnerNothingIsKept) {
  auto c = std::make_shared<countingCloser>();
  EXPECT_OK(Register(base::Context::Background(), c));
  EXPECT_EQ(c->closes, 0);
}

TEST(AgentLifecycle, OwnerClosesWhatWasRegisteredOnce) {
  auto owner = std::make_shared<Owner>();
  auto ctx = WithOwner(base::Context::Background(), owner);
  auto a = std::make_shared<countingCloser>(), b = std::make_shared<countingCloser>();
  b->fail = base::New("b failed");
  ASSERT_OK(Register(ctx, a));
  ASSERT_OK(Register(ctx, b));
  EXPECT_EQ(owner->Close(ctx).Text(), "b failed");
  EXPECT_OK(owner->Close(ctx));
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

TEST(AgentLifecycle, ClosedOwnerClosesTheCloserAtOnce) {
  auto owner = std::make_shared<Owner>();
  auto [ctx, cancel] = base::WithCancel(WithOwner(base::Context::Background(), owner));
  ASSERT_OK(owner->Close(ctx));
  cancel();
  auto c = std::make_shared<countingCloser>();
  base::Error err = Register(ctx, c);
  EXPECT_TRUE(base::Is(err, ErrSessionClosed));
  EXPECT_EQ(err.Text(), "agentlifecycle: session is closed");
  EXPECT_EQ(c->closes, 1);
  EXPECT_FALSE(c->ctxDone);

  auto failing = std::make_shared<countingCloser>();
  failing->fail = base::New("close failed");
  EXPECT_EQ(Register(ctx, failing).Text(), "agentlifecycle: session is closed\nclose failed");
}

}  // namespace
}  // namespace adk::extagent::agentlifecycle
