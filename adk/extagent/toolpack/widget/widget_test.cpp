#include "adk/extagent/toolpack/widget/widget.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::widget {
namespace {

namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

class RenderWidgetToolTest : public ::testing::Test {
 protected:
  RenderWidgetToolTest() {
    state_.CurrentParentID = "P";
    tool_.CtxMgr = std::make_shared<cards::testing::CountingIDs>();
    tool_.State = &state_;
  }
  void streamed(std::string id) {
    state_.RenderWidgetComps.Push(std::make_shared<v3::Component>(std::move(id), "P", "c_widget"));
  }
  common::SharedState state_;
  RenderWidgetTool tool_;
};

TEST_F(RenderWidgetToolTest, StreamedWidgetsEndUnderTheirOwnIdsInOrder) {
  streamed("s1");
  streamed("s2");
  extagent::testing::EventChannel ch;
  EXPECT_EQ(TextOf(tool_.Call(ch, Args(R"({"name":"图一","code":"<div>1</div>"})"))), prompt::RenderWidgetSuccessResp());
  EXPECT_EQ(TextOf(tool_.Call(ch, Args(R"({"name":"图二","code":"<div>2</div>"})"))), prompt::RenderWidgetSuccessResp());
  EXPECT_EQ(Described(ch), (std::vector<std::string>{R"(end c_widget s1 {"name":"图一","code":"\u003cdiv\u003e1\u003c/div\u003e"})",
                                                     R"(end c_widget s2 {"name":"图二","code":"\u003cdiv\u003e2\u003c/div\u003e"})"}));
}

TEST_F(RenderWidgetToolTest, WithoutAStreamedWidgetTheToolOpensOne) {
  extagent::testing::EventChannel ch;
  auto out = tool_.Call(ch, Args(R"({"name":" 图 ","code":"<p>x</p>\n"})"));
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(Described(ch), (std::vector<std::string>{"start c_widget 1 P -", "content c_widget 1 <p>x</p>\n",
                                                     R"(end c_widget 1 {"name":" 图 ","code":"\u003cp\u003ex\u003c/p\u003e\n"})"}));
}

TEST_F(RenderWidgetToolTest, AnInvalidCallFailsAStreamedWidgetAndStartsNone) {
  const struct {
    std::string args, want;
  } cases[] = {
      {R"({"name":"  ","code":" "})", prompt::RenderWidgetEmptyNameResp()},
      {R"({"name":"n","code":" \n"})", prompt::RenderWidgetEmptyCodeResp()},
  };
  for (const auto& c : cases) {
    extagent::testing::EventChannel ch;
    EXPECT_EQ(TextOf(tool_.Call(ch, Args(c.args))), c.want);
    EXPECT_TRUE(ch.Events().empty());
    streamed("s");
    EXPECT_EQ(TextOf(tool_.Call(ch, Args(c.args))), c.want);
    EXPECT_EQ(Described(ch),
              (std::vector<std::string>{R"(end c_widget s {"err":)" + base::json::Quote(prompt::RenderWidgetFailedUserResp()) + "}"}));
  }
  streamed("s");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  extagent::testing::EventChannel ch(ctx);
  auto out = tool_.Call(ch, Args(R"({"name":"n","code":"c"})"));
  EXPECT_TRUE(base::Is(out.Err, base::Canceled));
  ASSERT_EQ(ch.Events().size(), 1u);
}

TEST(RenderWidgetTool, WithoutIdsOrStateTheIdIsAUUID) {
  RenderWidgetTool tool;
  extagent::testing::EventChannel ch;
  (void)tool.Call(ch, Args(R"({"name":"n","code":"c"})"));
  const auto lines = Described(ch);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(base::Split(lines[0], " ")[2].size(), 36u) << lines[0];
}

}  // namespace
}  // namespace adk::extagent::toolpack::widget
