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

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/wiki_snapshot.h"
#include "adk/extagent/prompt/template.h"
#include "adk/extagent/prompt/value.h"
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
// ---- the wiki keys of a system prompt

// populateWikiTemplateData writes the wiki keys: the page tree (the run's snapshot or the store's
// listing), whether the core memory page exists, its text, WikiMode.
void populateWikiTemplateData(const base::Context& ctx, extagent::common::WikiPageStore& store,
                              const extagent::common::WikiSnapshot* snapshot, extagent::prompt::Value::Map& data);
// prepareWikiSP writes the wiki keys and chooses the wiki variant of the main agent's prompt.
const extagent::prompt::Template& prepareWikiSP(const base::Context& ctx, extagent::common::WikiPageStore& store,
                                                const extagent::common::WikiSnapshot* snapshot,
                                                extagent::prompt::Value::Map& data);
// resolveCoreMemoryContent: the snapshot's core memory, else the core page read from the store.
std::string resolveCoreMemoryContent(const base::Context& ctx, extagent::common::WikiPageStore& store,
                                     const extagent::common::WikiSnapshot* snapshot,
                                     const std::vector<extagent::common::PageMeta>& pages);
// formatProfileContent: the pages' bodies, each without front matter and trimmed, joined by a rule.
std::string formatProfileContent(const base::Context& ctx, extagent::common::WikiPageStore& store,
                                 const std::vector<std::string>& paths);
bool hasPersonaInstruction(const extagent::prompt::Value::Map& data);

// compileTools are the wiki-compile agent's tools: memory (which may also write "log/"), file,
// python_cell_exec and web, in this order; the sandbox status is asked under ctx.
std::vector<agents::ToolPtr> compileTools(const base::Context& ctx,
                                          std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                          std::shared_ptr<extagent::common::SharedState> state);

// ---- what the built-in agents and the main agent share

// subAgentChatModel is the model of a configuration (or of the turn's custom model) as the main
// agent makes it.
llm::ChatModelPtr subAgentChatModel(const PerchAgentDeps& deps,
                                    const std::optional<rer_over::ollmagent::modelkit::CustomModel>& custom,
                                    const llm::ModelConfig& cfg);
// newAgentCallback is a run's DefaultCallback over the adapter and the state (which it keeps).
std::shared_ptr<agents::Callback> newAgentCallback(const PerchAgentDeps& deps,
                                                   std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                                   std::shared_ptr<extagent::common::SharedState> state,
                                                   std::string workDir);
// newUsageCollector is the run's token-usage collector, restored from the initial snapshot; null
// without a usage configuration.
adk::internal::tokenusage::CollectorPtr newUsageCollector(const runtime::desktop::AgentOptions& opts);

// subAgentStart is what a built-in agent's build begins with.
struct subAgentStart {
  runtime::desktop::AgentOptions Options;
  adk::internal::tokenusage::CollectorPtr Usage;
  extagent::common::UserInput Input;
  extagent::common::HostModelConfig Model;
  llm::ChatModelPtr Chat;  // reporting its requests as "chat" to Usage
  llm::GatewayParameters Gateway;
};
// startSubAgent: the options, the collector, the turn, the model of the scene (its failure ends the
// build) and the gateway parameters of the turn's text.
base::Result<subAgentStart> startSubAgent(const base::Context& ctx, extagent::common::ExecutionContextManager& mgr,
                                          const std::string& payload,
                                          const std::vector<runtime::desktop::AgentOption>& opts,
                                          const std::string& scene, const PerchAgentDeps& deps);
// newSubAgentLoop is the function-calling agent of a built-in agent: its prompt, model and
// parameters, the turn's text as its one message, the callback, the step limit and the adapter's
// retrier.
std::shared_ptr<agents::FunctionCallAgent> newSubAgentLoop(const subAgentStart& s, std::string systemPrompt,
                                                          llm::Parameters params,
                                                          std::shared_ptr<extagent::common::ExecutionContextManager> mgr,
                                                          std::shared_ptr<agents::Callback> callback,
                                                          int generateTimes);
// finishSubAgent applies the options to the agent and wraps it for token usage.
AgentPtr finishSubAgent(const subAgentStart& s, std::shared_ptr<agents::FunctionCallAgent> agent);
// extraModelArguments: tool_stream for the models that stream tool arguments only when asked.
llm::ArgumentMap extraModelArguments(std::string_view modelName);
// historyTokenBudget: the custom model's input limit, else 150000 tokens.
int64_t historyTokenBudget(const extagent::common::UserInput& in);

}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch
