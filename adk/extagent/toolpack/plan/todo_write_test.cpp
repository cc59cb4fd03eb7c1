#include <gtest/gtest.h>

#include "adk/extagent/prompt/mode_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/plan/create_plan.h"
#include "adk/extagent/toolpack/plan/plan_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::plan {
namespace {

namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

const std::string kActivePlan =
    "---\nname: 迁移\noverview: 概述\ntodos:\n  - id: a\n    content: A\n    status: completed\n"
    "  - id: b\n    content: B\n    status: pending\n  - id: c\n    content: C\n    status: pending\n---\n\n正文\n";

class TodoWriteToolTest : public ::testing::Test {
 protected:
  TodoWriteToolTest() {
    host_ = std::make_shared<testing::FakeTaskContext>();
    state_.CurrentParentID = "P";
    tool_.CtxMgr = host_;
    tool_.Files = host_;
    tool_.WorkDir = "/ws";
    tool_.State = &state_;
  }
  agents::ToolOutput call(std::string_view json) {
    ch_ = std::make_unique<extagent::testing::EventChannel>();
    return tool_.Call(*ch_, Args(json));
  }
  std::vector<std::string> sessionList() {
    std::vector<std::string> out;
    for (const auto& t : state_.SessionTodos.Load()) out.push_back(t.ID + ":" + t.Content + ":" + t.Status);
    return out;
  }

