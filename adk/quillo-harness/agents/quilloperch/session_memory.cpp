// The memory system's built-in agents: "session_memory_phase1" answers once, without tools, with a
// task record of one conversation; "wiki_compile" distils the data fragments of its message into
// the user's wiki with the wiki memory tool, a file reader, Python and web search. And the wiki keys
// of the main agent's prompt.
#include "adk/extagent/common/os_path.h"
#include "adk/extagent/hostops/wiki_snapshot.h"
#include "adk/extagent/prompt/wiki_tree.h"
#include "adk/extagent/toolpack/askuser/askuser.h"
#include "adk/extagent/toolpack/file/file.h"
#include "adk/extagent/toolpack/memory/wiki_memory.h"
#include "adk/extagent/toolpack/python/python.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/internal/messagehistory/desktop/desktop.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/quillo-harness/agents/quilloperch/messages/messages.h"
#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "adk/quillo-harness/agents/quilloperch/utils/dates.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::internal {

namespace {

namespace ec = extagent::common;
namespace mh = adk::internal::messagehistory;
namespace mhd = adk::internal::messagehistory::desktop;
namespace kitprompt = extagent::prompt;
namespace logs = rer_over::pkg::logs;
namespace toolpack = extagent::toolpack;

constexpr int64_t kCoreMemoryCharLimit = 6000;
constexpr std::string_view kCoreMemoryPage = "core/核心记忆";

// wikiCompileSkillNames are the skills the wiki-compile prompt may show.
bool wikiCompileSkill(std::string_view name) {
  for (std::string_view s : {"velo-docs", "docx", "xlsx", "pdf", "ZuvaDuru"})
    if (name == s) return true;
  return false;
}

const ec::WikiSnapshot* snapshotOf(const PerchAgentParams& p) { return p.WikiSnapshot ? &*p.WikiSnapshot : nullptr; }

}  // namespace

// ---- the wiki's prompt data

std::string formatProfileContent(const base::Context& ctx, ec::WikiPageStore& store,
                                 const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    auto page = store.ReadPage(ctx, path);
    if (!page) {
      logs::WithContext(ctx)->Warn(base::Sprintf("WikiPageStore.ReadPage(%s) failed: %v", path, page.error()));
      continue;
    }
    std::string text(base::TrimSpace(kitprompt::StripWikiFrontmatter(page->Content)));
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return base::Join(texts, "\n\n---\n\n");
}

std::string resolveCoreMemoryContent(const base::Context& ctx, ec::WikiPageStore& store, const ec::WikiSnapshot* snapshot,
                                     const std::vector<ec::PageMeta>& pages) {
  if (snapshot && !snapshot->CoreMemory.empty()) return kitprompt::StripWikiFrontmatter(snapshot->CoreMemory);
  std::vector<std::string> paths = kitprompt::FilterProfilePaths(pages);
  if (paths.empty()) paths.push_back(std::string(kCoreMemoryPage));
  return formatProfileContent(ctx, store, paths);
}

void populateWikiTemplateData(const base::Context& ctx, ec::WikiPageStore& store, const ec::WikiSnapshot* snapshot,
                              kitprompt::Value::Map& data) {
  ec::PageListing listing;
  if (auto got = ec::ResolveWikiPages(ctx, store, snapshot)) {
    listing = std::move(*got);
  } else {
    logs::WithContext(ctx)->Warn(base::Sprintf("WikiPageStore.ListPages failed: %v", got.error()));
  }
  data["CoreMemoryCharLimit"] = kCoreMemoryCharLimit;
  data["WikiDirTree"] = kitprompt::BuildWikiDirTreeWithCoreMemoryLimit(listing.Pages, kCoreMemoryCharLimit);
  data["WikiDirTreeHasMore"] = listing.More;
  data["CoreMemoryExists"] = kitprompt::HasInjectableCoreMemory(listing.Pages);
  data["CoreMemoryContent"] = resolveCoreMemoryContent(ctx, store, snapshot, listing.Pages);
  data["WikiMode"] = true;
}

bool hasPersonaInstruction(const kitprompt::Value::Map& data) {
  auto it = data.find("PersonaInstruction");
  return it != data.end() && it->second.String() && !base::TrimSpace(*it->second.String()).empty();
}

const kitprompt::Template& prepareWikiSP(const base::Context& ctx, ec::WikiPageStore& store,
                                         const ec::WikiSnapshot* snapshot, kitprompt::Value::Map& data) {
  populateWikiTemplateData(ctx, store, snapshot, data);
  const kitprompt::Template& t = prompt::ResolveLocalAgentsTemplate(data, true);
  auto group = data.find("GroupChat");
  auto project = data.find("ProjectMode");
  const bool groupChat = group != data.end() && group->second.Bool() && *group->second.Bool();
  const std::string projectMode =
      project == data.end() ? "<nil>" : (project->second.Bool() && *project->second.Bool() ? "true" : "false");
  logs::WithContext(ctx)->Debug(
      base::Sprintf("wiki path: resolved system prompt template (hasPersona=%v, isGroupChat=%v, projectMode=%s)",
                    hasPersonaInstruction(data), groupChat, projectMode));
  return t;
}

// ---- session-memory phase 1

base::Result<AgentPtr> newSessionMemoryPhase1Agent(const base::Context& ctx,
                                                   std::shared_ptr<ec::ExecutionContextManager> mgr,
                                                   const PerchAgentParams& params, const std::string& payload,
                                                   const std::vector<runtime::desktop::AgentOption>& opts,
                                                   const PerchAgentDeps& deps) {
  auto s = startSubAgent(ctx, *mgr, payload, opts, "SessionMemoryPhase1", deps);
  if (!s) return std::unexpected(s.error());
  llm::Parameters p;
  static_cast<llm::GatewayParameters&>(p) = s->Gateway;
  p.Agent = "session_memory_phase1";
  p.Plan = s->Model.Tier;
  p.MaxTokens = s->Chat->MaxContextTokens() > 300000 ? 65536 : 32768;
  p.Thinking = s->Model.Thinking;
  auto state = std::make_shared<ec::SharedState>();
  state->Memory = ec::NewMemoryState();
  state->OsType = params.OsType;
  static const kitprompt::Template t = prompt::Templates().NewTemplate("local/session_memory_phase1.tmpl");
  const base::Clock& clock = deps.Clock ? *deps.Clock : base::RealClock();
  std::string systemPrompt = t.Render(kitprompt::Value::Map{{"CurrentDate", utils::NowDateISO(clock)}});
  // 4: one model turn, no tools, no reducers.
  auto agent = newSubAgentLoop(*s, std::move(systemPrompt), std::move(p), mgr, newAgentCallback(deps, mgr, state, ""), 1);
  agent->WithOffloader(mh::NewPerchOffloader({}));
  return finishSubAgent(*s, std::move(agent));
}

// ---- wiki compile

std::vector<agents::ToolPtr> compileTools(const base::Context& ctx,
                                          std::shared_ptr<ec::ExecutionContextManager> mgr,
                                          std::shared_ptr<ec::SharedState> state) {
  auto memory = toolpack::memory::NewWikiMemoryTool(mgr, state.get());
  memory->ExtraAllowedPrefixes = {"log/"};
  auto file = std::make_shared<toolpack::file::FileTool>();
  file->CtxMgr = toolpack::file::ContextOf(mgr);
  file->Files = ec::FamilyOf<ec::FileExecutor>(mgr);
  file->State = state.get();
  auto python = std::make_shared<toolpack::python::ExecuteJupyterTool>();
  python->CtxMgr = toolpack::python::ContextOf(mgr);
  python->Python = python->SandboxPython = ec::FamilyOf<ec::PythonCodeExecutor>(mgr);
  python->State = state.get();
  python->ClientType = "local";
  const ec::SandboxReport sandbox = mgr->Sandbox().SandboxStatusReport(ctx);
  python->SandboxAvailable = sandbox.State == ec::SandboxState::Confined;
  python->SandboxUnavailable = sandbox.State == ec::SandboxState::Unavailable;
  python->SandboxUnavailableReason = sandbox.Reason;
  auto web = std::make_shared<toolpack::search::WebTool>();
  web->CtxMgr = ec::ManagerOf(mgr);
  web->State = state.get();
  return {memory, file, python, web};
}

