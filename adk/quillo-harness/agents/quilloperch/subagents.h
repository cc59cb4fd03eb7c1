// The built-in agents a run's profile can choose instead of the main agent: context compaction of
// another session, the project insight, the session-memory phase 1 and the wiki compilation. Each
// is built from the run's adapter, parameters and user turn; the assembly dispatches to them.
//
//   auto summary = quilloperch::CompactIMContext(ctx, model, history, model->Name(), {}, &usage);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/common/exec_context.h"
#include "adk/internal/contextcompact/contextcompact.h"
#include "adk/quillo-harness/agents/quilloperch/agent.h"

namespace adk::quillo_harness::agents::quilloperch {

// CompactIMContext summarises an IM history with the compaction brief as system prompt and the IM
// compaction prompt last (the IM history compaction of the server calls it too).
base::Result<adk::internal::contextcompact::IMContextResult> CompactIMContext(
    const base::Context& ctx, llm::ChatModelPtr model, const std::vector<llm::Message>& messages,
    std::string_view modelName, const llm::Parameters& params, const adk::sandbox::tokenusage::Config* usage);

// ContextCompactRunParams is what the assembly hands the context-compact agent.
struct ContextCompactRunParams {
  std::shared_ptr<common::AccountedCompactSession> CompactSession;
};

namespace internal {

// contextCompactInput is the request a context-compact run's user text holds.
struct contextCompactInput {
  std::string TargetSessionID;
  int64_t Threshold = 0;  // 0 or less: 100000
};
base::Result<contextCompactInput> parseContextCompactInput(std::string_view text);

base::Result<AgentPtr> newContextCompactAgent(const base::Context& ctx,
                                              std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                              const PerchAgentParams& params, const std::string& payload,
                                              const std::optional<ContextCompactRunParams>& run,
                                              const PerchAgentDeps& deps);

base::Result<AgentPtr> newProjectInsightAgent(const base::Context& ctx,
                                              std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                              const PerchAgentParams& params, const std::string& payload,
                                              const std::vector<runtime::desktop::AgentOption>& opts,
                                              const PerchAgentDeps& deps);
std::string buildProjectInsightSystemPrompt(const std::optional<common::ProjectConfig>& project,
                                            const base::Clock& clock);

base::Result<AgentPtr> newSessionMemoryPhase1Agent(const base::Context& ctx,
                                                   std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                                   const PerchAgentParams& params, const std::string& payload,
                                                   const std::vector<runtime::desktop::AgentOption>& opts,
                                                   const PerchAgentDeps& deps);

base::Result<AgentPtr> newWikiCompileAgent(const base::Context& ctx,
                                           std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                           const PerchAgentParams& params, const std::string& payload,
                                           const std::vector<runtime::desktop::AgentOption>& opts,
                                           const PerchAgentDeps& deps);
std::string buildCompileSystemPrompt(const base::Context& ctx, extagent::common::ExecutionContextManager& mgr,
                                     const PerchAgentParams& params, const base::Clock& clock);
// compileTools are the wiki-compile agent's tools: memory (which may also write "log/"), file,
// python_cell_exec and web, in this order.
std::vector<agents::ToolPtr> compileTools(std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                          std::shared_ptr<extagent::common::SharedState> state);

// subAgentChatModel is the model of a configuration (or of the turn's custom model) as the main
// agent makes it.
llm::ChatModelPtr subAgentChatModel(const PerchAgentDeps& deps,
                                    const std::optional<rer_over::ollmagent::modelkit::CustomModel>& custom,
                                    const llm::ModelConfig& cfg);

}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch
