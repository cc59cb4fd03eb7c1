#include "quillo/core/account/credential_module.h"

#include <gtest/gtest.h>

#include "quillo/core/auth/auth_manager.h"
#include "testsupport/ok.h"

namespace quillo::core::account {
namespace {

class credentialGate : public ShutdownGate {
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
  auto g = std::make_shared<credentialGate>();
  auto m = NewCredentialAccountModule(auth, g);
  ASSERT_OK(m->Login(base::Context::Background(), {.Mode = "velo_sid", .SID = "sid-1"}));
  EXPECT_EQ(auth->Token(), "sid-1");
  EXPECT_EQ(g->entered, 1);
  EXPECT_EQ(g->released, 1);
  ASSERT_OK(m->Logout(base::Context::Background()));
  EXPECT_FALSE(auth->Token().has_value());

  g->open = false;
  EXPECT_EQ(m->Login(base::Context::Background(), {.Mode = "velo_sid", .SID = "sid-2"}),
            ErrAccountShutdownStarted);
  EXPECT_FALSE(auth->Token().has_value());
}

TEST(CredentialAccountModule, NothingBindsOnceClosed) {
  auto auth = auth::AuthManager::New("", "runtime");
  auto m = NewCredentialAccountModule(auth, {});
  ASSERT_OK(m->Close(base::Context::Background()));
  EXPECT_EQ(m->Login(base::Context::Background(), {.Mode = "velo_sid", .SID = "sid"}),
            ErrAccountModuleTerminal);
  EXPECT_EQ(m->Bootstrap(base::Context::Background(), {.Mode = "velo_sid", .SID = "sid"}),
            ErrAccountModuleTerminal);
  EXPECT_FALSE(auth->Token().has_value());
}

TEST(CredentialAccountModule, CloseRetiresTheRuntimeOnceAndRunsItsCleanupHandles) {
  int closes = 0, cleanups = 0, handled = 0;
  CredentialModuleRuntime rt{.Close =
                                 [&] {
                                   ++closes;
                                   return base::New("runtime shutdown cleanup is unconfirmed");
                                 },
                             .Cleanup =
                                 [&] {
                                   ++cleanups;
                                   return std::vector<std::function<base::Error()>>{
                                       [&] {
                                         ++handled;
                                         return base::Error{};
                                       },
                                       [&] {
                                         ++handled;
                                         return base::New("pid 7 still running");
                                       }};
                                 }};
  auto m = NewCredentialAccountModule(nullptr, {}, rt);
  base::Error first = m->Close(base::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Text(), "runtime shutdown cleanup is unconfirmed\npid 7 still running");
  EXPECT_EQ(m->Close(base::Context::Background()), first);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(handled, 2);
}

}  // namespace
}  // namespace quillo::core::account