std::string buildCompileSystemPrompt(const base::Context& ctx, ec::ExecutionContextManager& mgr,
                                     const PerchAgentParams& params, const base::Clock& clock) {
  ec::PageListing listing;
  if (auto got = ec::ResolveWikiPages(ctx, mgr.Wiki(), snapshotOf(params))) {
    listing = std::move(*got);
  } else {
    logs::WithContext(ctx)->Warn(base::Sprintf("WikiCompile: ListPages failed: %v", got.error()));
  }
  const std::optional<ec::HostUser> user = mgr.Manager().CurrentUser();
  std::string userName = user ? user->Name : std::string();
  if (params.AgentProfile && !params.AgentProfile->Name.empty()) userName = params.AgentProfile->Name;
  kitprompt::Value::List skills;
  for (const auto& skill : params.Skills.List) {
    if (!wikiCompileSkill(skill.Name)) continue;
    skills.push_back(
        kitprompt::Value::Map{{"Name", skill.Name}, {"Description", skill.Description}, {"Location", skill.Location}});
  }
  kitprompt::Value::Map data;
  data["CoreMemoryCharLimit"] = kCoreMemoryCharLimit;
  data["CurrentDate"] = utils::NowDateStr(clock);
  data["UserName"] = userName;
  data["UserID"] = user ? user->ID : std::string();
  data["WikiIndex"] =
      kitprompt::BuildWikiDirTreeWithCoreMemoryLimit(listing.Pages, kCoreMemoryCharLimit, prompt::WikiDirCategories());
  data["CoreMemoryContent"] = resolveCoreMemoryContent(ctx, mgr.Wiki(), snapshotOf(params), listing.Pages);
  data["Skills"] = std::move(skills);
  data["SkillsDir"] = ec::NormalizePath(params.Skills.Dir, params.OsType);
  data["PathSep"] = ec::PathSep(params.OsType);
  static const kitprompt::Template t = prompt::Templates().NewTemplate("local/wiki_compile.tmpl");
  return t.Render(kitprompt::Value(std::move(data)));
}

base::Result<AgentPtr> newWikiCompileAgent(const base::Context& ctx, std::shared_ptr<ec::ExecutionContextManager> mgr,
                                           const PerchAgentParams& params, const std::string& payload,
                                           const std::vector<runtime::desktop::AgentOption>& opts,
                                           const PerchAgentDeps& deps) {
  auto s = startSubAgent(ctx, *mgr, payload, opts, "WikiCompile", deps);
  if (!s) return std::unexpected(s.error());
  const base::Clock& clock = deps.Clock ? *deps.Clock : base::RealClock();
  std::string systemPrompt = buildCompileSystemPrompt(ctx, *mgr, params, clock);
  auto state = std::make_shared<ec::SharedState>();
  state->CoreMemoryCharLimit = kCoreMemoryCharLimit;
  state->Memory = ec::NewMemoryState();
  state->OsType = params.OsType;
  std::vector<agents::ToolPtr> tools = compileTools(ctx, mgr, state);
  // 4, 5
  llm::Parameters p;
  static_cast<llm::GatewayParameters&>(p) = s->Gateway;
  p.Agent = "wiki_compile";
  p.AgentType = "compile";
  p.MaxTokens = 32768;
  p.Plan = s->Model.Tier;
  p.Thinking = s->Model.Thinking;
  if (s->Model.Thinking == "enabled") p.ReasoningEffort = "low";
  p.LLMArguments = extraModelArguments(s->Model.Config.Name());
  // 6, 7
  const std::string modelName = s->Model.Config.Name();
  auto agent = newSubAgentLoop(*s, std::move(systemPrompt), std::move(p), mgr, newAgentCallback(deps, mgr, state, ""),
                               100);
  agent->WithTools(tools);
  auto ids = toolpack::cards::IdentifierOf(mgr);
  agent->WithOnStepLimitReached(
      [ids, state](agents::Channel& ch) { toolpack::askuser::EmitStepLimitContinueAsk(ch, ids.get(), state.get()); });
  agent->WithOffloader(mh::NewPerchOffloader({mh::NewOnceReducer({std::make_shared<mhd::ToolCallVerifier>()}),
                                              std::make_shared<messages::EmptyIDReducer>(),
                                              mh::NewToolResponseTokenTruncator(
                                                  mh::DefaultToolResponseTokens, modelName,
                                                  {"python_cell_exec", "memory", "file"}),
                                              mh::NewStepLimitReminderReducer(95),
                                              mh::NewTokenBudgetCutter(historyTokenBudget(s->Input), modelName)}));
  return finishSubAgent(*s, std::move(agent));
}

}  // namespace adk::quillo_harness::agents::quilloperch::internal
