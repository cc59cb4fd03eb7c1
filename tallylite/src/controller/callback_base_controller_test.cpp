#include "tallylite/src/controller/callback_base_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

// HeldController keeps each run in flight until the test answers it; a start whose "fail" is set
// fails without answering.
class HeldController : public KCallBackBaseController {
 public:
  HeldController() : KCallBackBaseController(nullptr) {}
  std::vector<QString> runs;  // the "name" of each run, in order
  using KCallBackBaseController::handleCallback;

 protected:
  bool startImp(const ExtParamsType& params) override {
    runs.push_back(params.value("name").toString());
    return !params.value("fail").toBool();
  }
};

class CallbackControllerTest : public ::testing::Test {
 protected:
  CallbackControllerTest() { registerCallbackFunction(); }
  // A start map named name whose callback appends to answers.
  ExtParamsType Start(const QString& name, bool fail = false) {
    return {{"name", name},
            {"fail", fail},
            {"callbackTask", QVariant::fromValue(CallbackFunction([this, name](const QVariantMap& result) {
               answers.push_back({name, result});
             }))}};
  }

  testsupport::TempDir dir{"tallylite-callback-controller-"};
  testing::LoggingKernel kernel{QString::fromStdString(dir.path())};
  std::vector<std::pair<QString, QVariantMap>> answers;
};

TEST_F(CallbackControllerTest, StartsOfARunningControllerWaitTheirTurn) {
  HeldController controller;
  ASSERT_TRUE(controller.start(Start("a")));
  EXPECT_TRUE(controller.start(Start("b")));
  EXPECT_TRUE(controller.start(Start("c")));
  EXPECT_TRUE(kernel.log.Has("info", " already have controller running, delay run"));
  EXPECT_EQ(controller.runs, (std::vector<QString>{"a"}));

  controller.handleCallback(QString("ok"), QString("first"));
  // The next run starts from the event loop, not inside the answer.
  EXPECT_EQ(controller.runs, (std::vector<QString>{"a"}));
  testing::Drain();
  EXPECT_EQ(controller.runs, (std::vector<QString>{"a", "b"}));
  EXPECT_TRUE(kernel.log.Has("info", " start next controller"));
  controller.handleCallback(QString("fail"), QString("second"));
  testing::Drain();
  controller.handleCallback(QVariantMap{{"result", "ok"}, {"extra", 1}});
  testing::Drain();
  // A second answer of one run goes nowhere.
  controller.handleCallback(QString("ok"), QString("again"));

  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (std::pair<QString, QVariantMap>{"a", {{"result", "ok"}, {"msg", "first"}}}));
  EXPECT_EQ(answers[1], (std::pair<QString, QVariantMap>{"b", {{"result", "fail"}, {"msg", "second"}}}));
  EXPECT_EQ(answers[2], (std::pair<QString, QVariantMap>{"c", {{"result", "ok"}, {"extra", 1}}}));
  EXPECT_FALSE(controller.isRunning());
}

TEST_F(CallbackControllerTest, FailedStartsAnswerOnce) {
  HeldController controller;
  EXPECT_FALSE(controller.start(Start("a", /*fail=*/true)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].second, (QVariantMap{{"result", "fail"}, {"msg", "controller start fail"}}));
  EXPECT_FALSE(controller.isRunning());

  // A waiting start that fails when its turn comes.
  ASSERT_TRUE(controller.start(Start("b")));
  ASSERT_TRUE(controller.start(Start("c", /*fail=*/true)));
  controller.handleCallback(QString("ok"), QString(""));
  testing::Drain();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].first, "c");
  EXPECT_EQ(answers[2].second, (QVariantMap{{"result", "fail"}, {"msg", "controller start fail"}}));
  EXPECT_FALSE(controller.isRunning());
}

TEST_F(CallbackControllerTest, AnswerOfARequestWithoutReply) {
  HeldController controller;
  ASSERT_TRUE(controller.start(Start("a")));
  controller.handleCallback(true, nullptr);
  ASSERT_TRUE(controller.start(Start("b")));
  controller.handleCallback(false, nullptr);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].second, (QVariantMap{{"result", "ok"}, {"msg", "success"}, {"code", 200}}));
  EXPECT_EQ(answers[1].second,
            (QVariantMap{{"result", "resopnse empty"}, {"msg", "resopnse empty"}, {"code", 200}}));
}

}  // namespace
}  // namespace tallylite
