#include "adk/extagent/toolpack/plan/create_plan.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/question_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/plan/plan_testing.h"
#include "base/json.h"
#include "base/time.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace adk::extagent::toolpack::plan {
namespace {

namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

const std::string kPlanDoc =
    "---\nname: 迁移\noverview: 旧概述\ntodos:\n  - id: a\n    content: A\n    status: completed\n"
    "  - id: b\n    content: B\n    status: pending\n---\n\n## 步骤\n\n旧正文\n";

class CreatePlanToolTest : public ::testing::Test {
 protected:
  CreatePlanToolTest() {
    host_ = std::make_shared<testing::FakeTaskContext>();
    state_.CurrentParentID = "P";
    tool_.CtxMgr = host_;
    tool_.Files = host_;
    tool_.WorkDir = "/ws";
    tool_.State = &state_;
    tool_.Clock = &clock_;
  }
  agents::ToolOutput call(std::string_view json) { return tool_.Call(ch_, Args(json)); }
  // queuePreview stands for the live preview the stream callback opened for the call.
  void queuePreview(std::string id) {
    state_.CreatePlanComps.Push(std::make_shared<v3::Component>(std::move(id), "P", "c_create_plan"));
  }

  base::FakeClock clock_;
  std::shared_ptr<testing::FakeTaskContext> host_;
  common::SharedState state_;
  CreatePlanTool tool_;
  extagent::testing::EventChannel ch_;
};

TEST_F(CreatePlanToolTest, SubmitWritesThePlanAndEndsTheTurnOnTheReview) {
  auto out = call(R"({"name":"Q3 路线图 / Draft_v2","overview":"两句话。","plan":"\n## 步骤\n1. 写\n",)"
                  R"("todos":[{"id":"a","content":"Write tests","status":"completed"},{"id":"b","content":"Ship"}]})");
  EXPECT_EQ(TextOf(out), prompt::CreatePlanResp());
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish));
  const std::string path = "/ws/.quillo/plans/q3-路线图-draftv2.md";
  ASSERT_TRUE(host_->Files.contains(path));
  EXPECT_EQ(host_->Files[path],
            "---\nname: Q3 路线图 / Draft_v2\noverview: 两句话。\ntodos:\n  - id: a\n    content: Write tests\n"
            "    status: pending\n  - id: b\n    content: Ship\n    status: pending\n---\n\n## 步骤\n1. 写\n");
  EXPECT_EQ(Described(ch_),
            (std::vector<std::string>{
                R"(start c_create_plan 1 P {"action":"submit","plan_path":")" + path + R"("})",
                "content c_create_plan 1 \n## 步骤\n1. 写\n",
                R"(end c_create_plan 1 {"action":"submit","plan_path":")" + path +
                    R"(","total_chars":12,"content":"\n## 步骤\n1. 写\n"})",
                R"(start c_plan_review 2 P {"name":"Q3 路线图 / Draft_v2","overview":"两句话。","plan_path":")" + path +
                    R"("})",
                "end c_plan_review 2 -"}));
}

TEST_F(CreatePlanToolTest, AStreamedPreviewIsClosedNotOpenedAgain) {
  queuePreview("9");
  auto out = call(R"({"action":"submit","name":"p","overview":"o","plan":"x"})");
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish));
  EXPECT_EQ(Described(ch_), (std::vector<std::string>{
                                R"(end c_create_plan 9 {"action":"submit","plan_path":"/ws/.quillo/plans/p.md","total_chars":1,"content":"x"})",
                                R"(start c_plan_review 1 P {"name":"p","overview":"o","plan_path":"/ws/.quillo/plans/p.md"})",
                                "end c_plan_review 1 -"}));
}

