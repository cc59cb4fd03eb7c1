// The data-warehouse metadata of a run.
#include "quillo/core/runs/run_context.h"

#include "base/fmt.h"
#include <shared_mutex>

#include "base/strings.h"

namespace quillo::core::runs {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// fileSuffixOf: the extension of a file name's last path segment, without the dot ("" for none).
std::string fileSuffixOf(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  const std::string_view base = std::string_view(name).substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(base.substr(dot + 1));
}

// applyRequestSummary reads the request fields of the turn.
void applyRequestSummary(RunDWMetadata& md, const adk::extagent::common::Turn* turn) {
  if (!turn || turn->JSON.empty()) return;
  const auto& in = turn->Input;
  md.RequestContent = in.Text;
  md.RequestFrom = in.RequestFrom;
  md.AgentTab = in.AgentTab;
  md.PPTMode = in.PPTMode;
  md.FileNum = in.FileNum;
  for (size_t i = 0; i < in.FileSuffix.size(); ++i) {
    // Only texts count; an entry of another kind is skipped.
    if (!turn->MismatchAt(base::Sprintf("file_suffix[%d]", i))) md.FileSuffix.push_back(in.FileSuffix[i]);
  }
  if (md.FileNum != 0 || !md.FileSuffix.empty()) return;
  std::vector<std::string> names;
  if (!in.FileList.empty()) {
    md.FileNum = static_cast<int64_t>(in.FileList.size());
    for (const auto& f : in.FileList) names.push_back(!f.FileName.empty() ? f.FileName : f.Name);
  } else if (!in.Refs.empty()) {
    md.FileNum = static_cast<int64_t>(in.Refs.size());
    names.assign(in.Refs.begin(), in.Refs.end());
  }
  for (auto& name : names) {
    std::string suffix = fileSuffixOf(std::move(name));
    if (!suffix.empty()) md.FileSuffix.push_back(std::move(suffix));
  }
}

}  // namespace

RunDWMetadata dwMetadataForRun(const sessions::Session* session, const std::string& runID, bool modelAware,
                               const adk::extagent::common::Turn* turn, const protocol::ModelRef& model) {
  RunDWMetadata md{.RunID = runID, .GroupID = runID, .EventType = "perch", .BusinessType = "tandem",
                   .Mode = "normal", .ExecEnv = "local", .ReportMode = "proxy"};
  std::string targetSkills, userSkills, officialSkills;
  sessions::SessionRunConfig cfg;
  std::string projectID;
  if (session) {
    std::shared_lock g(session->mu);
    md.SessionID = session->SessionID;
    md.ClientType = session->ClientType;
    md.AgentType = session->Agent;
    md.SessionType = session->SessionType;
    projectID = session->ProjectID;
    targetSkills = session->TargetSkillsDir;
    userSkills = session->UserSkillsDir;
    officialSkills = session->OfficialSkillsDir;
    cfg = session->RunConfig;
  }
  if (session) md.Membership = session->CurrentMembership();
  md.HostModel = modelAware ? model.ModelName : "pro";
  md.RequestModel = md.HostModel;
  const std::string sessionType(base::TrimSpace(md.SessionType));
  if (cfg.Project)
    md.ProjectID = cfg.Project->ProjectID;
  else if (sessionType == "tandem_client_project" || sessionType == "tandem_timer_client_project")
    md.ProjectID = projectID;
  for (const auto& skill : cfg.Skills.List) {
    std::string name(base::TrimSpace(skill.Name));
    if (name.empty()) continue;
    if (!md.SkillName.empty()) md.SkillName += ",";
    md.SkillName += name;
  }
  md.SkillsDirs = {targetSkills, userSkills, officialSkills, cfg.Skills.Dir};
  if (base::TrimSpace(md.AgentType) == "quilloperch" || lowerASCII(md.SessionType).find("perch") != std::string::npos)
    md.Mode = "expert";
  if (!base::TrimSpace(model.Endpoint).empty() || (modelAware && model.Provider != "quillo")) md.ReportMode = "direct";
  if (md.ClientType.empty()) md.ClientType = "quillo_perch";
  applyRequestSummary(md, turn);
  return md;
}

}  // namespace quillo::core::runs
