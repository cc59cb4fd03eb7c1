#include "adk/extagent/toolpack/skills/skills.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/timer/timer.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::skills {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using json = nlohmann::json;

// skillsAnswer is the answer as the tool reads it; an inspection's answer is its report.
struct skillsAnswer {
  std::optional<bool> ContentRisk;
  std::string Err;
  std::vector<common::ManageSkillItem> Results;
  std::vector<json> Skills;
  json Report;

  static constexpr std::string_view kRecordName = "ManageSkillsResult";
  static constexpr std::string_view kRecordPackage = "skills";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content_risk", s.ContentRisk);
    v("err", s.Err);
    v("results", s.Results);
    v("skills", s.Skills);
  }
};

// fromHost reads the skill manager's typed answer.
skillsAnswer fromHost(common::ManageSkillsResult r) {
  skillsAnswer out{.Err = std::move(r.Err)};
  if (r.Results) {
    for (auto& item : *r.Results)
      out.Results.push_back(
          {.Name = std::move(item.Name), .Status = std::move(item.Status), .Error = std::move(item.Error)});
  }
  if (r.Skills) {
    for (const auto& s : *r.Skills)
      out.Skills.push_back(json{
          {"name", s.Name}, {"description", s.Description}, {"source", s.Source}, {"location", s.Location}});
  }
  if (!r.Report.empty()) out.Report = base::json::Parse(r.Report).value_or(json());
  return out;
}

// reportOf is an answer as an object, or nothing.
json reportOf(const common::OpValue& raw) {
  json doc = raw.ToJSON();
  if (doc.is_string()) doc = base::json::Parse(doc.get_ref<const std::string&>()).value_or(json());
  return doc.is_object() ? doc : json();
}

enum class counted { success, failure, skipped, none };

std::string joinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

}  // namespace

