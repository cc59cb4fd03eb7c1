#include "adk/extagent/toolpack/askuser/askuser.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/question_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "base/json.h"

namespace adk::extagent::toolpack::askuser {
namespace {

namespace prompt = adk::extagent::prompt;
using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

// askOptions writes n options.
std::string askOptions(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"label":"L)" + std::to_string(i) + R"(","description":"D"})";
  return out + "]";
}
std::string askQuestions(int n, int options = 2) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"question":"Q","options":)" + askOptions(options) + "}";
  return out + "]";
}

class AskUserQuestionToolTest : public ::testing::Test {
 protected:
  AskUserQuestionToolTest() {
    state_.CurrentParentID = "P";
    tool_.CtxMgr = std::make_shared<cards::testing::CountingIDs>();
    tool_.State = &state_;
  }
  common::SharedState state_;
  AskUserQuestionTool tool_;
};

TEST_F(AskUserQuestionToolTest, AValidCallSendsOneCardAndEndsTheTurn) {
  extagent::testing::EventChannel ch;
  auto out = tool_.Call(ch, Args(R"({"header":" ","questions":[{"question":"哪种？","options":[{"label":"甲","description":"a"},)"
                                 R"({"label":"乙","description":"b"}]},{"question":"多选","multiSelect":true,"options":)" +
                                 askOptions(4) + "}]}"));
  EXPECT_EQ(TextOf(out), prompt::AskUserQuestionResp());
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish));
  EXPECT_EQ(Described(ch),
            (std::vector<std::string>{
                R"(start c_ask_user_question 1 P {"header":" ","questions":[{"question":"哪种？","options":[{"label":"甲","description":"a"},{"label":"乙","description":"b"}],"multi_select":false},)"
                R"({"question":"多选","options":[{"label":"L0","description":"D"},{"label":"L1","description":"D"},{"label":"L2","description":"D"},{"label":"L3","description":"D"}],"multi_select":true}]})",
                "end c_ask_user_question 1 -"}));
}

TEST_F(AskUserQuestionToolTest, QuestionsGivenAsTextAreTheSameList) {
  extagent::testing::EventChannel ch;
  const std::string questions = askQuestions(1);
  auto out = tool_.Call(ch, Args(R"({"header":"h","questions":)" + base::json::Quote(questions) + "}"));
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish)) << TextOf(out);
  ASSERT_EQ(ch.Events().size(), 2u);
}

TEST_F(AskUserQuestionToolTest, ProblemsAreAnsweredWithoutACard) {
  const struct {
    std::string args, want;
  } cases[] = {
      {R"({"header":"","questions":[]})", prompt::AskUserQuestionMissingHeaderResp()},
      {R"({"header":"h","questions":[]})", prompt::AskUserQuestionInvalidQuestionsCountResp(1, 5)},
      {R"({"header":"h","questions":)" + askQuestions(6) + "}", prompt::AskUserQuestionInvalidQuestionsCountResp(1, 5)},
      {R"({"header":"h","questions":)" + askQuestions(2, 1) + "}", prompt::AskUserQuestionInvalidOptionsCountResp(0, 2, 4)},
      {R"({"header":"h","questions":[{"question":"q","options":)" + askOptions(2) + R"(},{"question":"q","options":)" +
           askOptions(5) + "}]}",
       prompt::AskUserQuestionInvalidOptionsCountResp(1, 2, 4)},
      {R"({"header":"h","questions":[{"question":"","options":[]}]})", prompt::AskUserQuestionMissingQuestionResp(0)},
      {R"({"header":"h","questions":[{"question":"q","options":[{"label":"a","description":"d"},{}]}]})",
       prompt::AskUserQuestionOptionMissingFieldResp(0, 1, "label")},
      {R"({"header":"h","questions":[{"question":"q","options":[{"label":"a","description":""},{"label":"b","description":"d"}]}]})",
       prompt::AskUserQuestionOptionMissingFieldResp(0, 0, "description")},
  };
  for (const auto& c : cases) {
    extagent::testing::EventChannel ch;
    auto out = tool_.Call(ch, Args(c.args));
    EXPECT_EQ(TextOf(out), c.want) << c.args;
    EXPECT_FALSE(out.Err) << c.args;
    EXPECT_TRUE(ch.Events().empty()) << c.args;
  }
  extagent::testing::EventChannel ch;
  auto out = tool_.Call(ch, Args(R"({"header":"h","questions":"not json"})"));
  EXPECT_NE(TextOf(out).find("invalid character"), std::string::npos) << TextOf(out);
  out = tool_.Call(ch, Args(R"({"header":"h","questions":"{\"a\":1}"})"));
  EXPECT_NE(TextOf(out).find("got an object"), std::string::npos) << TextOf(out);
  EXPECT_TRUE(ch.Events().empty());
  for (int n : {1, 5}) {
    extagent::testing::EventChannel ok;
    auto passed = tool_.Call(ok, Args(R"({"header":"h","questions":)" + askQuestions(n, n == 1 ? 4 : 2) + "}"));
    EXPECT_TRUE(base::Is(passed.Err, agents::ErrAgentTurnFinish)) << n << TextOf(passed);
  }
}

TEST_F(AskUserQuestionToolTest, ACancelledRunSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  extagent::testing::EventChannel ch(ctx);
  auto out = tool_.Call(ch, Args(R"({"header":"h","questions":)" + askQuestions(1) + "}"));
  EXPECT_TRUE(base::Is(out.Err, base::Canceled));
  EXPECT_TRUE(ch.Events().empty());
}

TEST(EmitStepLimitContinueAsk, SendsTheContinueOrStopCard) {
  extagent::testing::EventChannel ch;
  common::SharedState state;
  state.CurrentParentID = "run";
  cards::testing::CountingIDs ids;
  EmitStepLimitContinueAsk(ch, &ids, &state);
  EXPECT_EQ(Described(ch),
            (std::vector<std::string>{
                R"(start c_ask_user_question 1 run {"header":"当前任务执行较长时间仍未完成","questions":[{"question":"可能过于复杂或陷入执行循环，可以拆分为多个简单任务重新开始",)"
                R"("options":[{"label":"继续执行","description":"继续当前任务，但可能无法达到预期效果或消耗较多积分"},)"
                R"({"label":"结束任务","description":"停止当前任务，拆分为简单任务后重新开始"}],"multi_select":false}]})",
                "end c_ask_user_question 1 -"}));
}

}  // namespace
}  // namespace adk::extagent::toolpack::askuser
