#include "adk/extagent/toolpack/mode/mode.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/mode_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::mode {
namespace {

namespace prompt = adk::extagent::prompt;
using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

class SwitchModeToolTest : public ::testing::Test {
 protected:
  SwitchModeToolTest() {
    state_.CurrentParentID = "P";
    tool_.CtxMgr = std::make_shared<cards::testing::CountingIDs>();
    tool_.State = &state_;
  }
  common::SharedState state_;
  SwitchModeTool tool_;
};

TEST_F(SwitchModeToolTest, ASwitchSendsOneCardAndEndsTheTurn) {
  for (auto [current, target, want] : {std::tuple{"agent", "plan", prompt::SwitchModeRespPlanPending()},
                                       std::tuple{"plan", "agent", prompt::SwitchModeRespAgentPending()}}) {
    tool_.CurrentMode = current;
    extagent::testing::EventChannel ch;
    auto out = tool_.Call(ch, Args(std::string(R"({"target_mode":")") + target + R"("})"));
    EXPECT_EQ(TextOf(out), want);
    EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish));
    const auto lines = Described(ch);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(std::string(R"(P {"target_mode":")") + target + R"(","reason":""})")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("end c_switch_mode ")) << lines[1];
    EXPECT_EQ(base::Split(lines[0], " ")[2], base::Split(lines[1], " ")[2]) << "one card id";
  }
}

TEST_F(SwitchModeToolTest, NoSwitchNoCard) {
  const struct {
    std::string current, args, want;
  } cases[] = {
      {"agent", R"({"target_mode":"Plan"})", prompt::SwitchModeInvalidTargetModeResp("Plan")},
      {"agent", R"({})", prompt::SwitchModeInvalidTargetModeResp("")},
      {"plan", R"({"target_mode":"plan","reason":"r"})", prompt::SwitchModeAlreadyInPlanResp()},
      {"anything", R"({"target_mode":"agent"})", prompt::SwitchModeAlreadyInAgentResp()},
  };
  for (const auto& c : cases) {
    tool_.CurrentMode = c.current;
    extagent::testing::EventChannel ch;
    auto out = tool_.Call(ch, Args(c.args));
    EXPECT_EQ(TextOf(out), c.want) << c.args;
    EXPECT_FALSE(out.Err);
    EXPECT_TRUE(ch.Events().empty());
  }
  extagent::testing::EventChannel ch;
  auto out = tool_.Call(ch, Args(R"({"target_mode":1})"));
  EXPECT_NE(TextOf(out).find("got a number"), std::string::npos) << TextOf(out);
}

TEST_F(SwitchModeToolTest, TheHookRunsFirstAndItsProviderMayOwnTheCard) {
  tool_.CurrentMode = "agent";
  std::string seen;
  tool_.OnSwitch = [&](const base::Context&, const SwitchModeArguments& a) {
    seen = a.TargetMode + "/" + a.Reason;
    return base::Error();
  };
  tool_.ProviderOwnsEvents = true;
  extagent::testing::EventChannel ch;
  auto out = tool_.Call(ch, Args(R"({"target_mode":"plan","reason":"先想清楚"})"));
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish));
  EXPECT_EQ(seen, "plan/先想清楚");
  EXPECT_TRUE(ch.Events().empty());

  tool_.OnSwitch = [](const base::Context&, const SwitchModeArguments&) { return base::New("hook failed"); };
  tool_.ProviderOwnsEvents = false;
  out = tool_.Call(ch, Args(R"({"target_mode":"plan"})"));
  EXPECT_EQ(out.Err.Text(), "hook failed");
  EXPECT_EQ(out.Content, nullptr);
  EXPECT_TRUE(ch.Events().empty());
}

}  // namespace
}  // namespace adk::extagent::toolpack::mode
