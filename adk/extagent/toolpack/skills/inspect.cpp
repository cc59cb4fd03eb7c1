// The model's text of a skill review report. The report is loosely structured: every field is
// optional, several names stand for one thing, numbers come in any form, and a field of an
// unexpected kind reads as absent.
#include <nlohmann/json.hpp>

#include "adk/extagent/toolpack/skills/skills.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::skills {

namespace {

using json = nlohmann::json;

// textOf is the member's text, empty when it is absent or no text.
std::string textOf(const json& obj, std::string_view key) { return base::json::TextMember(obj, key); }

// firstText is the first of the members that holds a non-empty text.
std::string firstText(const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (std::string s = textOf(obj, key); !s.empty()) return s;
  }
  return "";
}

// inspectInt: a whole number as it is, a fraction cut to its whole part, a decimal text parsed
// (0 when it is none), anything else 0.
int64_t inspectInt(const json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) return base::ParseInt(v->get_ref<const std::string&>(), 64).value_or(0);
  return 0;
}

struct risk {
  std::string Recommendation;
  int64_t Score = 0;
  std::string Severity;
};

risk inspectRisk(const json& report) {
  risk r{.Recommendation = textOf(report, "recommendation"),
         .Score = inspectInt(base::json::FindMember(report, "risk_score")),
         .Severity = textOf(report, "severity")};
  if (const json* a = base::json::FindMember(report, "risk_assessment"); a && a->is_object()) {
    if (r.Recommendation.empty()) r.Recommendation = textOf(*a, "recommendation");
    if (r.Severity.empty()) r.Severity = textOf(*a, "severity");
    if (r.Score == 0) r.Score = inspectInt(base::json::FindMember(*a, "score"));
  }
  return r;
}

std::string inspectFindingLocation(const json& finding) {
  const json* loc = base::json::FindMember(finding, "location");
  if (!loc) return "";
  if (loc->is_string()) return loc->get<std::string>();
  if (!loc->is_object()) return "";
  const std::string file = firstText(*loc, {"file", "path"});
  int64_t line = inspectInt(base::json::FindMember(*loc, "start_line"));
  if (line == 0) line = inspectInt(base::json::FindMember(*loc, "line"));
  if (file.empty() || line <= 0) return file;
  return base::Sprintf("%s:%d", file, line);
}

std::string formatInspectFinding(const json& finding) {
  std::string out = "-";
  if (std::string id = textOf(finding, "id"); !id.empty()) out += " [" + id + "]";
  if (std::string severity = textOf(finding, "severity"); !severity.empty()) out += " " + severity;
  if (std::string category = firstText(finding, {"category_zh", "category"}); !category.empty())
    out += " " + category;
  if (std::string location = inspectFindingLocation(finding); !location.empty()) out += " " + location;
  const std::string summary = firstText(finding, {"summary_zh", "summary"});
  if (!summary.empty()) out += "：" + summary;
  const std::string explanation = firstText(finding, {"explanation", "description_zh", "description"});
  if (!explanation.empty() && explanation != summary) out += (summary.empty() ? "：" : " — ") + explanation;
  return out;
}

}  // namespace

std::string FormatInspectResult(const json& report, bool contentRisk) {
  if (!report.is_object() || report.empty()) return "技能审查完成，但没有返回报告。";
  std::string out = "技能安全审查完成（仅审查，未安装）。\n";
  std::string name;
  if (const json* skill = base::json::FindMember(report, "skill"); skill && skill->is_object())
    name = textOf(*skill, "name");
  if (name.empty()) name = textOf(report, "name");
  if (!name.empty()) out += base::Sprintf("技能：%s\n", name);
  if (risk r = inspectRisk(report); !r.Recommendation.empty()) {
    out += base::Sprintf("结论：%s", r.Recommendation);
    if (!r.Severity.empty()) {
      out += base::Sprintf("（%s", r.Severity);
      if (r.Score > 0) out += base::Sprintf("，risk_score=%d", r.Score);
      out += "）";
    } else if (r.Score > 0) {
      out += base::Sprintf("（risk_score=%d）", r.Score);
    }
    out += "\n";
  }
  const json* list = base::json::FindMember(report, "issues");
  if (!list || !list->is_array()) list = base::json::FindMember(report, "findings");
  std::vector<const json*> findings;
  if (list && list->is_array()) {
    for (const auto& f : *list)
      if (f.is_object()) findings.push_back(&f);
  }
  if (findings.empty()) {
    out += "未发现具体风险项。\n";
  } else {
    out += base::Sprintf("发现 %d 项：\n", int64_t(findings.size()));
    for (const json* f : findings) out += formatInspectFinding(*f) + "\n";
  }
  out += "本结果只是审查报告，不会安装或覆盖技能。\n";
  out += contentRisk ? "- 若要安装：使用 action=\"install\"（会再自动审查）。审查结论不是禁装。\n"
                     : "- 若要安装：使用 action=\"install\"（安装不做审查）。\n";
  out +=
      "- 若要更新已安装技能：CAUTION / DO_NOT_INSTALL 时向用户说明风险，先不要改原技能；审查通过后再更新。";
  return out;
}

}  // namespace adk::extagent::toolpack::skills
