#include "quillo/core/sessions/account_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "quillo/core/store/memory_store.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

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

// The transitions a test drives the registry through.
enum class step { CloseGate, Install, Fail, Detach, Retire };

class AccountRegistryTest : public ::testing::Test {
 protected:
  void apply(const std::vector<step>& steps) {
    for (step s : steps) {
      switch (s) {
        case step::CloseGate:
          ASSERT_OK(reg->CloseGate());
          break;
        case step::Install:
          ASSERT_OK(reg->Install(bound, "u1", "Ann", "c1"));
          break;
        case step::Fail:
          ASSERT_OK(reg->Fail());
          break;
        case step::Detach:
          ASSERT_OK(reg->Detach());
          break;
        case step::Retire:
          ASSERT_OK(reg->RetireForShutdown(base::Context::Background()));
          break;
      }
    }
  }

  std::shared_ptr<RuntimeSessionRegistry> sessions = std::make_shared<RuntimeSessionRegistry>();
  std::shared_ptr<fakeStore> legacy = std::make_shared<fakeStore>();
  std::shared_ptr<fakeStore> bound = std::make_shared<fakeStore>();
  // renew starts over with a new registry over the current stores.
  void renew() { reg = std::make_unique<AccountRegistry>(sessions, legacy); }

  std::unique_ptr<AccountRegistry> reg = std::make_unique<AccountRegistry>(sessions, legacy);
};

TEST_F(AccountRegistryTest, ReadinessStoreAndAdmissionFollowTheGate) {
  enum class inEffect { Legacy, Bound, None };
  struct row {
    const char* name;
    std::vector<step> steps;
    std::string readiness;
    inEffect store;
  };
  const std::vector<row> rows = {
      {"new registry", {}, "unbound", inEffect::Legacy},
      {"closed without binding", {step::CloseGate}, "binding", inEffect::None},
      {"bound", {step::CloseGate, step::Install}, "bound", inEffect::Bound},
      {"closed over a binding",
       {step::CloseGate, step::Install, step::CloseGate},
       "binding",
       inEffect::Bound},
      {"failed", {step::CloseGate, step::Fail}, "transition_failed", inEffect::None},
      {"failed over a binding",
       {step::CloseGate, step::Install, step::CloseGate, step::Fail},
       "transition_failed",
       inEffect::Bound},
      {"detached",
       {step::CloseGate, step::Install, step::CloseGate, step::Detach},
       "unbound",
       inEffect::None},
      {"detached before any binding", {step::Detach}, "unbound", inEffect::None},
      {"retired", {step::Retire}, "unbound", inEffect::None},
      {"retired while bound", {step::CloseGate, step::Install, step::Retire}, "unbound", inEffect::None},
      {"detached after retirement", {step::Retire, step::Detach}, "unbound", inEffect::None},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    apply(r.steps);
    EXPECT_EQ(reg->Readiness(), r.readiness);
    std::shared_ptr<ConversationStore> want = r.store == inEffect::Legacy  ? legacy
                                              : r.store == inEffect::Bound ? bound
                                                                           : nullptr;
    EXPECT_EQ(reg->ConversationStore(), want);

    auto b = reg->Borrow();
    EXPECT_EQ(b.Readiness, r.readiness);
    if (r.readiness == "bound") {
      ASSERT_NE(b.Binding, nullptr);
      ASSERT_TRUE(b.Release);
      EXPECT_EQ(b.Binding->Store, bound);
      b.Release();
    } else {
      EXPECT_EQ(b.Binding, nullptr);
      EXPECT_FALSE(b.Release);
    }
    EXPECT_EQ(reg->Loans(), 0);
  }
}

