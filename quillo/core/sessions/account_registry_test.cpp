#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/memory_store.h"

#include <gtest/gtest.h>

#include <future>

#include "testsupport/ok.h"

namespace quillo::core::sessions {
namespace {

class fakeStore : public store::InMemoryConversationStore {
 public:
  explicit fakeStore(base::Error err = {}) : err_(std::move(err)) {}
  base::Error Close() override {
    ++closes;
    return err_;
  }
  int closes = 0;

 private:
  base::Error err_;
};

TEST(AccountRegistryTest, ReadinessFollowsTheGateThroughBindAndLogout) {
  auto sessions = std::make_shared<RuntimeSessionRegistry>();
  auto legacy = std::make_shared<fakeStore>();
  AccountRegistry reg(sessions, legacy);
  EXPECT_EQ(reg.Readiness(), "unbound");
  EXPECT_EQ(reg.CurrentConversationStore(), legacy);

  sessions->Register(std::make_shared<Session>(Session{"s1"}));
  ASSERT_OK(reg.CloseGate());
  EXPECT_EQ(reg.Readiness(), "binding");
  EXPECT_EQ(sessions->Len(), 0u);  // no binding before: runtime sessions cleared
  EXPECT_EQ(reg.CurrentConversationStore(), nullptr);
  EXPECT_EQ(reg.CloseGate().Text(), "account gate closed");

  auto store = std::make_shared<fakeStore>();
  ASSERT_OK(reg.Install(store, AccountIdentity{"u1"}));
  EXPECT_EQ(reg.Readiness(), "bound");
  EXPECT_EQ(reg.CurrentConversationStore(), store);
  EXPECT_EQ(reg.Detach().Text(), "invalid persistence binding transition: detach requires closed admission");

  // Logout: close the gate (keeps the binding), then detach.
  ASSERT_OK(reg.CloseGate());
  EXPECT_EQ(reg.Readiness(), "binding");
  ASSERT_OK(reg.Detach());
  EXPECT_EQ(reg.Readiness(), "unbound");
  EXPECT_EQ(reg.Install(store, {}).Text(),
            "account gate closed: install requires an empty binding transition");
}

TEST(AccountRegistryTest, FailedTransitionAndRetirement) {
  AccountRegistry reg(std::make_shared<RuntimeSessionRegistry>(), nullptr);
  EXPECT_EQ(reg.Fail().Text(), "invalid persistence binding transition: failure requires binding state");
  ASSERT_OK(reg.CloseGate());
  ASSERT_OK(reg.Fail());
  EXPECT_EQ(reg.Readiness(), "transition_failed");
  EXPECT_EQ(reg.CloseGate().Text(), "account gate closed");
  ASSERT_OK(reg.Detach());
  EXPECT_EQ(reg.Readiness(), "unbound");

  reg.RetireForShutdown();
  EXPECT_EQ(reg.Readiness(), "unbound");
  EXPECT_EQ(reg.CloseGate().Text(), "account gate closed");
  EXPECT_EQ(reg.Install(nullptr, {}).Text(), "account gate closed: install after retirement");
  EXPECT_OK(reg.Detach());
}

TEST(AccountRegistryTest, BorrowLendsOnlyAValidBindingAndQuiescenceWaitsForLoans) {
  AccountRegistry reg(std::make_shared<RuntimeSessionRegistry>(), nullptr);
  auto [none, noRelease, readiness] = reg.Borrow();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noRelease, nullptr);
  EXPECT_EQ(readiness, "unbound");

  ASSERT_OK(reg.CloseGate());
  EXPECT_EQ(std::get<2>(reg.Borrow()), "binding");
  ASSERT_FALSE(reg.Install(std::make_shared<fakeStore>(), AccountIdentity{"u1"}));

  auto [binding, release, r] = reg.Borrow();
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Account.UserID, "u1");
  EXPECT_EQ(r, "bound");
  EXPECT_EQ(reg.Loans(), 1);

  auto waited = std::async(std::launch::async, [&] { reg.WaitQuiescent(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release();
  release();  // a second call does not return a loan twice
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reg.Loans(), 0);
}

TEST(AccountRegistryTest, CloseClosesTheStoreInForce) {
  auto legacy = std::make_shared<fakeStore>(base::New("disk gone"));
  AccountRegistry reg(std::make_shared<RuntimeSessionRegistry>(), legacy);
  EXPECT_EQ(reg.Close().Text(), "disk gone");
  EXPECT_EQ(legacy->closes, 1);
  AccountRegistry empty(std::make_shared<RuntimeSessionRegistry>(), nullptr);
  EXPECT_OK(empty.Close());
}

TEST(RuntimeSessionRegistryTest, RegisterKeepsTheFirstAndGetNamesMissingIDs) {
  RuntimeSessionRegistry reg;
  auto first = reg.Register(std::make_shared<Session>(Session{"s", "a"}));
  auto second = reg.Register(std::make_shared<Session>(Session{"s", "b"}));
  EXPECT_EQ(first, second);
  EXPECT_EQ((*reg.Get("s"))->Agent, "a");
  auto missing = reg.Get("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrSessionNotFound));
  EXPECT_EQ(missing.error().Text(), "session not found: nope");
}

}  // namespace
}  // namespace quillo::core::sessions