TEST_F(CreatePlanToolTest, ABlankNameGetsTheTimeStemAndThePlanName) {
  testsupport::ScopedTimeZone tz("UTC");
  clock_.Set(base::ParseRFC3339("2026-03-04T09:30:00Z").value());
  auto out = call(R"({"name":"  ","overview":"o","plan":"x"})");
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish)) << TextOf(out);
  EXPECT_EQ(host_->Files["/ws/.quillo/plans/plan-0930.md"], "---\nname: plan\noverview: o\n---\n\nx\n");
}

TEST_F(CreatePlanToolTest, RefusedCallsTouchNoFileAndCloseThePreviewWithTheirText) {
  const struct {
    std::string args, want, action;
    bool preview;  // a failure of submit or edit opens a card even without a preview
  } cases[] = {
      {R"({"action":"Submit","name":"p","overview":"o","plan":"x"})", prompt::CreatePlanInvalidActionResp("Submit"),
       "Submit", false},
      {R"({"action":" EDIT ","name":"p"})", prompt::CreatePlanInvalidActionResp("EDIT"), "EDIT", false},
      {R"({"name":"p","overview":"o"})", prompt::CreatePlanMissingPlanResp(), "submit", true},
      {R"({"overview":"o","plan":"x"})", prompt::CreatePlanMissingNameResp(), "submit", true},
      {R"({"name":"p","plan":"x"})", prompt::CreatePlanMissingOverviewResp(), "submit", true},
      {R"({"name":"p","overview":"o","plan":"x","todos":[{"id":"a"}]})",
       prompt::CreatePlanInvalidTodosResp("todos[0].content 不能为空"), "submit", true},
      {R"({"action":"edit","name":" "})", prompt::CreatePlanMissingNameForEditResp(), "edit", true},
  };
  for (const auto& c : cases) {
    extagent::testing::EventChannel ch;
    auto out = tool_.Call(ch, Args(c.args));
    EXPECT_EQ(TextOf(out), c.want) << c.args;
    EXPECT_FALSE(out.Err) << c.args;
    EXPECT_EQ(host_->Writes, 0) << c.args;
    auto lines = Described(ch);
    if (!c.preview) {
      EXPECT_TRUE(lines.empty()) << c.args;
      // With a preview pending, it is ended with the text and the action.
      queuePreview("7");
      extagent::testing::EventChannel ch2;
      (void)tool_.Call(ch2, Args(c.args));
      ASSERT_EQ(Described(ch2).size(), 1u) << c.args;
      EXPECT_NE(Described(ch2)[0].find(R"("action":")" + c.action + R"(")"), std::string::npos) << Described(ch2)[0];
      continue;
    }
    // start, the plan argument as content when there is one, end
    ASSERT_GE(lines.size(), 2u) << c.args;
    EXPECT_TRUE(lines.back().starts_with("end c_create_plan")) << lines.back();
    EXPECT_NE(lines.back().find(R"("err":)" + base::json::Quote(c.want)), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(R"("total_chars":0)"), std::string::npos) << lines.back();
  }
  auto out = call(R"({"todos":"a"})");
  EXPECT_NE(TextOf(out).find("got a string"), std::string::npos) << TextOf(out);
  EXPECT_TRUE(Described(ch_).empty());
}

TEST_F(CreatePlanToolTest, ACancelledRunSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  extagent::testing::EventChannel ch(ctx);
  auto out = tool_.Call(ch, Args(R"({"name":"p","overview":"o","plan":"x"})"));
  EXPECT_TRUE(base::Is(out.Err, base::Canceled)) << out.Err.Text();
  EXPECT_TRUE(Described(ch).empty());
  EXPECT_EQ(host_->Writes, 0);
}

TEST_F(CreatePlanToolTest, EditReplacesFieldsAndKeepsStatusesById) {
  const std::string path = "/ws/.quillo/plans/迁移.md";
  host_->Files[path] = kPlanDoc;
  auto out = call(R"({"action":"edit","name":"迁移","overview":"新概述","todos":[{"id":"a","content":"A"},{"id":"c","content":"C"}]})");
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish)) << TextOf(out);
  EXPECT_EQ(host_->Files[path],
            "---\nname: 迁移\noverview: 新概述\ntodos:\n  - id: a\n    content: A\n    status: completed\n"
            "  - id: c\n    content: C\n    status: pending\n---\n\n## 步骤\n\n旧正文\n");
  const auto lines = Described(ch_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"(start c_plan_review 2 P {"name":"迁移","overview":"新概述","plan_path":")" + path + R"("})");
}

