// The main agent's run parameters: the session's run configuration, the run's expert package and
// expert transition, and the in-app browser's page context of the run's input, as the one record
// the main agent's constructor takes, with their hidden context messages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/quillo-harness/agents/quilloperch/params.h"
#include "base/error.h"
#include "quillo/core/runs/run_task.h"

namespace quillo::business {

using PerchAgentParams = adk::quillo_harness::agents::quilloperch::PerchAgentParams;
using ConnectorInfo = adk::quillo_harness::agents::quilloperch::ConnectorInfo;

// ConnectorSource gives the session's connectors; an empty function offers none.
using ConnectorSource = std::function<std::vector<ConnectorInfo>()>;

// MaxSessionSkills bounds the session skills a run offers (the expert's come on top).
inline constexpr size_t MaxSessionSkills = 512;

// NewLocalPerchAgentParams: ClientType "local" and the first source's connectors.
PerchAgentParams NewLocalPerchAgentParams(const std::vector<ConnectorSource>& sources = {});

// BuildLocalPerchAgentParamsWithExpertTransition fills the run parameters; expert and transition
// may be null. The hidden context messages are the session's environment context and then the
// expert transition.
base::Result<PerchAgentParams> BuildLocalPerchAgentParamsWithExpertTransition(
    const core::runs::ExpertRunSnapshot* expert, const core::runs::ExpertTransition* transition,
    const std::vector<ConnectorSource>& sources, const core::sessions::SessionRunConfig& session);

// AppendIABContextSystemInject merges the input's iab_context into the first environment context
// (before its closing tag), or appends an environment context of its own. On error the messages
// stay as they were.
base::Error AppendIABContextSystemInject(PerchAgentParams& params, std::string_view agentInput);

// iabContextInput is the in-app browser's page context of a run's input.
struct iabContextInput {
  std::string ProjectPath;
  std::string PageURL;
  std::string PageTitle;
  std::string MainFile;
  std::string ArtifactType;
  std::string AppID;
  std::string VersionID;
  int64_t VersionNo = 0;
  std::string CommitID;
  static constexpr std::string_view kRecordName = "iabContextInput";
  static constexpr std::string_view kRecordPackage = "business";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("project_path", s.ProjectPath);
    v("page_url", s.PageURL);
    v("page_title", s.PageTitle);
    v("main_file", s.MainFile);
    v("artifact_type", s.ArtifactType);
    v("app_id", s.AppID);
    v("version_id", s.VersionID);
    v("version_no", s.VersionNo);
    v("commit_id", s.CommitID);
  }
};
// formatIABContextXML: the <iab_context source="iab"> element of the non-blank values.
std::string formatIABContextXML(const iabContextInput& in);

}  // namespace quillo::business
