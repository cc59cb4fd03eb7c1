// The "project_insight" agent: it merges the new rounds of a project's sessions into the project's
// insight document with its one tool.
#include "adk/extagent/toolpack/project/project_insight.h"
#include "adk/internal/messagehistory/desktop/desktop.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/quillo-harness/agents/quilloperch/messages/messages.h"
#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "adk/quillo-harness/agents/quilloperch/utils/dates.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::internal {

namespace {

namespace ec = extagent::common;
namespace mh = adk::internal::messagehistory;
namespace mhd = adk::internal::messagehistory::desktop;
namespace kitprompt = extagent::prompt;

std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string buildProjectInsightSystemPrompt(const std::optional<common::ProjectConfig>& project,
                                            const base::Clock& clock) {
  static const kitprompt::Template t = prompt::Templates().NewTemplate("local/project_insight.tmpl");
  kitprompt::Value::Map data{{"CurrentDate", utils::NowDateStr(clock)}};
  data["ProjectID"] = project ? trimmedText(project->ProjectID) : std::string();
  data["ProjectName"] = project ? trimmedText(project->Name) : std::string();
  data["ProjectInstructions"] = project ? trimmedText(project->Instructions) : std::string();
  return t.Render(kitprompt::Value(std::move(data)));
}

base::Result<AgentPtr> newProjectInsightAgent(const base::Context& ctx, std::shared_ptr<ec::ExecutionContextManager> mgr,
                                              const PerchAgentParams& params, const std::string& payload,
                                              const std::vector<runtime::desktop::AgentOption>& opts,
                                              const PerchAgentDeps& deps) {
  // 3, 4
  if (!params.Project || base::TrimSpace(params.Project->ProjectID).empty())
    return std::unexpected(base::New("project insight agent requires project_id"));
  ec::ProjectInsightStore* store = mgr->Manager().Capabilities().ProjectInsights;
  if (!store) return std::unexpected(base::New("project insight store unavailable"));
  // 1, 2, 5-8
  auto s = startSubAgent(ctx, *mgr, payload, opts, "ProjectInsight", deps);
  if (!s) return std::unexpected(s.error());
  const base::Clock& clock = deps.Clock ? *deps.Clock : base::RealClock();
  std::string systemPrompt = buildProjectInsightSystemPrompt(params.Project, clock);
  // 10, 11
  llm::Parameters p;
  static_cast<llm::GatewayParameters&>(p) = s->Gateway;
  p.Agent = "project_insight";
  p.MaxTokens = 16384;
  p.Plan = s->Model.Tier;
  p.Thinking = s->Model.Thinking;
  if (s->Model.Thinking == "enabled") p.ReasoningEffort = "low";
  p.LLMArguments = extraModelArguments(s->Model.Config.Name());
  auto state = std::make_shared<ec::SharedState>();
  state->Memory = ec::NewMemoryState();
  state->CurrentParentID = mgr->Parent().GetParentID();
  // 13: the store lives as long as the adapter that hands it out.
  auto tool = std::make_shared<extagent::toolpack::project::ProjectInsightTool>();
  tool->Store = std::shared_ptr<ec::ProjectInsightStore>(mgr, store);
  tool->ProjectID = params.Project->ProjectID;
  // 14, 15
  const std::string modelName = s->Model.Config.Name();
  auto agent = newSubAgentLoop(*s, std::move(systemPrompt), std::move(p), mgr, newAgentCallback(deps, mgr, state, ""),
                               40);
  agent->WithTools({tool});
  agent->WithOffloader(mh::NewPerchOffloader({mh::NewOnceReducer({std::make_shared<mhd::ToolCallVerifier>()}),
                                              std::make_shared<messages::EmptyIDReducer>(),
                                              mh::NewToolResponseTokenTruncator(mh::DefaultToolResponseTokens,
                                                                                modelName, {"project_insight"}),
                                              mh::NewStepLimitReminderReducer(35),
                                              mh::NewTokenBudgetCutter(historyTokenBudget(s->Input), modelName)}));
  // 17, 18
  return finishSubAgent(*s, std::move(agent));
}

}  // namespace adk::quillo_harness::agents::quilloperch::internal