TEST_F(AccountRegistryTest, InstallOnANewRegistryLendsGenerationTwoWithTheIdentity) {
  ASSERT_OK(reg->CloseGate());
  ASSERT_OK(reg->Install(bound, "u1", "Ann", "c1"));
  auto b = reg->Borrow();
  ASSERT_NE(b.Binding, nullptr);
  EXPECT_EQ(b.Binding->Gen, 2u);
  EXPECT_EQ(b.Binding->Identity.UserID, "u1");
  EXPECT_EQ(b.Binding->Identity.Name, "Ann");
  EXPECT_EQ(b.Binding->Identity.CorpID, "c1");
  EXPECT_EQ(b.Binding->Store, bound);
  EXPECT_EQ(b.Readiness, "bound");
  EXPECT_EQ(reg->Loans(), 1);
  b.Release();
  b.Release();  // a second call returns nothing: the count would go below the loans out
  EXPECT_EQ(reg->Loans(), 0);
}

TEST_F(AccountRegistryTest, EverySuccessfulTransitionCountsAndRefusedOnesDoNot) {
  ASSERT_OK(reg->CloseGate());                      // 1
  EXPECT_TRUE(reg->CloseGate());                    // refused
  EXPECT_TRUE(reg->Install(nullptr, "u", "", ""));  // refused
  ASSERT_OK(reg->Fail());                           // 2
  EXPECT_TRUE(reg->Fail());                         // refused
  ASSERT_OK(reg->Detach());                         // 3
  ASSERT_OK(reg->CloseGate());                      // 4
  ASSERT_OK(reg->Install(bound, "u", "", ""));      // 5
  auto first = reg->Borrow();
  ASSERT_NE(first.Binding, nullptr);
  EXPECT_EQ(first.Binding->Gen, 5u);
  first.Release();

  // A replacement binding has a new generation; the old binding a borrower holds keeps its own.
  apply({step::CloseGate, step::Detach, step::CloseGate, step::Install});
  auto second = reg->Borrow();
  ASSERT_NE(second.Binding, nullptr);
  EXPECT_EQ(second.Binding->Gen, 9u);
  EXPECT_EQ(first.Binding->Gen, 5u);
  second.Release();
}

TEST_F(AccountRegistryTest, RefusedTransitionsNameTheirCauseAndLeaveTheGateAsItWas) {
  struct row {
    std::vector<step> steps;
    step op;
    bool withoutStore;  // Install with no store
    std::string text;
    const base::Error* is;
  };
  const std::string emptyTransition =
      "invalid persistence binding transition: install requires an empty binding transition";
  const std::string failState = "invalid persistence binding transition: failure requires binding state";
  const std::vector<row> rows = {
      {{step::CloseGate}, step::CloseGate, false, "account gate closed", &ErrAccountGateClosed},
      {{step::CloseGate, step::Fail}, step::CloseGate, false, "account gate closed", &ErrAccountGateClosed},
      {{step::Retire}, step::CloseGate, false, "account gate closed", &ErrAccountGateClosed},
      {{}, step::Install, false, emptyTransition, &ErrInvalidPersistenceTransition},
      {{step::Detach}, step::Install, false, emptyTransition, &ErrInvalidPersistenceTransition},
      {{step::CloseGate, step::Install},
       step::Install,
       false,
       emptyTransition,
       &ErrInvalidPersistenceTransition},
      {{step::CloseGate, step::Install, step::CloseGate},
       step::Install,
       false,
       emptyTransition,
       &ErrInvalidPersistenceTransition},
      {{step::CloseGate, step::Fail},
       step::Install,
       false,
       emptyTransition,
       &ErrInvalidPersistenceTransition},
      {{step::CloseGate},
       step::Install,
       true,
       "invalid persistence binding: conversation store is required",
       &ErrInvalidPersistenceBinding},
      {{step::Retire},
       step::Install,
       false,
       "account gate closed: install after retirement",
       &ErrAccountGateClosed},
      {{}, step::Fail, false, failState, &ErrInvalidPersistenceTransition},
      {{step::CloseGate, step::Install}, step::Fail, false, failState, &ErrInvalidPersistenceTransition},
      {{step::CloseGate, step::Fail}, step::Fail, false, failState, &ErrInvalidPersistenceTransition},
      {{step::Retire}, step::Fail, false, failState, &ErrInvalidPersistenceTransition},
      {{step::CloseGate, step::Install},
       step::Detach,
       false,
       "invalid persistence binding transition: detach requires closed admission",
       &ErrInvalidPersistenceTransition},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(::testing::Message() << "row " << i);
    renew();
    apply(r.steps);
    const std::string readiness = reg->Readiness();
    const auto inEffect = reg->ConversationStore();
    base::Error err;
    switch (r.op) {
      case step::CloseGate:
        err = reg->CloseGate();
        break;
      case step::Install:
        err = reg->Install(r.withoutStore ? nullptr : bound, "u2", "", "");
        break;
      case step::Fail:
        err = reg->Fail();
        break;
      case step::Detach:
        err = reg->Detach();
        break;
      case step::Retire:
        FAIL() << "retirement is never refused";
    }
    EXPECT_EQ(err.Text(), r.text);
    EXPECT_TRUE(base::Is(err, *r.is));
    EXPECT_EQ(reg->Readiness(), readiness);
    EXPECT_EQ(reg->ConversationStore(), inEffect);
  }
}

