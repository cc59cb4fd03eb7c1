// The skill tool ("skill"): the model lists the installed skills, installs one from a folder,
// uninstalls skills by folder name and has a skill folder reviewed without installing it. The
// tool does no file work: each call is one manage_skills operation of the host's skill manager
// (or of a caller's own function), and the answer becomes a short text for the model and, after
// an install or uninstall that changed something, a "c_skill_result" component.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/skills.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/payloads/desktop_payloads.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::skills {

namespace agents = rer_over::ollmagent::agents;

// Context is what the skill tool needs of its host besides the skill manager: component ids.
using Context = cards::Identifier;

// ContextOf shows the execution-context adapter as the tool's Context (null for null).
std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

// ManageSkillsArguments are a call's arguments.
struct ManageSkillsArguments {
  std::optional<bool> AcknowledgeRisk;
  std::string Action;
  std::vector<std::string> Names;
  std::string Path;

  static constexpr std::string_view kRecordName = "ManageSkillsArguments";
  static constexpr std::string_view kRecordPackage = "skills";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("acknowledge_risk", s.AcknowledgeRisk);
    v("action", s.Action);
    v("names", s.Names);
    v("path", s.Path);
  }
};

// SkillEntry is one installed skill as the list shows it.
struct SkillEntry {
  std::string Name;
  std::string Description;
  std::string Source;
  std::string Location;
};

// ExecuteFunc carries out a call instead of the host's skill manager: its answer is read as the
// host's is.
using ExecuteFunc =
    std::function<base::Result<common::OpValue>(const base::Context&, const ManageSkillsArguments&)>;

class ManageSkillsTool final : public agents::Tool {
 public:
  std::shared_ptr<Context> CtxMgr;
  // Skills is the host's skill manager (manage_skills); null (and no Execute): nothing is done.
  std::shared_ptr<common::SkillsExecutor> Skills;
  ExecuteFunc Execute;  // none: the host operation
  // HandleContentRisk: installs are reviewed, and a reported risk stops the install until the
  // user insists.
  bool HandleContentRisk = false;
  // AdditionalSuccessStatuses count as successes in the summaries besides the built-in ones.
  std::vector<std::string> AdditionalSuccessStatuses;
  // SkippedSummary replaces the install summary's line of skipped skills.
  std::function<std::string(int64_t skipped)> SkippedSummary;
  common::SharedState* State = nullptr;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;

  // For callers that show results themselves: the list text, the install or uninstall text, and
  // the component of the items that changed something (none when nothing did).
  std::string FormatListResult(const std::vector<SkillEntry>& skills) const;
  std::string FormatMutateResult(std::string_view action,
                                 const std::vector<common::ManageSkillItem>& items) const;
  void EmitResultComponent(agents::Channel& ch, const std::string& action,
                           const std::vector<common::ManageSkillItem>& items);
};

// FormatInspectResult is the model's text of a review report (a JSON object; anything else reads
// as no report); contentRisk chooses the advice on installing.
std::string FormatInspectResult(const nlohmann::json& report, bool contentRisk);

namespace internal {
// cleanNames trims the names and drops the empty ones and those that are no folder name.
std::vector<std::string> cleanNames(const std::vector<std::string>& names);
}  // namespace internal

}  // namespace adk::extagent::toolpack::skills
