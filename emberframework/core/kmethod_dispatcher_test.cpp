#include "emberframework/core/kmethod_dispatcher.h"

#include <gtest/gtest.h>

#include <QtCore/QThread>

#include <thread>
#include <vector>

#include "emberframework/core/kmessage_handler_base.h"
#include "emberframework/core/kmethod_utils.h"
#include "emberframework/testing/application_thread.h"
#include "emberframework/testing/framework_host.h"
#include "emberframework/testing/test_message_handler.h"

namespace emberframeworkspace {

namespace {

using testing::ApplicationThread;

// The answers of asynchronous calls, with the thread each came on.
class Answers : public testing::RecordingCallback {
 public:
  CallBackFunc Callback() {
    return [this](const QVariantMap& answer) { callback(KMethodUtils::toJsonText(answer).constData()); };
  }
};

std::string text(const QVariantMap& map) { return KMethodUtils::toJsonText(map).toStdString(); }

class HandlerBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = app_.Run([] { return new testing::TestMessageHandler(KElectronApplication::getInstance()); });
  }
  ApplicationThread app_;
  testing::TestMessageHandler* handler_ = nullptr;
};

TEST_F(HandlerBaseTest, SynchronousCallRunsOnTheCallersThreadAndKeepsTheLastAnswer) {
  const QVariantMap params{{QStringLiteral("k"), QStringLiteral("v")}};
  EXPECT_EQ(text(handler_->call(QStringLiteral("answerTwice"), params)),
            R"({"data":{"echo":{"k":"v"},"n":2},"msg":"success","result":"ok"})");
  EXPECT_EQ(handler_->ranOn, std::this_thread::get_id());
}

TEST_F(HandlerBaseTest, SynchronousCallOffTheApplicationThreadRunsOnlyThreadSafeMethods) {
  EXPECT_EQ(text(handler_->call(QStringLiteral("appOnly"), {})),
            R"({"msg":"method:appOnly not support thread safe","result":"fail"})");
  EXPECT_EQ(handler_->ran.load(), 0);
  // On the application thread the same method runs.
  EXPECT_EQ(app_.Run([this] { return text(handler_->call(QStringLiteral("appOnly"), {})); }),
            R"({"msg":"success","result":"ok"})");
  EXPECT_EQ(handler_->ranOn, app_.threadId());
}

TEST_F(HandlerBaseTest, AnAnswerAfterTheSynchronousCallReachesNobody) {
  EXPECT_EQ(text(handler_->call(QStringLiteral("answerLater"), {})), "{}");
  ASSERT_TRUE(handler_->later);
  handler_->later(KMethodUtils::buildSuccess());  // kept alive by the callback, harmless
}

TEST_F(HandlerBaseTest, AsynchronousCallRunsTheMethodOnTheApplicationThread) {
  Answers answers;
  EXPECT_TRUE(handler_->asynCall(QStringLiteral("appOnly"), {}, answers.Callback()));
  ASSERT_TRUE(answers.WaitFor(1));
  EXPECT_EQ(answers.Texts(), std::vector<std::string>{R"({"msg":"success","result":"ok"})"});
  EXPECT_EQ(answers.Threads().front(), app_.threadId());
}

// Routing failures, as a caller thread other than the application thread sees them.
struct RouteCase {
  const char* callName;
  const char* syncAnswer;  // call from the test's thread
  const char* asyncAnswer;
};

class DispatcherTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    dispatcher_ = app_.Run([] {
      auto* dispatcher = new KMethodDispatcher(KElectronApplication::getInstance());
      EXPECT_TRUE(dispatcher->init());
      return dispatcher;
    });
  }
  ApplicationThread app_;
  KMethodDispatcher* dispatcher_ = nullptr;
};

TEST_P(DispatcherTest, AnswersEachRouteWithItsEnvelopeOnBothPaths) {
  const RouteCase& c = GetParam();
  EXPECT_EQ(text(dispatcher_->call(QString::fromLatin1(c.callName), {})), c.syncAnswer);

  // The asynchronous path never answers inside asynCall: once, later, on the application thread.
  if (c.asyncAnswer == nullptr) return;  // a method of the module: its own tests answer for it
  Answers answers;
  EXPECT_TRUE(dispatcher_->asynCall(QString::fromLatin1(c.callName), {}, answers.Callback()));
  ASSERT_TRUE(answers.WaitFor(1));
  // Whatever was queued before the answer has run: a second answer would have come by now.
  app_.Run([] {});
  EXPECT_EQ(answers.Texts(), std::vector<std::string>{c.asyncAnswer});
  EXPECT_EQ(answers.Threads().front(), app_.threadId());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DispatcherTest,
    ::testing::Values(
        RouteCase{"x", R"({"msg":"Wrong number of arguments","result":"fail"})",
                  R"({"msg":"Wrong number of arguments","result":"fail"})"},
        RouteCase{"", R"({"msg":"Wrong number of arguments","result":"fail"})",
                  R"({"msg":"Wrong number of arguments","result":"fail"})"},
        RouteCase{"nope.m", R"({"msg":"nope not found","result":"fail"})", R"({"msg":"nope not found","result":"fail"})"},
        // Module names are exact: no case folding.
        RouteCase{"Account.logout", R"({"msg":"Account not found","result":"fail"})",
                  R"({"msg":"Account not found","result":"fail"})"},
        RouteCase{".logout", R"({"msg":" not found","result":"fail"})", R"({"msg":" not found","result":"fail"})"},
        // Off the application thread only the thread-safe methods run synchronously.
        RouteCase{"account.logout", R"({"msg":"method:logout not support thread safe","result":"fail"})",
                  nullptr},
        // The third part is ignored: the method is the second.
        RouteCase{"account.zzz.logout", R"({"msg":"method:zzz not support thread safe","result":"fail"})",
                  R"({"msg":"method:zzz asynCall failed","result":"fail"})"},
        RouteCase{"account.", R"({"msg":"method: not support thread safe","result":"fail"})",
                  R"({"msg":"method: asynCall failed","result":"fail"})"},
        RouteCase{"meeting.zzz", R"({"msg":"method:zzz not support thread safe","result":"fail"})",
                  R"({"msg":"method:zzz asynCall failed","result":"fail"})"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return "case" + std::to_string(info.index); });

// On the application thread a method that no handler has fails as a call.
TEST(DispatcherOnApplicationThread, AnUnknownMethodFailsAsACall) {
  ApplicationThread app;
  const std::vector<std::string> answers = app.Run([] {
    KMethodDispatcher dispatcher(nullptr);
    EXPECT_TRUE(dispatcher.init());
    return std::vector<std::string>{text(dispatcher.call(QStringLiteral("account.zzz.other"), {})),
                                    text(dispatcher.call(QStringLiteral("account."), {})),
                                    text(dispatcher.call(QStringLiteral("accessbase.zzz"), {}))};
  });
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"msg":"method:zzz call failed","result":"fail"})",
                                               R"({"msg":"method: call failed","result":"fail"})",
                                               R"({"msg":"method:zzz call failed","result":"fail"})"}));
}

}  // namespace
}  // namespace emberframeworkspace
