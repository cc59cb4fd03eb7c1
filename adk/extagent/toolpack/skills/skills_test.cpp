#include "adk/extagent/toolpack/skills/skills.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "base/json.h"
#include "base/json_record.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::skills {
namespace {

namespace ct = cards::testing;
using adk::sandbox::exec::SkillActionItem;
using adk::sandbox::exec::SkillListItem;

// fakeSkillHost names the components and is the skill manager: it answers every action with a
// fixed result and notes the requests.
class fakeSkillHost final : public Context, public common::Implements<fakeSkillHost, common::SkillsExecutor> {
 public:
  std::string ID() override { return "s" + std::to_string(++ids); }
  template <class Op>
  base::Result<common::ManageSkillsResult> Do(const base::Context&, const common::ManageSkillsParams& p) {
    std::string names;
    for (const auto& n : p.Names) names += "|" + n;
    asked.push_back(p.Action + " " + p.Path + names);
    return answer;
  }
  base::Result<common::ManageSkillsResult> answer = common::ManageSkillsResult{};
  std::vector<std::string> asked;
  int ids = 0;
};

struct skillRun {
  std::string text;
  std::vector<std::string> events;
};

struct skillFixture {
  std::shared_ptr<fakeSkillHost> host = std::make_shared<fakeSkillHost>();
  common::SharedState state;
  ManageSkillsTool tool;
  skillFixture() {
    state.CurrentParentID = "p0";
    tool.CtxMgr = host;
    tool.Skills = host;
    tool.State = &state;
  }
  skillRun call(std::string_view args) {
    extagent::testing::EventChannel ch;
    auto out = tool.Call(ch, ct::Args(args));
    EXPECT_FALSE(out.Err);
    return {ct::TextOf(out), ct::Described(ch)};
  }
  // answerWith makes the tool's own function give this answer instead of the host.
  void answerWith(std::string_view answer) {
    tool.Execute = [doc = base::json::Parse(answer).value()](
                       const base::Context&, const ManageSkillsArguments&) -> base::Result<common::OpValue> {
      return common::OpValue(doc);
    };
  }
};

TEST(ManageSkillsToolTest, RefusedArgumentsAnswerWithoutAnOperation) {
  struct tc {
    std::string args, want;
  };
  const std::vector<tc> cases = {
      {R"({})", "错误: 缺少 action 参数，必须为 list、install、uninstall 或 inspect。"},
      {R"({"action":"remove"})",
       "错误: 无效的 action 'remove'，必须为 list、install、uninstall 或 inspect。"},
      {R"({"action":"uninstall","names":["../a/b"," "]})", "错误: names 列表不能为空。"},
      {R"({"action":"uninstall"})", "错误: names 列表不能为空。"},
      {R"({"action":"install","path":"  "})", "错误: install 操作需要提供 path 参数。"},
      {R"({"action":"Inspect"})", "错误: inspect 操作需要提供 path 参数。"},
      {R"({"action":"list","names":"a"})",
       "参数解析失败: decode ManageSkillsArguments.names: want an array, got a string"},
  };
  for (const auto& c : cases) {
    skillFixture f;
    auto run = f.call(c.args);
    EXPECT_EQ(run.text, c.want) << c.args;
    EXPECT_TRUE(f.host->asked.empty()) << c.args;
    EXPECT_TRUE(run.events.empty()) << c.args;
  }
}

TEST(ManageSkillsToolTest, NamesAreFolderNames) {
  EXPECT_EQ(internal::cleanNames({" 周报助手 ", "my.skill-2_x", "../a/b", "a b", "", "x/y", "ⅻ"}),
            (std::vector<std::string>{"周报助手", "my.skill-2_x", "ⅻ"}));
  skillFixture f;
  f.call(R"({"action":" UNINSTALL ","names":[" pdf ","a/b"],"path":" /p "})");
  EXPECT_EQ(f.host->asked, std::vector<std::string>{"uninstall /p|pdf"});
}

TEST(ManageSkillsToolTest, AnInstallIsSummedUpAndShowsWhatChanged) {
  skillFixture f;
  f.host->answer = common::ManageSkillsResult{
      .Results = std::vector<SkillActionItem>{
          {.DirName = "a", .Name = "a", .Status = "installed"},
          {.DirName = "b", .Error = "SKILL.md 缺失", .Name = "b", .Status = "failed"},
          {.DirName = "c", .Name = "c", .Status = "already_installed"}}};
  auto run = f.call(R"({"action":"install","path":"/src/a"})");
  EXPECT_EQ(f.host->asked, std::vector<std::string>{"install /src/a"});
  EXPECT_EQ(run.text,
            "技能安装完成：1 个成功，1 个失败。\n1 个已存在/已禁用，跳过安装。\n- a：installed\n- "
            "b：failed（SKILL.md 缺失）\n"
            "- c：already_installed\n");
  EXPECT_EQ(run.events,
            (std::vector<std::string>{
                R"(start c_skill_result s1 p0 {"action":"install"})",
                R"(end c_skill_result s1 {"action":"install","results":[{"name":"a","status":"installed"},)"
                R"({"name":"b","status":"failed","error":"SKILL.md 缺失"}]})"}));

  f.host->answer = common::ManageSkillsResult{
      .Results = std::vector<SkillActionItem>{{.Name = "c", .Status = "already_installed"},
                                              {.Name = "d", .Status = "disabled"}}};
  run = f.call(R"({"action":"install","path":"/src/c"})");
  EXPECT_TRUE(run.text.starts_with("技能安装完成：0 个成功，0 个失败。\n2 个已存在/已禁用，跳过安装。\n"))
      << run.text;
  EXPECT_TRUE(run.events.empty());
}

TEST(ManageSkillsToolTest, SummariesCountByStatus) {
  ManageSkillsTool tool;
  const std::vector<common::ManageSkillItem> items = {{.Name = "a", .Status = "deleted"},
                                                      {.Name = "b", .Status = "failed", .Error = "busy"},
                                                      {.Name = "c", .Status = "moved"}};
  EXPECT_EQ(tool.FormatMutateResult("uninstall", items),
            "技能卸载完成：1 个成功，1 个失败。\n- a：deleted\n- b：failed（busy）\n- c：moved\n");
  tool.AdditionalSuccessStatuses = {"moved"};
  tool.SkippedSummary = [](int64_t n) { return std::to_string(n) + " skipped\n"; };
  EXPECT_EQ(tool.FormatMutateResult("install",
                                    {{.Name = "c", .Status = "moved"}, {.Name = "d", .Status = "disabled"}}),
            "技能安装完成：1 个成功，0 个失败。\n1 skipped\n- c：moved\n- d：disabled\n");
  EXPECT_EQ(tool.FormatMutateResult("install", {}), "没有技能被处理。");
}

TEST(ManageSkillsToolTest, AListShowsEachSkillWithWhatIsKnown) {
  skillFixture f;
  EXPECT_EQ(f.call(R"({"action":"LIST"})").text, "当前没有已安装的技能。");
  f.host->answer = common::ManageSkillsResult{
      .Skills = std::vector<SkillListItem>{
          {.Name = "pdf", .Source = "user"},
          {.Description = "写文档", .Location = "/s/docx", .Name = "docx", .Source = "official"}}};
  EXPECT_EQ(f.call(R"({"action":"list"})").text,
            "已安装 2 个技能：\n- pdf [user]\n- docx [official]: 写文档 [location: /s/docx]\n");
}

TEST(ManageSkillsToolTest, FailuresAndContentRisks) {
  struct tc {
    std::string name;
    bool handleRisk;
    std::string answer, want;
  };
  const std::string risk = "skill inspect content risk: 可疑的网络请求";
  const std::vector<tc> cases = {
      {"a failure of the manager", false, R"({"err":"target-skills-dir 未配置"})",
       "技能操作失败: target-skills-dir 未配置"},
      {"a risk, handled", true, R"({"err":")" + risk + R"("})", "安全审查发现了风险，没有安装任何内容。"},
      {"a flagged risk, handled", true, R"({"err":"blocked","content_risk":true})", "审查结果：blocked"},
      {"a risk, not handled", false, R"({"err":")" + risk + R"("})", "技能操作失败: " + risk},
      {"a flag without failure", true,
       R"({"err":"","content_risk":true,"results":[{"name":"a","status":"installed"}]})",
       "技能安装完成：1 个成功，0 个失败。"},
      {"results that do not decode", false, R"({"err":"","results":"x"})",
       "技能操作失败: 解析响应失败: decode ManageSkillsResult.results: want an array, got a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    skillFixture f;
    f.tool.HandleContentRisk = c.handleRisk;
    f.answerWith(c.answer);
    auto run = f.call(R"({"action":"install","path":"/src/a","acknowledge_risk":false})");
    EXPECT_NE(run.text.find(c.want), std::string::npos) << run.text;
    EXPECT_TRUE(f.host->asked.empty());
  }
  skillFixture f;
  f.host->answer = std::unexpected(base::New("operator is closed"));
  EXPECT_EQ(f.call(R"({"action":"list"})").text, "技能操作失败: wait for result failed: operator is closed");
}

TEST(ManageSkillsToolTest, AnInspectionReadsTheReport) {
  skillFixture f;
  f.host->answer = common::ManageSkillsResult{.Report = R"({"err":"","recommendation":"SAFE","name":"pdf"})"};
  auto run = f.call(R"({"action":"inspect","path":"/src/pdf"})");
  EXPECT_TRUE(run.text.starts_with(
      "技能安全审查完成（仅审查，未安装）。\n技能：pdf\n结论：SAFE\n未发现具体风险项。\n"))
      << run.text;
  EXPECT_TRUE(run.events.empty());
  f.answerWith("{}");
  EXPECT_EQ(f.call(R"({"action":"inspect","path":"/src/pdf"})").text, "技能审查完成，但没有返回报告。");
}

TEST(ManageSkillsToolTest, TheRiskArgumentIsOfferedOnlyWhenRisksAreHandled) {
  ManageSkillsTool tool;
  auto keys = [&] {
    const auto f = tool.Signature();
    return f.Parameters.Properties->Keys();
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"action", "names", "path"}));
  tool.HandleContentRisk = true;
  EXPECT_EQ(keys(), (std::vector<std::string>{"action", "names", "path", "acknowledge_risk"}));
  EXPECT_EQ(tool.Signature().Parameters.Properties->Get("action").first.Enum,
            (std::vector<std::string>{"list", "install", "uninstall", "inspect"}));
}

}  // namespace
}  // namespace adk::extagent::toolpack::skills
