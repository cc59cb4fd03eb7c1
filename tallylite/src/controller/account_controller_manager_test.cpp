#include "tallylite/src/controller/account_controller_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "tallylite/src/controller/controller_testing.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

using testing::RecordingManager;

class ControllerManagerTest : public ::testing::Test {
 protected:
  ControllerManagerTest() { registerCallbackFunction(); }
  testsupport::TempDir dir{"tallylite-controllers-"};
  testing::LoggingKernel kernel{QString::fromStdString(dir.path())};
};

TEST_F(ControllerManagerTest, TypeWithoutControllerIsRefusedAndLogged) {
  KAccountControllerManager manager(nullptr);
  EXPECT_FALSE(manager.start(static_cast<ControlType>(-1), {}));
  EXPECT_TRUE(kernel.log.Has("info", " not found controllper, type=-1"));
  RecordingManager recording;
  EXPECT_FALSE(recording.start(static_cast<ControlType>(11), {}));
  EXPECT_TRUE(kernel.log.Has("info", " not found controllper, type=11"));
}

TEST_F(ControllerManagerTest, OneControllerPerTypeForEveryStart) {
  RecordingManager manager;
  EXPECT_TRUE(manager.start(LogoutControl, {}));
  EXPECT_TRUE(manager.start(LogoutControl, {}));
  EXPECT_TRUE(manager.start(LoginControl, {}));
  EXPECT_EQ(manager.made, 2);
  EXPECT_EQ(manager.starts.size(), 3u);
}

TEST_F(ControllerManagerTest, RequiredParametersAreChecked) {
  const ControllerParamList params{{FillRequired, QMetaType::Int, "updateAccountInfoOption"},
                                   {FillRequired, QMetaType::QString, "dstUserId"},
                                   {FillOptional, QMetaType::Bool, "needInfoReady"}};
  struct Case {
    const char* name;
    ExtParamsType map;
    const char* warning;  // empty: the start goes through
  };
  const Case cases[] = {
      {"all there",
       {{"updateAccountInfoOption", 14}, {"dstUserId", "7"}, {"needInfoReady", "not checked"}},
       ""},
      {"missing", {{"dstUserId", "7"}}, "param=updateAccountInfoOption is invalid"},
      {"invalid",
       {{"updateAccountInfoOption", QVariant()}, {"dstUserId", "7"}},
       "param=updateAccountInfoOption is invalid"},
      {"wrong type",
       {{"updateAccountInfoOption", "14"}, {"dstUserId", "7"}},
       "param=updateAccountInfoOption type error"},
      {"empty text", {{"updateAccountInfoOption", 14}, {"dstUserId", ""}}, "param=dstUserId is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingManager manager(params);
    const bool started = manager.start(SwitchAccountControl, c.map);
    EXPECT_EQ(started, std::string(c.warning).empty());
    EXPECT_EQ(manager.starts.size(), started ? 1u : 0u);
    if (!started) {
      EXPECT_TRUE(kernel.log.Has("warning", std::string(" ") + c.warning));
      EXPECT_TRUE(kernel.log.Has("info", " params error"));
    }
  }
}

TEST_F(ControllerManagerTest, StartupRenewalRefreshesThenSchedulesAndUpdates) {
  struct Case {
    QString refreshResult;
    bool timerAtOnce;
  };
  for (const Case& c : {Case{"ok", true}, Case{"fail", false}, Case{"OK", false}}) {
    SCOPED_TRACE(c.refreshResult.toStdString());
    RecordingManager manager({}, c.refreshResult);
    internal::startStartupRenewal(&manager);
    ASSERT_EQ(manager.starts.size(), 3u);
    EXPECT_EQ(manager.starts[0].type, RefreshTokenControl);
    EXPECT_EQ(manager.starts[0].params.value("source"), QVariant("startup"));
    EXPECT_EQ(manager.starts[0].params.value("callbackTask").userType(), qMetaTypeId<CallbackFunction>());
    EXPECT_EQ(manager.starts[1].type, ScheduledUpdateTokenControl);
    EXPECT_EQ(manager.starts[1].params, (ExtParamsType{{"startTimerImmediately", c.timerAtOnce}}));
    EXPECT_EQ(manager.starts[2].type, UpdateAccountInfoControl);
    EXPECT_EQ(manager.starts[2].params,
              (ExtParamsType{{"updateAccountInfoOption", 14}, {"source", "startup"}}));
    EXPECT_EQ(manager.starts[2].params.value("updateAccountInfoOption").userType(), QMetaType::Int);
  }
}

TEST(CallbackFunctionType, RegisteredUnderItsName) {
  registerCallbackFunction();
  EXPECT_EQ(QMetaType::type("tallylite::CallbackFunction"), qMetaTypeId<CallbackFunction>());
}

}  // namespace
}  // namespace tallylite
