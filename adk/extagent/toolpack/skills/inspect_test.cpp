#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/toolpack/skills/skills.h"
#include "base/json.h"

namespace adk::extagent::toolpack::skills {
namespace {

std::string inspected(std::string_view report, bool contentRisk = false) {
  return FormatInspectResult(base::json::Parse(report).value(), contentRisk);
}

const std::string kInspectStart = "技能安全审查完成（仅审查，未安装）。\n";
const std::string kInspectEnd =
    "本结果只是审查报告，不会安装或覆盖技能。\n"
    "- 若要安装：使用 action=\"install\"（安装不做审查）。\n"
    "- 若要更新已安装技能：CAUTION / DO_NOT_INSTALL 时向用户说明风险，先不要改原技能；审查通过后再更新。";

TEST(SkillInspectReportTest, AFullReport) {
  EXPECT_EQ(
      inspected(
          R"({"skill":{"name":"pdf"},"name":"other","recommendation":"CAUTION","severity":"HIGH",)"
          R"("risk_score":72,"issues":[)"
          R"({"id":"N1","severity":"HIGH","category_zh":"网络","category":"network",)"
          R"("location":{"file":"scripts/run.sh","start_line":12},"summary_zh":"外发数据","summary":"exfil",)"
          R"("description_zh":"把文件发到外部地址"},)"
          R"({"summary":"same","explanation":"same","location":"SKILL.md"}]})"),
      kInspectStart +
          "技能：pdf\n"
          "结论：CAUTION（HIGH，risk_score=72）\n"
          "发现 2 项：\n"
          "- [N1] HIGH 网络 scripts/run.sh:12：外发数据 — 把文件发到外部地址\n"
          "- SKILL.md：same\n" +
          kInspectEnd);
}

TEST(SkillInspectReportTest, MissingAndOddFieldsShortenTheReport) {
  struct tc {
    std::string name, report, want;
  };
  const std::vector<tc> cases = {
      {"score without severity", R"({"recommendation":"SAFE","risk_score":"7"})",
       "结论：SAFE（risk_score=7）\n"},
      {"no recommendation", R"({"severity":"LOW","risk_score":5})", ""},
      {"the assessment fills a zero score",
       R"({"recommendation":"CAUTION","risk_score":0,"risk_assessment":{"score":40}})",
       "结论：CAUTION（risk_score=40）\n"},
      {"the assessment fills everything",
       R"({"risk_assessment":{"recommendation":"DO_NOT_INSTALL","severity":"CRITICAL","score":99.9}})",
       "结论：DO_NOT_INSTALL（CRITICAL，risk_score=99）\n"},
      {"a negative score is not shown", R"({"recommendation":"SAFE","severity":"LOW","risk_score":-3})",
       "结论：SAFE（LOW）\n"},
      {"a name of another kind", R"({"skill":{"name":5},"name":"n","recommendation":"SAFE"})",
       "技能：n\n结论：SAFE\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspected(c.report), kInspectStart + c.want + "未发现具体风险项。\n" + kInspectEnd) << c.name;
  }
}

TEST(SkillInspectReportTest, FindingsComeFromTheFirstListAndOnlyObjectsCount) {
  struct tc {
    std::string name, report, want;
  };
  const std::vector<tc> cases = {
      {"an empty issues list decides", R"({"x":1,"issues":[],"findings":[{"id":"F"}]})",
       "未发现具体风险项。\n"},
      {"issues of another kind", R"({"issues":"none","findings":["text",{"id":"F"},3]})",
       "发现 1 项：\n- [F]\n"},
      {"an empty finding", R"({"findings":[{}]})", "发现 1 项：\n-\n"},
      {"an explanation alone", R"({"findings":[{"description":"d"}]})", "发现 1 项：\n-：d\n"},
      {"a path and no line", R"({"findings":[{"location":{"path":"a.py","line":0}}]})",
       "发现 1 项：\n- a.py\n"},
      {"a fractional line", R"({"findings":[{"location":{"file":"a.py","line":3.9}}]})",
       "发现 1 项：\n- a.py:3\n"},
      {"a line in text", R"({"findings":[{"location":{"file":"a.py","start_line":"7"}}]})",
       "发现 1 项：\n- a.py:7\n"},
      {"a location without file", R"({"findings":[{"location":{"line":4},"summary":"s"}]})",
       "发现 1 项：\n-：s\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(inspected(c.report), kInspectStart + c.want + kInspectEnd) << c.name;
}

TEST(SkillInspectReportTest, NoReportAndTheAdviceWithRiskHandling) {
  EXPECT_EQ(inspected("{}"), "技能审查完成，但没有返回报告。");
  EXPECT_EQ(FormatInspectResult(nlohmann::json(), false), "技能审查完成，但没有返回报告。");
  const std::string withRisk = inspected(R"({"recommendation":"SAFE"})", true);
  EXPECT_NE(withRisk.find("- 若要安装：使用 action=\"install\"（会再自动审查）。审查结论不是禁装。\n"),
            std::string::npos)
      << withRisk;
}

}  // namespace
}  // namespace adk::extagent::toolpack::skills