namespace internal {

std::vector<std::string> cleanNames(const std::vector<std::string>& names) {
  static const re2::RE2 folderName(R"(^[\p{L}\p{N}._-]+$)");
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string n(base::TrimSpace(raw));
    if (!n.empty() && re2::RE2::FullMatch(n, folderName)) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace internal

std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

llm::Function ManageSkillsTool::Signature() const {
  const bool risk = HandleContentRisk;
  // The shipped texts, with the risk acknowledgement or without.
  return agents::KeptSignature(risk, [risk] {
    llm::Function f;
    f.Name = "skill";
    f.Description = prompt::ManageSkillsToolDescWithRisk(risk);
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("action",
               llm::ObjectProperty{.Type = "string",
                                   .Description = prompt::ManageSkillsActionArgDescWithRisk(risk),
                                   .Enum = {"list", "install", "uninstall", "inspect"}});
    auto items = cards::Map();
    items["type"] = std::string("string");
    props->Set("names",
               llm::ObjectProperty{
                   .Type = "array", .Description = prompt::ManageSkillsNamesArgDesc(), .Items = items});
    props->Set("path", llm::ObjectProperty{.Type = "string", .Description = prompt::ManageSkillsPathArgDesc()});
    if (risk) {
      props->Set("acknowledge_risk",
                 llm::ObjectProperty{.Type = "boolean", .Description = prompt::ManageSkillsAckRiskArgDesc()});
    }
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"action"};
    return f;
  });
}

std::string ManageSkillsTool::FormatListResult(const std::vector<SkillEntry>& skills) const {
  if (skills.empty()) return "当前没有已安装的技能。";
  std::string out = base::Sprintf("已安装 %d 个技能：\n", int64_t(skills.size()));
  for (const auto& s : skills) {
    out += base::Sprintf("- %s", s.Name);
    if (!s.Source.empty()) out += base::Sprintf(" [%s]", s.Source);
    if (!s.Description.empty()) out += base::Sprintf(": %s", s.Description);
    if (!s.Location.empty()) out += base::Sprintf(" [location: %s]", s.Location);
    out += "\n";
  }
  return out;
}

std::string ManageSkillsTool::FormatMutateResult(std::string_view action,
                                                 const std::vector<common::ManageSkillItem>& items) const {
  if (items.empty()) return "没有技能被处理。";
  auto kind = [&](const std::string& status) {
    if (status == "installed" || status == "uninstalled" || status == "deleted") return counted::success;
    if (status == "failed") return counted::failure;
    if (status == "already_installed" || status == "disabled") return counted::skipped;
    if (std::find(AdditionalSuccessStatuses.begin(), AdditionalSuccessStatuses.end(), status) !=
        AdditionalSuccessStatuses.end())
      return counted::success;
    return counted::none;
  };
  int64_t ok = 0, failed = 0, skipped = 0;
  for (const auto& item : items) {
    switch (kind(item.Status)) {
      case counted::success:
        ++ok;
        break;
      case counted::failure:
        ++failed;
        break;
      case counted::skipped:
        ++skipped;
        break;
      case counted::none:
        break;
    }
  }
  std::string out;
  if (action == "install") {
    out = base::Sprintf("技能安装完成：%d 个成功，%d 个失败。\n", ok, failed);
    if (skipped > 0)
      out += SkippedSummary ? SkippedSummary(skipped)
                            : base::Sprintf("%d 个已存在/已禁用，跳过安装。\n", skipped);
  } else {
    out = base::Sprintf("技能卸载完成：%d 个成功，%d 个失败。\n", ok, failed);
  }
  for (const auto& item : items) {
    out += item.Error.empty() ? base::Sprintf("- %s：%s\n", item.Name, item.Status)
                              : base::Sprintf("- %s：%s（%s）\n", item.Name, item.Status, item.Error);
  }
  return out;
}

void ManageSkillsTool::EmitResultComponent(agents::Channel& ch, const std::string& action,
                                           const std::vector<common::ManageSkillItem>& items) {
  std::vector<common::ManageSkillItem> shown;
  for (const auto& item : items)
    if (item.Status != "already_installed" && item.Status != "disabled") shown.push_back(item);
  if (shown.empty()) return;
  const base::Context ctx = ch.Context();
  std::string id = CtxMgr ? CtxMgr->ID() : std::string();
  if (id.empty()) id = cards::CardID(ctx, nullptr);
  v3::Component comp(id, cards::ParentOf(ctx, State), "c_skill_result");
  ch.Send(comp.Start(cards::Payload(common::ManageSkillsStartPayload{.Action = action})));
  ch.Send(comp.End(
      cards::Payload(common::ManageSkillsEndPayload{.Action = action, .Results = std::move(shown)})));
}

agents::ToolOutput ManageSkillsTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx);
  auto decoded = cards::DecodeArguments<ManageSkillsArguments>(args);
  if (!decoded) return cards::Text("参数解析失败: " + decoded.error().Text());
  ManageSkillsArguments a = std::move(*decoded);
  a.Action = base::ToLower(base::TrimSpace(a.Action));
  if (a.Action.empty())
    return cards::Text("错误: 缺少 action 参数，必须为 list、install、uninstall 或 inspect。");
  if (a.Action != "list" && a.Action != "install" && a.Action != "uninstall" && a.Action != "inspect")
    return cards::Text("错误: 无效的 action '" + a.Action +
                       "'，必须为 list、install、uninstall 或 inspect。");
  a.Names = internal::cleanNames(a.Names);
  a.Path = std::string(base::TrimSpace(a.Path));
  log->Info(
      base::Sprintf("[manage_skills] action=%s, names=%s, path=%s", a.Action, joinNames(a.Names), a.Path));
  if (a.Action == "uninstall" && a.Names.empty()) return cards::Text("错误: names 列表不能为空。");
  if ((a.Action == "install" || a.Action == "inspect") && a.Path.empty())
    return cards::Text("错误: " + a.Action + " 操作需要提供 path 参数。");

  base::Result<skillsAnswer> got = std::unexpected(base::New("skill host is not available"));
  if (Execute) {
    auto answer = Execute(ctx, a);
    if (!answer) {
      got = std::unexpected(answer.error());
    } else if (auto parsed = timer::ParseResult<skillsAnswer>(ctx, *answer)) {
      got = std::move(*parsed);
      if (a.Action == "inspect") got->Report = reportOf(*answer);
    } else {
      got = skillsAnswer{.Err = base::Sprintf("解析响应失败: %v", parsed.error())};
    }
  } else if (Skills) {
    auto answer = common::Run<common::ManageSkillsOp>(*Skills, ctx,
                                                      {.Action = a.Action, .Path = a.Path, .Names = a.Names});
    if (!answer) {
      got = std::unexpected(timer::OperationFailure(answer.error()));
    } else {
      got = fromHost(std::move(*answer));
    }
  }
  if (!got) {
    log->WithError(got.error())->Error("[manage_skills] operation failed");
    return cards::Text("技能操作失败: " + got.error().Text());
  }
  if (!got->Err.empty()) {
    if (HandleContentRisk && a.Action == "install" &&
        (got->ContentRisk.value_or(false) ||
         base::ToLower(got->Err).starts_with("skill inspect content risk"))) {
      return cards::Text(prompt::ManageSkillsContentRiskResp(got->Err));
    }
    log->Error(base::Sprintf("[manage_skills] sandbox returned error: %s", got->Err));
    return cards::Text("技能操作失败: " + got->Err);
  }
  if (a.Action == "install" || a.Action == "uninstall") EmitResultComponent(ch, a.Action, got->Results);
  if (a.Action == "list") {
    std::vector<SkillEntry> entries;
    for (const json& s : got->Skills) {
      entries.push_back({.Name = base::json::TextMember(s, "name"),
                         .Description = base::json::TextMember(s, "description"),
                         .Source = base::json::TextMember(s, "source"),
                         .Location = base::json::TextMember(s, "location")});
    }
    return cards::Text(FormatListResult(entries));
  }
  if (a.Action == "inspect") return cards::Text(FormatInspectResult(got->Report, HandleContentRisk));
  return cards::Text(FormatMutateResult(a.Action, got->Results));
}

}  // namespace adk::extagent::toolpack::skills