TEST_F(AccountRegistryTest, RuntimeSessionsAreClearedOnlyWhenNoBindingRemains) {
  auto add = [&](const char* id) {
    SessionStartRequest req;
    req.SessionID = id;
    ASSERT_TRUE(sessions->Create(req).has_value());
  };
  add("before");
  ASSERT_OK(reg->CloseGate());  // no binding: the legacy store's sessions go
  EXPECT_EQ(sessions->Len(), 0u);
  add("bound");
  ASSERT_OK(reg->Install(bound, "u1", "", ""));
  ASSERT_OK(reg->CloseGate());  // the binding's sessions stay while its work drains
  EXPECT_EQ(sessions->Len(), 1u);
  ASSERT_OK(reg->Detach());
  EXPECT_EQ(sessions->Len(), 0u);
  EXPECT_EQ(legacy->closes, 0);  // dropped, not closed: the legacy store is its owner's to close
}

TEST_F(AccountRegistryTest, CloseClosesTheStoreInEffect) {
  struct row {
    const char* name;
    std::vector<step> steps;
    int legacyCloses;
    int boundCloses;
  };
  const std::vector<row> rows = {
      {"legacy", {}, 1, 0},
      {"bound", {step::CloseGate, step::Install}, 0, 1},
      {"closed over a binding", {step::CloseGate, step::Install, step::CloseGate}, 0, 1},
      {"empty", {step::CloseGate}, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    legacy = std::make_shared<fakeStore>(base::New("disk gone"));
    bound = std::make_shared<fakeStore>(base::New("disk gone"));
    renew();
    apply(r.steps);
    base::Error err = reg->Close();
    if (r.legacyCloses + r.boundCloses > 0) {
      EXPECT_EQ(err.Text(), "disk gone");
    } else {
      EXPECT_OK(err);
    }
    EXPECT_EQ(legacy->closes, r.legacyCloses);
    EXPECT_EQ(bound->closes, r.boundCloses);
  }
  AccountRegistry none(sessions, nullptr);
  EXPECT_OK(none.Close());
  EXPECT_EQ(none.ConversationStore(), nullptr);
}

// The waits on outstanding borrows: each call must return only once the last borrow is released.
TEST_F(AccountRegistryTest, WaitsReturnOnlyOnceTheLastBorrowIsReleased) {
  struct row {
    const char* name;
    std::function<base::Error(AccountRegistry&, const base::Context&)> wait;
    std::string readinessAfter;
  };
  const std::vector<row> rows = {
      {"WaitQuiescent", [](AccountRegistry& r, const base::Context& c) { return r.WaitQuiescent(c); },
       "binding"},
      {"RetireForShutdown", [](AccountRegistry& r, const base::Context& c) { return r.RetireForShutdown(c); },
       "unbound"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    apply({step::CloseGate, step::Install});
    auto first = reg->Borrow();
    ASSERT_NE(first.Binding, nullptr);
    auto second = reg->Borrow();
    ASSERT_NE(second.Binding, nullptr);

    // Closing admission does not wait for the borrows, and refuses new ones.
    ASSERT_OK(reg->CloseGate());
    auto refused = reg->Borrow();
    EXPECT_EQ(refused.Binding, nullptr);
    EXPECT_FALSE(refused.Release);
    EXPECT_EQ(refused.Readiness, "binding");
    EXPECT_EQ(reg->ConversationStore(), bound);  // in effect while its work drains

    // The bound ends a wait that never returns, so that a failing test does not hang.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    testsupport::Gate waiting;
    std::atomic<int> released{0};
    int releasedAtReturn = -1;
    std::promise<base::Error> result;
    auto done = result.get_future();
    std::jthread waiter([&, &c = ctx] {
      waiting.Open();
      base::Error err = r.wait(*reg, c);
      releasedAtReturn = released.load();
      result.set_value(std::move(err));
    });
    ASSERT_TRUE(waiting.Wait());
    released = 1;
    first.Release();
    released = 2;
    second.Release();
    ASSERT_EQ(done.wait_for(testsupport::kWaitBound), std::future_status::ready);
    EXPECT_OK(done.get());
    EXPECT_EQ(releasedAtReturn, 2);
    EXPECT_EQ(reg->Loans(), 0);
    EXPECT_EQ(reg->Readiness(), r.readinessAfter);
    cancel();
  }
}

TEST_F(AccountRegistryTest, WaitsGiveUpWithTheContextWhileABorrowIsOut) {
  struct row {
    const char* name;
    bool endedBefore;  // the context ends before the call, or while the call waits
    bool retire;
  };
  const std::vector<row> rows = {
      {"WaitQuiescent, ended before", true, false},
      {"WaitQuiescent, ended while waiting", false, false},
      {"RetireForShutdown, ended before", true, true},
      {"RetireForShutdown, ended while waiting", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    apply({step::CloseGate, step::Install});
    auto out = reg->Borrow();
    ASSERT_NE(out.Binding, nullptr);

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (r.endedBefore) cancel();
    testsupport::Gate waiting;
    std::promise<base::Error> result;
    auto done = result.get_future();
    std::jthread waiter([&, &c = ctx] {
      waiting.Open();
      result.set_value(r.retire ? reg->RetireForShutdown(c) : reg->WaitQuiescent(c));
    });
    ASSERT_TRUE(waiting.Wait());
    cancel();
    EXPECT_EQ(done.wait_for(testsupport::kWaitBound), std::future_status::ready);
    EXPECT_EQ(reg->Loans(), 1);  // returned without the release
    out.Release();               // lets a waiter that ignored its context end too
    EXPECT_TRUE(base::Is(done.get(), base::Canceled));
    if (r.retire) {
      EXPECT_EQ(reg->Borrow().Readiness, "unbound");
    }
  }
}

TEST_F(AccountRegistryTest, AfterRetirementNothingIsBoundAgain) {
  apply({step::CloseGate, step::Install});
  ASSERT_OK(reg->RetireForShutdown(base::Context::Background()));
  EXPECT_EQ(reg->Readiness(), "unbound");
  EXPECT_EQ(reg->Borrow().Readiness, "unbound");
  base::Error err = reg->Install(bound, "u2", "", "");
  EXPECT_EQ(err.Text(), "account gate closed: install after retirement");
  EXPECT_TRUE(base::Is(err, ErrAccountGateClosed));
  EXPECT_OK(reg->Detach());
  EXPECT_EQ(reg->CloseGate().Text(), "account gate closed");
  EXPECT_EQ(reg->Readiness(), "unbound");
}

TEST(AccountRegistryLifetimeTest, ABorrowMayBeReleasedAfterTheRegistryIsGone) {
  std::function<void()> release;
  {
    auto reg = NewAccountRegistry(std::make_shared<RuntimeSessionRegistry>(), nullptr);
    ASSERT_OK(reg->CloseGate());
    ASSERT_OK(reg->Install(std::make_shared<fakeStore>(), "u1", "", ""));
    auto b = reg->Borrow();
    ASSERT_TRUE(b.Release);
    release = std::move(b.Release);
  }
  release();
}

}  // namespace
}  // namespace quillo::core::sessions
