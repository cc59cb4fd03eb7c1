#include "quillo/core/account/account_module.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::account {
namespace {

class gate : public processor::ShutdownGate {
 public:
  bool open = true;
  int entered = 0, released = 0;
  std::pair<std::function<void()>, bool> EnterTransition() override {
    entered++;
    if (!open) return {[] {}, false};
    return {[this] { released++; }, true};
  }
};

TEST(CredentialAccountModule, LoginStoresTheCredentialThroughTheGate) {
  auto auth = auth::AuthManager::New("", "runtime");
  auto g = std::make_shared<gate>();
  auto m = NewCredentialAccountModule(auth, g);
  ASSERT_OK(m->Login(base::Context::Background(), "velo_sid", "sid-1", "", ""));
  EXPECT_EQ(auth->Token(), "sid-1");
  EXPECT_EQ(g->entered, 1);
  EXPECT_EQ(g->released, 1);
  ASSERT_OK(m->Logout(base::Context::Background()));
  EXPECT_FALSE(auth->Token().has_value());

  g->open = false;
  EXPECT_EQ(m->Login(base::Context::Background(), "velo_sid", "sid-2", "", ""), ErrAccountShutdownStarted);
  EXPECT_FALSE(auth->Token().has_value());
}

TEST(CredentialAccountModule, NothingBindsOnceClosed) {
  auto auth = auth::AuthManager::New("", "runtime");
  auto m = NewCredentialAccountModule(auth, {});
  ASSERT_OK(m->Close(base::Context::Background()));
  EXPECT_EQ(m->Login(base::Context::Background(), "velo_sid", "sid", "", ""), ErrAccountModuleTerminal);
  EXPECT_EQ(m->Bootstrap(base::Context::Background(), "velo_sid", "sid", "", ""), ErrAccountModuleTerminal);
  EXPECT_FALSE(auth->Token().has_value());
}

}  // namespace
}  // namespace quillo::core::account
