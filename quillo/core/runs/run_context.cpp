// The data-warehouse metadata of a run.
#include "quillo/core/runs/run_context.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/json.h"
#include "base/strings.h"

namespace quillo::core::runs {

namespace {

const base::ContextKey<std::shared_ptr<const DWRunMetadata>> dwMetadataKey("runs.dw_metadata");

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

// applyRequestSummary reads the request fields of an agent input that is a JSON object.
void applyRequestSummary(DWRunMetadata& md, std::string_view agentInput) {
  if (agentInput.empty()) return;
  auto parsed = base::json::Parse(agentInput);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& in = *parsed;
  auto text = [&](const char* key) { return base::json::TextMember(in, key); };
  md.AIRequestContent = text("text");
  md.RequestFrom = text("request_from");
  md.AgentTab = text("agent_tab");
  md.PPTMode = text("ppt_mode");
  if (auto it = in.find("file_num"); it != in.end() && it->is_number_integer()) md.FileNum = it->get<int64_t>();
  if (auto it = in.find("file_suffix"); it != in.end() && it->is_array()) {
    for (const auto& s : *it)
      if (s.is_string()) md.FileSuffix.push_back(s.get<std::string>());
  }
  if (md.FileNum != 0 || !md.FileSuffix.empty()) return;
  std::vector<std::string> names;
  if (auto files = in.find("files"); files != in.end() && files->is_array() && !files->empty()) {
    md.FileNum = static_cast<int64_t>(files->size());
    for (const auto& f : *files) {
      if (!f.is_object()) continue;
      std::string name = base::json::TextMember(f, "file_name");
      if (name.empty()) name = base::json::TextMember(f, "name");
      names.push_back(std::move(name));
    }
  } else if (auto refs = in.find("refs"); refs != in.end() && refs->is_array() && !refs->empty()) {
    md.FileNum = static_cast<int64_t>(refs->size());
    for (const auto& r : *refs) names.push_back(r.is_string() ? r.get<std::string>() : "");
  }
  for (auto& name : names) {
    std::string suffix = fileSuffixOf(std::move(name));
    if (!suffix.empty()) md.FileSuffix.push_back(std::move(suffix));
  }
}

}  // namespace

DWRunMetadata dwMetadataForRun(const sessions::Session* session, const std::string& runID, bool modelAware,
                               std::string_view agentInput, const protocol::ModelRef& model) {
  DWRunMetadata md{.RunID = runID, .GroupID = runID, .EventType = "perch", .BusinessType = "tandem",
                   .Mode = "normal", .ExecEnv = "local", .ReportRoute = "proxy"};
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
  if (session) md.Membership = session->Membership();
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
  if (!base::TrimSpace(model.Endpoint).empty() || (modelAware && model.Provider != "quillo")) md.ReportRoute = "direct";
  if (md.ClientType.empty()) md.ClientType = "quillo_perch";
  applyRequestSummary(md, agentInput);
  return md;
}

base::Context WithDWRunMetadata(const base::Context& ctx, std::shared_ptr<const DWRunMetadata> md) {
  return base::WithValue(ctx, dwMetadataKey, std::move(md));
}

std::shared_ptr<const DWRunMetadata> DWRunMetadataFromContext(const base::Context& ctx) {
  const auto* md = ctx.Value(dwMetadataKey);
  return md ? *md : nullptr;
}

}  // namespace quillo::core::runs
