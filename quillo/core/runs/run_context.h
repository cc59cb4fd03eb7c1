// What a run carries in its contexts beside the run manager's own values: the data-warehouse
// metadata of the run, built from the session, the model and the agent input at start.
#pragma once

#include "adk/extagent/common/user_input.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "quillo/core/sessions/session.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::runs {

// DWRunMetadata is the data-warehouse record of a run as the run summary reports it.
struct DWRunMetadata {
  std::string RunID;          // run_id
  std::string SessionID;      // session_id
  std::string GroupID;        // group_id
  std::string TraceID;        // trace_id
  std::string ClientType;     // client_type
  std::string AgentType;      // agent_type
  std::string EventType;      // event_type
  std::string BusinessType;   // business_type
  std::string Mode;           // mode
  std::string ExecEnv;        // exec_env
  std::string HostModel;      // host_model
  std::string PrivilegeType;  // privilege_type
  std::string Membership;     // membership
  std::string ReportRoute;    // "direct" or "proxy": dw.report_mode
  // The request summary.
  std::string RequestFrom;       // request_from
  std::string AgentTab;          // agent_tab
  std::string PPTMode;           // ppt_mode
  std::string RequestModel;      // request_model
  int64_t FileNum = 0;           // file_num
  std::vector<std::string> FileSuffix;  // file_suffix
  std::string ProjectID;         // project_id
  std::string SessionType;       // session_type
  std::string SkillName;         // skill_name
  std::string AIRequestContent;  // ai_request_content
  std::vector<std::string> SkillsDirs;  // dw.skills_dirs (empty entries kept)
};

// dwMetadataForRun builds a run's record; a null session reads as an empty one, a null turn as
// one without members. modelAware: the start named its model (otherwise the model is "pro").
DWRunMetadata dwMetadataForRun(const sessions::Session* session, const std::string& runID, bool modelAware,
                               const adk::extagent::common::Turn* turn, const protocol::ModelRef& model);

base::Context WithDWRunMetadata(const base::Context& ctx, std::shared_ptr<const DWRunMetadata> md);
// DWRunMetadataFromContext: the run's record, or null.
std::shared_ptr<const DWRunMetadata> DWRunMetadataFromContext(const base::Context& ctx);

}  // namespace quillo::core::runs
