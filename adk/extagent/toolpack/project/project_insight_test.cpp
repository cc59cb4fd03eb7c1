#include "adk/extagent/toolpack/project/project_insight.h"

#include <gtest/gtest.h>

#include <deque>

#include "adk/extagent/prompt/memory_texts.h"
#include "rer-over/ollmagent/agents/agents_testing.h"

namespace adk::extagent::toolpack::project {
namespace {

using Map = prompt::Value::Map;

// scriptedInsights answers reads and updates from queues of errors (an empty error: success).
class scriptedInsights final : public common::ProjectInsightStore {
 public:
  base::Result<common::ProjectInsight> ReadProjectInsight(const base::Context&,
                                                          const std::string& id) override {
    calls.push_back("read " + id);
    base::Error e = next(readErrs);
    if (e) return std::unexpected(e);
    return common::ProjectInsight{.ProjectID = id, .InsightContent = content};
  }
  base::Result<common::ProjectInsight> UpdateProjectInsight(const base::Context&, const std::string& id,
                                                            const std::string& c) override {
    calls.push_back("update " + id + " " + c);
    base::Error e = next(updateErrs);
    if (e) return std::unexpected(e);
    content = c;
    return common::ProjectInsight{.ProjectID = id, .InsightContent = c};
  }
  static base::Error next(std::deque<base::Error>& q) {
    if (q.empty()) return {};
    base::Error e = q.front();
    q.pop_front();
    return e;
  }
  std::deque<base::Error> readErrs, updateErrs;
  std::vector<std::string> calls;
  std::string content = "- 目标：发布";
};

class ProjectInsightToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool.Store = store;
    tool.ProjectID = " p1 ";
  }
  std::string call(std::string_view args) {
    rer_over::ollmagent::agents::testing::TestChannel ch;
    auto out = tool.Call(ch, agents::ToolArguments::Decode(args).value());
    EXPECT_FALSE(out.Err);
    return out.Content ? out.Content->Text() : "";
  }
  std::shared_ptr<scriptedInsights> store = std::make_shared<scriptedInsights>();
  ProjectInsightTool tool;
};

TEST_F(ProjectInsightToolTest, ReadAndUpdateReachTheStore) {
  EXPECT_EQ(call(R"({"action":" read ","brief":"b"})"),
            prompt::projectInsightTmpl("project_insight_read_success", Map{{"content", "- 目标：发布"}}));
  EXPECT_EQ(call(R"({"action":"update","brief":"b","content":" 新内容 "})"),
            prompt::projectInsightTmpl("project_insight_update_success"));
  EXPECT_EQ(store->calls, (std::vector<std::string>{"read p1", "update p1  新内容 "}));
  store->readErrs = {base::Errorf("store: %w", common::ErrProjectInsightNotFound)};
  EXPECT_EQ(call(R"({"action":"read"})"),
            prompt::projectInsightTmpl("project_insight_read_success", Map{{"content", ""}}));
}

TEST_F(ProjectInsightToolTest, ThreeFailuresInARowStopAnAction) {
  const base::Error e1 = base::New("e1"), e2 = base::New("e2"), e3 = base::New("e3");
  store->readErrs = {e1, e2, e3};
  for (const auto& e : {e1, e2, e3})
    EXPECT_EQ(call(R"({"action":"read"})"), prompt::ProjectInsightReadFailedResp(e.Text()));
  store->calls.clear();
  EXPECT_EQ(call(R"({"action":"read"})"), prompt::ProjectInsightRetryExceededResp("read", 3, "e3"));
  EXPECT_TRUE(store->calls.empty());
  EXPECT_EQ(call(R"({"action":"update","content":"c"})"),
            prompt::projectInsightTmpl("project_insight_update_success"));
  EXPECT_EQ(store->calls, std::vector<std::string>{"update p1 c"});
}

TEST_F(ProjectInsightToolTest, ASuccessResetsTheCount) {
  store->readErrs = {base::New("a"), base::Error(), base::New("b"), base::New("c")};
  for (int i = 0; i < 4; ++i) call(R"({"action":"read"})");
  store->calls.clear();
  call(R"({"action":"read"})");
  EXPECT_EQ(store->calls, std::vector<std::string>{"read p1"});
}

TEST_F(ProjectInsightToolTest, RefusalsCountNothing) {
  struct tc {
    std::string name, args, want;
  };
  const std::vector<tc> cases = {
      {"blank content", R"({"action":"update","content":"   "})",
       prompt::projectInsightTmpl("project_insight_missing_content")},
      {"capitalised action", R"({"action":"Read"})",
       prompt::projectInsightTmpl("project_insight_invalid_action", Map{{"action", "Read"}})},
      {"action as a number", R"({"action":1})", prompt::projectInsightTmpl("project_insight_missing_action")},
      {"no action", R"({"brief":"b"})", prompt::projectInsightTmpl("project_insight_missing_action")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.args), c.want);
  }
  EXPECT_TRUE(store->calls.empty());
  tool.ProjectID = "  ";
  EXPECT_EQ(call(R"({"action":1})"), prompt::projectInsightTmpl("project_insight_missing_project"));
  tool.Store = nullptr;
  EXPECT_EQ(call(R"({"action":"read"})"), prompt::projectInsightTmpl("project_insight_store_unavailable"));
}

}  // namespace
}  // namespace adk::extagent::toolpack::project