TEST_F(CreatePlanToolTest, EditFailuresWriteNothing) {
  const std::string path = "/ws/.quillo/plans/迁移.md";
  host_->Files[path] = kPlanDoc;
  const struct {
    std::string args, want;
  } cases[] = {
      {R"({"action":"edit","name":"迁移","edits":[{"find":"旧概述","replace":"x"},{"find":"没有","replace":"y"}]})",
       prompt::CreatePlanEditNotFoundResp(path, {"没有"})},
      {R"({"action":"edit","name":"迁移","edits":[{"find":""}]})", prompt::CreatePlanEditNotFoundResp(path, {})},
      {R"({"action":"edit","name":"迁移"})", prompt::CreatePlanEditEmptyResp()},
      {R"({"action":"edit","name":"迁移","edits":[{"find":"name: 迁移","replace":"name: ''"}]})",
       prompt::CreatePlanReadFileFailedResp("plan frontmatter name is required")},
      {R"({"action":"edit","name":"别的","plan":"x"})",
       prompt::CreatePlanReadFileFailedResp("File not found: /ws/.quillo/plans/别的.md")},
  };
  for (const auto& c : cases) {
    auto out = call(c.args);
    EXPECT_EQ(TextOf(out), c.want) << c.args;
    EXPECT_FALSE(out.Err);
  }
  host_->Truncated = true;
  EXPECT_EQ(TextOf(call(R"({"action":"edit","name":"迁移","plan":"x"})")),
            prompt::CreatePlanReadFileFailedResp("方案文件读取结果被截断，无法安全编辑"));
  host_->Truncated = false;
  host_->WriteErr = "disk full";
  EXPECT_EQ(TextOf(call(R"({"action":"edit","name":"迁移","plan":"x"})")),
            prompt::CreatePlanWriteFileFailedResp("disk full"));
  EXPECT_EQ(host_->Writes, 0);
  EXPECT_EQ(host_->Files[path], kPlanDoc);
}

TEST_F(CreatePlanToolTest, EditsRunOverTheWholeFile) {
  const std::string path = "/ws/.quillo/plans/迁移.md";
  host_->Files[path] = kPlanDoc;
  auto out = call(R"({"action":"edit","name":"迁移","edits":[{"find":"status: pending","replace":"status: completed"},)"
                  R"({"find":"旧","replace":"新","all":true}]})");
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish)) << TextOf(out);
  auto doc = parsePlanMarkdown(host_->Files[path]);
  ASSERT_OK(doc);
  EXPECT_EQ(doc->Overview, "新概述");
  EXPECT_EQ(doc->Plan, "## 步骤\n\n新正文");
  EXPECT_EQ(doc->Todos[1].Status, "completed");
}

TEST(ApplyPlanEdits, OrderAllAndMisses) {
  auto r = internal::applyPlanEdits("aXaXa", {{"a", "b", false}, {"a", "c", true}, {"X", "", true}});
  EXPECT_EQ(r.Text, "bcc");
  EXPECT_EQ(r.Replaced, 5);
  r = internal::applyPlanEdits("aaa", {{"aa", "b", true}});
  EXPECT_EQ(r.Text, "ba");
  r = internal::applyPlanEdits("abc", {{"a", "x", false}, {"zz", "y", false}, {"c", "z", false}});
  EXPECT_EQ(r.Text, "abc");
  EXPECT_EQ(r.Replaced, 0);
  EXPECT_EQ(r.NotFound, (std::vector<std::string>{"zz"}));
}

}  // namespace
}  // namespace adk::extagent::toolpack::plan