  std::shared_ptr<testing::FakeTaskContext> host_;
  common::SharedState state_;
  TodoWriteTool tool_;
  std::unique_ptr<extagent::testing::EventChannel> ch_;
};

TEST_F(TodoWriteToolTest, AFirstListIsShownAndSummarised) {
  auto out = call(R"({"todos":[{"id":"a","content":"Write tests","status":"in_progress"},{"id":"b","content":"Ship","status":"pending"}]})");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(TextOf(out),
            prompt::TodoWriteResp("已成功更新待办。请在推进过程中持续遵循并更新待办列表。当用户提出修正或后续请求时，按需取消并新增待办任务。\n"
                                  "以下是当前待办列表：\n"
                                  "- **IN_PROGRESS**: Write tests (id: a)\n"
                                  "- **PENDING**: Ship (id: b)"));
  EXPECT_TRUE(TextOf(out).ends_with("- **PENDING**: Ship (id: b)"));
  EXPECT_EQ(Described(*ch_),
            (std::vector<std::string>{
                R"(start c_todo 1 P {"todos":[{"id":"a","content":"Write tests","status":"in_progress"},{"id":"b","content":"Ship","status":"pending"}]})",
                "end c_todo 1 -"}));
  EXPECT_EQ(sessionList(), (std::vector<std::string>{"a:Write tests:in_progress", "b:Ship:pending"}));
}

TEST_F(TodoWriteToolTest, MergeKeepsContentAndAppendsNewIds) {
  state_.SessionTodos.Store({{"a", "A", "pending"}, {"b", "B", "pending"}});
  auto out = call(R"({"todos":[{"id":"a","status":"completed"},{"id":"c","content":"C","status":"pending"},{"id":"c","status":"in_progress"}]})");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(sessionList(), (std::vector<std::string>{"a:A:completed", "b:B:pending", "c:C:in_progress"}));
}

TEST_F(TodoWriteToolTest, TheHistoryGivesTheBaseWhenTheSessionHasNone) {
  v3::Component c("h1", "", "c_todo");
  host_->History.push_back(c.Start(cards::Payload(common::TodoPayload{.Todos = {{"x", "X", "pending"}}})));
  auto out = call(R"({"todos":[{"id":"x","status":"completed"}]})");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(sessionList(), (std::vector<std::string>{"x:X:completed"}));
}

TEST_F(TodoWriteToolTest, RefusedListsChangeNothing) {
  state_.SessionTodos.Store({{"a", "A", "pending"}});
  const struct {
    std::string args, want;
  } cases[] = {
      {R"({"todos":[]})", prompt::TodoWriteMissingTodosResp()},
      {R"({"todos":[{"id":"n","status":"pending"}]})", prompt::TodoWriteInvalidTodosResp("todos[0].content 不能为空（新增项必填）")},
      {R"({"todos":[{"id":"a"}]})", prompt::TodoWriteInvalidTodosResp("todo \"a\" 的 status \"\" 非法")},
      {R"({"todos":[{"id":" ","status":"pending"}]})", prompt::TodoWriteInvalidTodosResp("todos[0].id 不能为空")},
      {R"({"merge":false,"todos":[{"id":"a","status":"pending"}]})",
       prompt::TodoWriteInvalidTodosResp("todos[0].content 不能为空（merge=false 时必填）")},
      {R"({"merge":false,"todos":[{"id":"a","content":"A","status":"pending"},{"id":"a","content":"B","status":"pending"}]})",
       prompt::TodoWriteInvalidTodosResp("todo id \"a\" 重复")},
  };
  for (const auto& c : cases) {
    auto out = call(c.args);
    EXPECT_EQ(TextOf(out), c.want) << c.args;
    EXPECT_TRUE(Described(*ch_).empty()) << c.args;
  }
  EXPECT_EQ(sessionList(), (std::vector<std::string>{"a:A:pending"}));
  auto out = call(R"({"todos":"x"})");
  EXPECT_NE(TextOf(out).find("got a string"), std::string::npos) << TextOf(out);
}

TEST_F(TodoWriteToolTest, TheActivePlanTakesAFittingList) {
  const std::string path = "/ws/.quillo/plans/迁移.md";
  host_->Files[path] = kActivePlan;
  state_.ActivePlanPath = path;
  auto out = call(R"({"merge":false,"todos":[{"id":"a","content":"A","status":"completed"},{"id":"c","content":"C2","status":"in_progress"}]})");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(host_->Files[path],
            "---\nname: 迁移\noverview: 概述\ntodos:\n  - id: a\n    content: A\n    status: completed\n"
            "  - id: c\n    content: C2\n    status: in_progress\n---\n\n正文\n");
  EXPECT_EQ(sessionList(), (std::vector<std::string>{"a:A:completed", "c:C2:in_progress"}));
  EXPECT_NE(Described(*ch_)[0].find(R"("plan_path":")" + path + R"(")"), std::string::npos);
  EXPECT_EQ(state_.ActivePlanPath, path);

  // A merge with a new id appends it to the plan.
  out = call(R"({"todos":[{"id":"e","content":"E","status":"pending"}]})");
  EXPECT_FALSE(out.Err);
  auto todos = TodosFromPlanMarkdown(host_->Files[path]);
  ASSERT_OK(todos);
  ASSERT_EQ(todos->size(), 3u);
  EXPECT_EQ((*todos)[2].ID, "e");
}

TEST_F(TodoWriteToolTest, AListThatDoesNotFitUnbindsThePlan) {
  const std::string path = "/ws/.quillo/plans/迁移.md";
  host_->Files[path] = kActivePlan;
  state_.ActivePlanPath = path;
  auto out = call(R"({"merge":false,"todos":[{"id":"a","content":"A","status":"completed"},{"id":"d","content":"D","status":"pending"}]})");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(host_->Files[path], kActivePlan);
  EXPECT_EQ(host_->Writes, 0);
  EXPECT_EQ(state_.ActivePlanPath, "");
  EXPECT_EQ(Described(*ch_)[0].find("plan_path"), std::string::npos) << Described(*ch_)[0];
  EXPECT_EQ(sessionList(), (std::vector<std::string>{"a:A:completed", "d:D:pending"}));
}

TEST_F(TodoWriteToolTest, OnlyMarkdownFilesInsideThePlansFolderAreActivePlans) {
  host_->Files["/ws/.quillo/plans/x.md"] = kActivePlan;
  host_->Files["/ws/.quillo/plans/x.txt"] = kActivePlan;
  host_->Files["/ws/notes/x.md"] = kActivePlan;
  const struct {
    std::string active;
    bool written;
  } cases[] = {{".quillo/plans/x.md", true},
               {"/ws/.quillo/plans/x.txt", false},
               {"/ws/notes/x.md", false},
               {"/ws/.quillo/plans/../../notes/x.md", false}};
  for (const auto& c : cases) {
    host_->Writes = 0;
    state_.ActivePlanPath = c.active;
    state_.SessionTodos.Store({});
    auto out = call(R"({"todos":[{"id":"a","status":"cancelled"}]})");
    EXPECT_EQ(host_->Writes, c.written ? 1 : 0) << c.active;
    if (!c.written) {
      // The list is the session's alone: a new list without content for "a" is refused, and the
      // plan path stays set.
      EXPECT_EQ(TextOf(out), prompt::TodoWriteInvalidTodosResp("todos[0].content 不能为空（新增项必填）")) << c.active;
      EXPECT_EQ(state_.ActivePlanPath, c.active);
    } else {
      EXPECT_EQ(state_.ActivePlanPath, "/ws/.quillo/plans/x.md");
    }
  }
}

TEST_F(TodoWriteToolTest, AFailingPlanWriteIsReported) {
  const std::string path = "/ws/.quillo/plans/迁移.md";
  host_->Files[path] = kActivePlan;
  state_.ActivePlanPath = path;
  host_->WriteErr = "disk full";
  auto out = call(R"({"todos":[{"id":"a","status":"cancelled"}]})");
  EXPECT_EQ(TextOf(out), prompt::TodoWriteWriteFailedResp("disk full"));
  EXPECT_TRUE(Described(*ch_).empty());
  EXPECT_TRUE(state_.SessionTodos.Load().empty());
}

TEST(EmitTodos, SendsOnlyANonEmptyListOnAChannel) {
  extagent::testing::EventChannel ch;
  auto items = EmitTodos(&ch, "7", "P", {{"a", "A", "pending"}}, "  /p.md ");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Described(ch), (std::vector<std::string>{
                               R"(start c_todo 7 P {"todos":[{"id":"a","content":"A","status":"pending"}],"plan_path":"/p.md"})",
                               "end c_todo 7 -"}));
  EXPECT_EQ(EmitTodos(nullptr, "8", "P", {{"a", "A", "pending"}}, "").size(), 1u);
  EXPECT_TRUE(EmitTodos(&ch, "9", "P", {}, "").empty());
  EXPECT_EQ(ch.Events().size(), 2u);
}

}  // namespace
}  // namespace adk::extagent::toolpack::plan
