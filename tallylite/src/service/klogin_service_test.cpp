#include "tallylite/src/service/klogin_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "tallylite/src/controller/controller_testing.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

class LoginServiceTest : public ::testing::Test {
 protected:
  // What the start-up renewal started is left out.
  LoginServiceTest() { manager->starts.clear(); }
  ILoginService* service() { return kernel.kernel()->getLoginService(); }

  testsupport::TempDir dir{"tallylite-login-service-"};
  testing::RecordingManager* manager = new testing::RecordingManager(
      {{FillRequired, QMetaType::QString, "dstUserId"}, {FillRequired, QMetaType::Int, "updateAccountInfoOption"}});
  testing::LoggingKernel kernel{QString::fromStdString(dir.path()), {},
                                KAccountKernelOptions{.controllerManager = manager}};
};

TEST_F(LoginServiceTest, EachOperationStartsItsControllerWithTheFixedEntries) {
  using Call = std::function<bool(ILoginService*, const QVariantMap&, const CallbackFunction&)>;
  struct Case {
    const char* name;
    Call call;
    QVariantMap given;
    ControlType type;
    QVariantMap added;  // besides "callbackTask" and "source"
  };
  const QVariantMap ok{{"dstUserId", "9"}, {"updateAccountInfoOption", 1}, {"source", "mine"}, {"extra", "kept"}};
  const auto withType = [&ok](const char* type) {
    QVariantMap map = ok;
    map.insert("loginType", type);
    return map;
  };
  const Case cases[] = {
      {"login", &ILoginService::loginCallback, ok, LoginControl, {{"needInfoReady", true}}},
      {"login by random code", &ILoginService::loginCallback, withType("randcode"), RandcodeLoginControl,
       {{"needInfoReady", true}}},
      {"login, another letter case", &ILoginService::loginCallback, withType("Randcode"), LoginControl,
       {{"needInfoReady", true}}},
      {"logout", &ILoginService::logout, ok, LogoutControl, {}},
      {"switch", &ILoginService::switchAccount, ok, SwitchAccountControl, {}},
      {"upgrade", &ILoginService::upgradeAccount, ok, UpgradeAccountInfoControl, {}},
      {"downgrade", &ILoginService::downgradeAccount, ok, DowngradeAuthInfoControl, {}},
      {"update", &ILoginService::updateAccountInfo, ok, UpdateAccountInfoControl, {{"updateAccountInfoOption", 14}}},
      {"authorize-code URL", &ILoginService::getUrlWithAuthorizeCode, ok, GetUrlWithAuthorizeCodeControl, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager->starts.clear();
    int answered = 0;
    QVariantMap given = c.given;
    given.insert("callbackTask", QVariant::fromValue(CallbackFunction([](const QVariantMap&) { FAIL(); })));
    ASSERT_TRUE(c.call(service(), given, [&](const QVariantMap&) { ++answered; }));
    ASSERT_EQ(manager->starts.size(), 1u);
    const testing::ControllerStart& start = manager->starts[0];
    EXPECT_EQ(start.type, c.type);
    EXPECT_EQ(start.params.value("source").toString(), "apiCall");
    EXPECT_EQ(start.params.value("extra").toString(), "kept");
    for (auto it = c.added.constBegin(); it != c.added.constEnd(); ++it) {
      EXPECT_EQ(start.params.value(it.key()), it.value()) << it.key().toStdString();
      EXPECT_EQ(start.params.value(it.key()).userType(), it.value().userType()) << it.key().toStdString();
    }
    // The callback given to the operation replaces the caller's.
    start.params.value("callbackTask").value<CallbackFunction>()({});
    EXPECT_EQ(answered, 1);
  }
}

TEST_F(LoginServiceTest, RefusedStartsNeverAnswer) {
  int answered = 0;
  const CallbackFunction callback = [&](const QVariantMap&) { ++answered; };
  EXPECT_FALSE(service()->switchAccount({}, callback));
  EXPECT_FALSE(service()->switchAccount({{"dstUserId", ""}}, callback));
  EXPECT_TRUE(kernel.log.Has("warning", " param=dstUserId is empty"));
  EXPECT_TRUE(manager->starts.empty());
  EXPECT_EQ(answered, 0);
}

TEST(LoginServiceWithoutKernel, StartsNothing) {
  int answered = 0;
  KLoginService alone(nullptr);
  EXPECT_FALSE(alone.logout({}, [&](const QVariantMap&) { ++answered; }));
  EXPECT_FALSE(alone.loginCallback({}, [&](const QVariantMap&) { ++answered; }));
  EXPECT_EQ(answered, 0);
}

}  // namespace
}  // namespace tallylite
