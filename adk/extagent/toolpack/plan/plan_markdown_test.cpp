#include "adk/extagent/toolpack/plan/plan_markdown.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::plan {
namespace {

TEST(PlanMarkdown, BuildWritesTheExactLayout) {
  auto doc = internal::buildPlanMarkdown("  Q3 路线图 / Draft_v2 ", "先做 A，再做 B。", "\n\n## 步骤\n\n1. A\n  ",
                                         {{"a", "Write tests", "in_progress"}, {"b", "Ship", "pending"}});
  ASSERT_OK(doc);
  EXPECT_EQ(*doc,
            "---\n"
            "name: Q3 路线图 / Draft_v2\n"
            "overview: 先做 A，再做 B。\n"
            "todos:\n"
            "  - id: a\n"
            "    content: Write tests\n"
            "    status: in_progress\n"
            "  - id: b\n"
            "    content: Ship\n"
            "    status: pending\n"
            "---\n"
            "\n"
            "## 步骤\n"
            "\n"
            "1. A\n");
}

TEST(PlanMarkdown, BlankNameEmptyOverviewAndNoTodos) {
  auto doc = internal::buildPlanMarkdown(" ", "", "body", {});
  ASSERT_OK(doc);
  EXPECT_EQ(*doc, "---\nname: plan\noverview: \"\"\n---\n\nbody\n");
}

TEST(PlanMarkdown, ValuesReadBackAsWritten) {
  const std::vector<std::string> values = {"two\nlines",  "true", "~",   "null", " lead", "a: b", "- x",
                                           "#hash",       "12",   "0x1F", "é ü", "trail\n", "'q'", "---"};
  for (const auto& v : values) {
    auto doc = internal::buildPlanMarkdown("n", v, "b", {{"a", v, "pending"}});
    ASSERT_OK(doc) << v;
    auto back = parsePlanMarkdown(*doc);
    ASSERT_OK(back) << *doc;
    EXPECT_EQ(back->Overview, std::string(base::TrimSpace(v))) << *doc;
    ASSERT_EQ(back->Todos.size(), 1u);
    EXPECT_EQ(back->Todos[0].Content, std::string(base::TrimSpace(v))) << *doc;
  }
}

TEST(PlanMarkdown, ParseReadsTheDocument) {
  auto doc = parsePlanMarkdown(
      "---\r\nname: ' Q3 '\r\nextra: 1\r\ntodos:\r\n  - id: a\r\n    content: A\r\n    other: x\r\n"
      "  - id: b\r\n    content: B\r\n    status: completed\r\n---\r\n\r\nline\r\n---\r\nmore\r\n");
  ASSERT_OK(doc);
  EXPECT_EQ(doc->Name, "Q3");
  EXPECT_EQ(doc->Overview, "");
  EXPECT_EQ(doc->Plan, "line\n---\nmore");
  EXPECT_EQ(doc->Todos, (std::vector<PlanTodo>{{"a", "A", "pending"}, {"b", "B", "completed"}}));
  auto todos = TodosFromPlanMarkdown("---\nname: x\n---\n");
  ASSERT_OK(todos);
  EXPECT_TRUE(todos->empty());
}

TEST(PlanMarkdown, ParseRefusals) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"name: x\n---\n", "plan file must start with YAML frontmatter"},
      {"---\nname: x\n", "plan frontmatter is not closed"},
      {"---\nname: x\n---", "plan frontmatter is not closed"},
      {"---\n---\nbody\n", "plan frontmatter is not closed"},
      {"---\n\n---\n", "plan frontmatter name is required"},
      {"---\nname: '  '\n---\n", "plan frontmatter name is required"},
      {"---\nname: x\ntodos:\n  - id: a\n    content: A\n    status: Pending\n---\n",
       "invalid plan frontmatter: todo \"a\" 的 status \"Pending\" 非法"},
      {"---\nname: x\ntodos:\n  - id: a\n    content: A\n    status: ' pending'\n---\n",
       "todo \"a\" has invalid status \" pending\""},
      {"---\nname: x\ntodos:\n  - id: a\n    content: A\n  - id: a\n    content: B\n---\n",
       "invalid plan frontmatter: todo id \"a\" 重复"},
      {"---\nname: x\ntodos:\n  - id: a\n---\n", "invalid plan frontmatter: todos[0].content 不能为空"},
  };
  for (const auto& c : cases) {
    auto doc = parsePlanMarkdown(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().Text(), c.want) << c.text;
  }
  for (std::string bad : {"---\nname: [x\n---\n", "---\ntodos: 3\nname: x\n---\n", "---\n- a\n---\n"}) {
    auto doc = parsePlanMarkdown(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_TRUE(doc.error().Text().starts_with("parse plan frontmatter: ")) << doc.error().Text();
  }
}

TEST(PlanMarkdown, NormalizeFillsStatusesFromThePreviousList) {
  const std::vector<PlanTodo> previous = {{"a", "A", "completed"}, {"b", "B", ""}, {"a", "A2", "cancelled"}};
  auto [out, problem] = normalizePlanTodos({{" a ", " A ", ""}, {"b", "B", ""}, {"c", "C", ""}, {"d", "D", "pending"}},
                                           previous);
  ASSERT_EQ(problem, "");
  EXPECT_EQ(out, (std::vector<PlanTodo>{
                     {"a", "A", "cancelled"}, {"b", "B", "pending"}, {"c", "C", "pending"}, {"d", "D", "pending"}}));
  EXPECT_EQ(normalizePlanTodos({{"", "A", ""}}, {}).second, "todos[0].id 不能为空");
  EXPECT_EQ(normalizePlanTodos({{"a", "A", ""}, {"b", " ", ""}}, {}).second, "todos[1].content 不能为空");
  EXPECT_TRUE(normalizePlanTodos({{"a", "A", "done"}}, {}).first.empty());
}

}  // namespace
}  // namespace adk::extagent::toolpack::plan
