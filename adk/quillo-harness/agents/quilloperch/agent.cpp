#include "adk/quillo-harness/agents/quilloperch/agent.h"

#include "adk/extagent/common/permission.h"
#include "adk/extagent/extensionmanager/hooks.h"
#include "adk/extagent/extloader/extloader.h"
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/images/image_policy.h"
#include "adk/extagent/reactagent/reactagent.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/extagent/toolpack/askuser/askuser.h"
#include "adk/extagent/toolpack/connectors/connectors.h"
#include "adk/quillo-harness/agents/quilloperch/callback/default_callback.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "adk/quillo-harness/agents/quilloperch/guards.h"
#include "adk/quillo-harness/agents/quilloperch/history.h"
#include "adk/quillo-harness/agents/quilloperch/messages/messages.h"
#include "adk/quillo-harness/agents/quilloperch/myquillo/instructions.h"
#include "adk/quillo-harness/agents/quilloperch/offload.h"
#include "adk/quillo-harness/agents/quilloperch/prompt.h"
#include "adk/quillo-harness/agents/quilloperch/skills/skills.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "adk/quillo-harness/agents/quilloperch/tools/tools.h"
#include "adk/runtime/desktop/channel_retrier.h"
#include "adk/sandbox/errs/errs.h"
#include "adk/sandbox/tokenusage/tokenusage.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

namespace ec = extagent::common;
namespace em = extagent::extensionmanager;
namespace extloader = extagent::extloader;
namespace logs = rer_over::pkg::logs;
namespace modelkit = rer_over::ollmagent::modelkit;
namespace iu = adk::internal::tokenusage;

// connectorResumer is the connector tool over the run's host and state, as the history compiler
// resumes an approved write with it.
class connectorResumer final : public messages::history::ConnectorExecResumer {
 public:
  connectorResumer(std::shared_ptr<ec::ExecutionContextManager> mgr, std::shared_ptr<ec::SharedState> state)
      : state_(std::move(state)) {
    tool_.Connectors = ec::FamilyOf<ec::ConnectorExecutor>(mgr);
    tool_.CtxMgr = extagent::toolpack::connectors::ContextOf(std::move(mgr));
    tool_.State = state_.get();
  }
  agents::ToolOutput ResumeAfterAuthorization(agents::Channel& ch, const std::string& toolCallID,
                                              const messages::history::ConnectorExecArguments& args,
                                              const runtime::desktop::ConnectorWriteRequest& approved) override {
    return tool_.ResumeAfterAuthorization(ch, args, approved, toolCallID);
  }

 private:
  std::shared_ptr<ec::SharedState> state_;
  extagent::toolpack::connectors::ConnectorExecTool tool_;
};

messages::history::ConnectorExecFactory defaultConnectorExec() {
  return [](std::shared_ptr<ec::ExecutionContextManager> mgr, std::shared_ptr<ec::SharedState> state)
             -> std::shared_ptr<messages::history::ConnectorExecResumer> {
    if (!mgr) return nullptr;
    return std::make_shared<connectorResumer>(std::move(mgr), std::move(state));
  };
}

// presentationParams: the presentation task reads what the host hands it, not the user's memory,
// expert or project.
PerchAgentParams presentationParams(PerchAgentParams p) {
  p.MemoryEnabled = false;
  p.WikiMode = false;
  p.OldMemory.reset();
  p.ExpertProfile.reset();
  p.Project.reset();
  p.WikiSnapshot.reset();
  p.DisableTimerTool = true;
  return p;
}

// phase2Params: the second memory phase reads only the workspace, the memory folder and the
// platform, with memory on.
PerchAgentParams phase2Params(const PerchAgentParams& p) {
  PerchAgentParams out;
  out.WorkSpaceDir = p.WorkSpaceDir;
  out.MemoryBasePath = p.MemoryBasePath;
  out.OsType = p.OsType;
  out.ClientType = p.ClientType;
  out.AgentVersion = p.AgentVersion;
  out.CacheExpireSnip = p.CacheExpireSnip;
  out.MemoryEnabled = true;
  out.DisableTimerTool = true;
  out.AgentProfile = AgentProfileInfo{.BuiltinAgentID = "session_memory_phase2"};
  return out;
}

// keptRegistry is the extension registry of the agent's assembly, made once for the process (with
// or without the skills extension): its tool bindings take the run's tools from the host context
// the run loads with, and the skills extension lists a catalogue made for each load.
base::Result<const extloader::Registry*> keptRegistry(bool withSkills) {
  struct kept {
    std::unique_ptr<extloader::Registry> registry = std::make_unique<extloader::Registry>();
    base::Error err;
  };
  auto make = [](bool named) {
    kept k;
    if (named) k.err = skills::Register(k.registry.get(), nullptr);
    if (!k.err) k.err = tools::RegisterBindings(k.registry.get());
    return k;
  };
  static const kept with = make(true), without = make(false);
  const kept& k = withSkills ? with : without;
  if (k.err) return std::unexpected(k.err);
  return k.registry.get();
}

}  // namespace

namespace internal {
namespace {

// builtinAgentFor is the agent of a builtin that runs an agent of its own; none for the main agent.
std::optional<base::Result<assembly>> builtinAgentFor(
    const base::Context& ctx, const std::string& builtin,
    const std::shared_ptr<ec::ExecutionContextManager>& mgr, const PerchAgentParams& params,
    const std::string& payload, const std::vector<runtime::desktop::AgentOption>& optList,
    const PerchAgentDeps& deps) {
  auto dispatched = [](base::Result<AgentPtr> agent) -> base::Result<assembly> {
    if (!agent) return std::unexpected(agent.error());
    return assembly{.Builtin = std::move(*agent)};
  };
  if (builtin == "context_compact") {
    std::optional<ContextCompactRunParams> run;
    if (params.ContextCompact)
      run = ContextCompactRunParams{.CompactSession = params.ContextCompact->CompactSession};
    return dispatched(newContextCompactAgent(ctx, mgr, params, payload, run, deps));
  }
  if (builtin == "wiki_compile")
    return dispatched(newWikiCompileAgent(ctx, mgr, params, payload, optList, deps));
  if (builtin == "project_insight")
    return dispatched(newProjectInsightAgent(ctx, mgr, params, payload, optList, deps));
  if (builtin == "session_memory_phase1")
    return dispatched(newSessionMemoryPhase1Agent(ctx, mgr, params, payload, optList, deps));
  return std::nullopt;
}

// runPermissionOf is the run's permission mode: a web client runs with full access; a group chat
// runs sandboxed with the owner asked, whoever in the channel wrote; a memory import and a
// presentation run with full access.
std::string runPermissionOf(const PerchAgentParams& params, const ec::UserInput& input, bool groupChat,
                            bool fullAccessBuiltin) {
  std::string permission = params.ClientType == "web" ? std::string(ec::PermissionModeFullAccess)
                                                      : common::ResolvePermissionMode(input.PermissionMode);
  if (groupChat) permission = std::string(ec::PermissionModeDefault);
  if (fullAccessBuiltin) permission = std::string(ec::PermissionModeFullAccess);
  return permission;
}

// runInjects are the environment messages of the run: the stored ones, the permission mode's and
// the sandbox's; what the stored history already gave the model is not given again.
struct runInjects {
  std::vector<ec::SystemInjectMessage> all;       // the candidates, with the permission mode's
  std::vector<ec::SystemInjectMessage> resolved;  // what this run adds to the history
  std::string envContext;
};

base::Result<runInjects> runInjectsOf(const logs::LoggerPtr& log, const PerchAgentParams& params,
                                      const ec::UserInput& input,
                                      const std::shared_ptr<const ec::EventList>& events,
                                      const std::string& permission, const ec::SandboxReport& sandbox,
                                      bool groupChat) {
  std::vector<ec::SystemInjectMessage> candidates;
  if (auto effective = params.EffectiveSystemInjectMessages()) {
    candidates = std::move(*effective);
  } else {
    log->Warn(base::Sprintf("ignore invalid legacy environment context: %v", effective.error()));
  }
  auto withMode = common::WithPermissionModeEnvironmentContext(candidates, permission, sandbox.State,
                                                               sandbox.ProxiedNetwork, sandbox.About);
  if (!withMode)
    return std::unexpected(base::Errorf("permission mode environment context: %w", withMode.error()));
  runInjects out{.all = std::move(*withMode)};
  for (const auto& m : out.all)
    if (m.Type == ec::SystemInjectEnvContext) out.envContext = m.Context;
  if (!groupChat && !common::IsPureBashApproval(input)) {
    auto got = common::ResolveSystemInjectMessages(events, out.all);
    if (!got) {
      log->Warn(base::Sprintf("resolve system injection candidates failed: %v", got.error()));
      return std::unexpected(base::Errorf("system inject: %w", got.error()));
    }
    out.resolved = std::move(*got);
  }
  return out;
}

// newRunState is the state the run's parts share: the memory the prompt shows (whose documents can
// be written without reading them first), the run's mode, environment and permission, and the
// group chat's trigger.
std::shared_ptr<ec::SharedState> newRunState(const PerchAgentParams& params, const ec::UserInput& input,
                                             const std::string& parentID, const std::string& osType,
                                             const std::string& mode, const runInjects& injects,
                                             const std::string& permission, bool groupChat) {
  auto state = std::make_shared<ec::SharedState>();
  state->CoreMemoryCharLimit = 6000;
  state->TrackMultimodalHistoryImages = true;
  state->Memory = ec::NewMemoryState();
  if (params.OldMemory && !params.WikiMode)
    for (const auto& m : params.OldMemory->Memories)
      if (!m.Kind.empty()) state->Memory->Remember(m.Kind, m.Version);
  state->CurrentParentID = parentID;
  state->OsType = osType;
  state->CurrentMode = mode;
  state->EnvironmentContext = injects.envContext;
  state->SystemInjectMessages = injects.all;
  state->EffectivePermissionMode = permission;
  if (groupChat) {
    const auto& last = input.ChannelMessages.back();
    state->GroupChatEnabled = true;
    state->GroupChatTriggerID = last.SenderID;
    state->GroupChatTriggerName = last.Name;
    if (last.Quote) state->GroupChatTriggerQuote = last.Quote->Content;
  }
  return state;
}

// runReasoning is the thinking and effort the run asks of the model: a custom model's own, else
// the effort the input names within what the model's tier allows.
struct runReasoning {
  std::string thinking, effort;
};
base::Result<runReasoning> runReasoningOf(const ec::UserInput& input, const ec::HostModelConfig& model) {
  runReasoning out{.thinking = model.Thinking};
  if (model.Config.Name() == "mimo-v2-pro") out.thinking = "enabled";
  if (input.CustomModel) {
    auto r = ResolveCustomModelReasoning(&*input.CustomModel);
    if (!r) return std::unexpected(r.error());
    out.thinking = r->Thinking;
    out.effort = r->Effort;
    return out;
  }
  auto r = ResolveReasoningEffort(input.ReasoningEffort, model.Tier, out.thinking);
  if (!r) return std::unexpected(r.error());
  out.effort = *r;
  return out;
}

// modelParametersOf are the parameters each of the run's model calls carries.
llm::Parameters modelParametersOf(const llm::GatewayParameters& gateway, const PerchAgentParams& params,
                                  const ec::HostModelConfig& model, const llm::ChatModel& guarded,
                                  bool phase2, runReasoning reasoning) {
  llm::Parameters p;
  static_cast<llm::GatewayParameters&>(p) = gateway;
  p.Agent = phase2                       ? "session_memory_phase2"
            : params.ClientType == "web" ? "quillo_perch_web"
                                         : "quillo_perch";
  p.Plan = model.Tier;
  p.MaxTokens = guarded.MaxContextTokens() > 300000 ? 65536 : 32768;
  if (model.Config.Provider() == "xiaomi") p.Temperature = 1.0;
  p.Thinking = std::move(reasoning.thinking);
  p.ReasoningEffort = std::move(reasoning.effort);
  if (model.Config.Name() == "glm-5" || model.Config.Name() == "glm-5-turbo")
    p.LLMArguments["tool_stream"] = true;
  return p;
}

// runCompile is what the history's compiler reads beside the stored events.
struct runCompile {
  const ec::UserInput& input;
  std::shared_ptr<ec::ExecutionContextManager> mgr;
  std::shared_ptr<ec::SharedState> state;
  rer_over::qvoclients::credentials::CredentialPtr cred;
  std::shared_ptr<const toolpack::bash::ASTChecker> checker;
  bool groupChat = false;
  bool multimodal = false;
  bool presentationTemplates = false;  // the host's presentation templates are offered
  std::vector<ec::SystemInjectMessage> resolved;
};

// historyReducerOf is the reducer that compiles the stored events into the model's history.
std::shared_ptr<HistoryCompileReducer> historyReducerOf(
    const std::shared_ptr<ec::LocalExecutionContextManager>& host, const PerchAgentParams& params,
    const PerchAgentDeps& deps, std::shared_ptr<const ec::EventList> events, runCompile in) {
  CompileDeps compile{.Input = in.input,
                      .CtxMgr = in.mgr,
                      .State = in.state,
                      .Cred = in.cred,
                      .BashChecker = in.checker,
                      .WorkDir = params.WorkSpaceDir,
                      .GroupChat = in.groupChat,
                      .PlanFileReader = ec::FamilyOf<ec::FileExecutor>(in.mgr),
                      .CacheExpire = std::nullopt,
                      .SupportMultimodal = in.multimodal,
                      .Now = deps.Clock,
                      .SystemInjectMessages = std::move(in.resolved),
                      .PptxTemplateAssets = nullptr,
                      .PptxTemplateFiles = ec::FamilyOf<ec::FileExecutor>(in.mgr),
                      .PptxTemplatePython = ec::FamilyOf<ec::PythonCodeExecutor>(in.mgr),
                      .ConnectorExec = deps.ConnectorExec ? deps.ConnectorExec : defaultConnectorExec(),
                      .ResolveCloudDocs = nullptr};
  if (params.CacheExpireSnip)
    compile.CacheExpire =
        messages::history::CacheExpireSnip{.LastUpdateUnix = params.CacheExpireSnip->LastUpdateUnix,
                                           .GapMinutes = params.CacheExpireSnip->GapMinutes,
                                           .KeepRecent = params.CacheExpireSnip->KeepRecent};
  if (in.presentationTemplates)
    if (auto* assets = host->ContextManagerOf()->Capabilities().PptxTemplateAssets)
      compile.PptxTemplateAssets = std::shared_ptr<ec::PptxTemplateAssetsProvider>(host, assets);
  return std::make_shared<HistoryCompileReducer>(std::move(events), std::move(compile));
}

// builtinOptionsError refuses what a builtin cannot run with: a presentation without the host's
// submission tools (which it takes as its own), a manual compaction of a builtin with an agent of
// its own.
base::Error builtinOptionsError(const runtime::desktop::AgentOptions& opts, const std::string& builtin,
                                PerchAgentParams& params, std::vector<agents::ToolPtr>& hostTools) {
  if (builtin == "my_quillo_presentation") {
    if (!opts.PresentationTools || opts.PresentationTools->empty())
      return base::New("presentation task requires host submission tools");
    params = presentationParams(std::move(params));
    hostTools = *opts.PresentationTools;
  }
  if (opts.ManualCompact && (builtin == "wiki_compile" || builtin == "context_compact" ||
                             builtin == "project_insight" || builtin == "session_memory_phase1"))
    return adk::sandbox::errs::New(adk::sandbox::errs::Code::InvalidArgument,
                                   "manual compaction is unsupported for this builtin agent");
  return {};
}

// runOffload is what the run's offloader compacts with.
struct runOffload {
  std::shared_ptr<ec::ExecutionContextManager> mgr;
  std::shared_ptr<ec::SharedState> state;
  llm::ChatModelPtr model;
  std::string modelName;
  llm::Parameters params;
  std::string systemPrompt;
  std::vector<agents::ToolPtr> tools, hostTools;
  iu::CollectorPtr usage;
  bool manualCompact = false, groupChat = false;
  std::shared_ptr<const ec::EventList> events;
  bool phase2 = false;
};

// perchOffloaderOf is the run's offloader: it compacts the context once the input passes the
// model's compaction limit, summarising with every tool the run offers.
agents::OffloaderPtr perchOffloaderOf(const logs::LoggerPtr& log, const PerchAgentParams& params,
                                      const ec::UserInput& input, runOffload in) {
  const int64_t maxContext = in.model->MaxContextTokens();
  const int64_t threshold = adk::sandbox::tokenusage::CompactionLimit(maxContext);
  log->Debugf(
      "Agent %s will trigger context compaction when input tokens exceed %d (model max input tokens: %d)",
      in.modelName, threshold, maxContext);
  std::vector<agents::ToolPtr> summarised = std::move(in.tools);
  summarised.insert(summarised.end(), in.hostTools.begin(), in.hostTools.end());
  const bool multimodal = in.model->SupportMultimodal();
  return NewPerchOffloader({.CtxMgr = std::move(in.mgr),
                            .State = std::move(in.state),
                            .Model = std::move(in.model),
                            .Params = std::move(in.params),
                            .SystemPrompt = std::move(in.systemPrompt),
                            .Tools = std::move(summarised),
                            .Usage = std::move(in.usage),
                            .Threshold = threshold,
                            .ManualCompact = in.manualCompact,
                            .GroupChat = in.groupChat,
                            .WorkSpaceDir = params.WorkSpaceDir,
                            .Events = std::move(in.events),
                            .Input = input,
                            .CacheExpire = params.CacheExpireSnip,
                            .Multimodal = multimodal,
                            .Phase2 = in.phase2});
}

// guardedChatModelOf is the run's chat model behind the output-length and compaction guards; null
// when the run has none.
llm::ChatModelPtr guardedChatModelOf(const PerchAgentDeps& deps, const ec::UserInput& input,
                                     const ec::HostModelConfig& model,
                                     const std::shared_ptr<ec::SharedState>& state) {
  llm::ChatModelPtr chat = subAgentChatModel(deps, input.CustomModel, model.Config);
  if (!chat) return nullptr;
  llm::ChatModelPtr guarded = std::make_shared<outputLengthGuardChatModel>(chat, state);
  return std::make_shared<compactGuardChatModel>(guarded, state);
}

// logged writes what failed and why at the error level, and hands the error back.
base::Error logged(const logs::LoggerPtr& log, std::string_view what, base::Error err) {
  log->Error(base::Sprintf("%s: %v", what, err.Text()));
  return err;
}

// memoryImportOf is what a memory import reads, with the run made to remember nothing and run no
// timer; none when the import names no source.
std::optional<ec::MemoryImportSources> memoryImportOf(ec::ExecutionContextManager& mgr,
                                                      const ec::UserInput& input, PerchAgentParams& params) {
  ec::MemoryImportSources imported =
      common::ResolveMemoryImportSources(mgr.Manager().HistoryMessages(), input);
  if (!imported.Cloud && !imported.Desktop) return std::nullopt;
  params.MemoryEnabled = false;
  params.DisableTimerTool = true;
  return imported;
}

void logGroupChat(const logs::LoggerPtr& log, const ec::UserInput& input) {
  const int64_t n = int64_t(input.ChannelMessages.size());
  log->Info(
      base::Sprintf("[group_chat] input detected: channel_messages=%d, catch_up_messages=%d", n, n - 1));
}

}  // namespace

base::Result<assembly> buildAssembly(const base::Context& ctx,
                                     std::shared_ptr<ec::LocalExecutionContextManager> host,
                                     PerchAgentParams params, const std::string& payload,
                                     const std::vector<runtime::desktop::AgentOption>& optList,
                                     const PerchAgentDeps& deps) {
  auto log = logs::WithContext(ctx);
  runtime::desktop::AgentOptions opts = runtime::desktop::ApplyAgentOptions(optList);
  const std::string builtin = BuiltinAgentID(params);
  std::vector<agents::ToolPtr> hostTools;
  if (base::Error err = builtinOptionsError(opts, builtin, params, hostTools)) return std::unexpected(err);
  const ec::UserInput decoded = common::GetUserInputEvent(ctx, payload);
  const ec::UserInput* input = &decoded;
  auto adapter = ec::ExecutionContextManagerWrapper(ctx, host);
  if (!adapter)
    return std::unexpected(
        logged(log, "Failed to transfer LocalPerchContextManager to PerchContextManager", adapter.error()));
  std::shared_ptr<ec::ExecutionContextManager> mgr = *adapter;
  // 5: the import session's stored turns are read through the adapter.
  std::optional<ec::MemoryImportSources> imported;
  if (builtin == "memory_import" && !(imported = memoryImportOf(*mgr, *input, params)))
    return assembly{.Builtin = myquillo::NewSkippedMemoryImportAgent()};
  if (auto own = builtinAgentFor(ctx, builtin, mgr, params, payload, optList, deps)) return std::move(*own);
  iu::CollectorPtr usage = opts.TokenUsage
                               ? iu::NewCollector({.InitialContext = opts.TokenUsage->InitialContext,
                                                   .Accept = opts.TokenUsage->Accept})
                               : nullptr;
  // 9, 10
  const bool phase2 = builtin == "session_memory_phase2";
  if (phase2) params = phase2Params(params);
  ec::ContextManager& session = mgr->Manager();
  llm::GatewayParameters gateway = session.GetGatewayParams(ctx, "general", input->Text, "");
  auto model = session.GetModelConfig(ctx, "QuilloPerch", phase2 ? "SessionMemoryPhase2" : "General");
  if (!model) return std::unexpected(logged(log, "Failed to get model config", model.error()));
  const bool im = input->ClientIngress == "im";
  const bool cloudDelivery = im || params.DeliverFilesAsCloudDoc;
  const bool groupChat = !input->ChannelMessages.empty();
  const std::string mode = groupChat ? "agent" : input->NormalizedCurrentMode();
  // 12
  const std::string permission =
      runPermissionOf(params, *input, groupChat, imported || builtin == "my_quillo_presentation");
  // 13: the environment carries the permission mode; what the stored history already gave the
  // model is not given again.
  // One list of the stored events for everything of the run that reads them.
  const std::shared_ptr<const ec::EventList> events = session.SharedHistoryMessages();
  // The host's sandbox, asked once for the run: what the environment says and the tools do.
  const ec::SandboxReport sandbox = mgr->Sandbox().SandboxStatusReport(ctx);
  auto injects = runInjectsOf(log, params, *input, events, permission, sandbox, groupChat);
  if (!injects) return std::unexpected(injects.error());
  const std::vector<ec::SystemInjectMessage>& resolved = injects->resolved;
  const std::string osType = params.ClientType == "web" ? "darwin/amd64" : params.OsType;
  log->Debugf("Agent %s will use osType=%s for system prompt rendering", model->Config.Name(), osType);
  std::shared_ptr<ec::SharedState> state =
      newRunState(params, *input, mgr->Parent().GetParentID(), osType, mode, *injects, permission, groupChat);
  llm::ChatModelPtr guarded = guardedChatModelOf(deps, *input, *model, state);
  if (!guarded) return std::unexpected(base::New("harness: no chat model for the run"));
  // 16: one policy for the compiler's re-checks and the shell tool.
  auto checker = toolpack::bash::New(
      toolpack::bash::checker::NewDefaultChain(sandbox.State == ec::SandboxState::Confined), state.get(),
      deps.Python);
  auto cred = session.GetCredential();
  if (groupChat) logGroupChat(log, *input);
  auto reducer = historyReducerOf(host, params, deps, events,
                                  runCompile{.input = *input,
                                             .mgr = mgr,
                                             .state = state,
                                             .cred = cred,
                                             .checker = checker,
                                             .groupChat = groupChat,
                                             .multimodal = guarded->SupportMultimodal(),
                                             .presentationTemplates = !groupChat && !phase2,
                                             .resolved = resolved});
  std::string systemPrompt = RenderSystemPrompt(ctx, {.Params = &params,
                                                      .Input = &*input,
                                                      .OsType = osType,
                                                      .ModelName = model->Config.Name(),
                                                      .Clock = deps.Clock,
                                                      .Wiki = &mgr->Wiki()});
  if (imported)
    systemPrompt += "\n\n" + myquillo::RenderMemoryImportInstructions(imported->Cloud, imported->Desktop);
  toolBuildInput tin{.CtxMgr = mgr,
                     .Params = &params,
                     .State = state.get(),
                     .ModelName = model->Config.Name(),
                     .Multimodal = guarded->SupportMultimodal(),
                     .Sandbox = sandbox,
                     .GroupChat = groupChat,
                     .IM = im,
                     .CloudDelivery = cloudDelivery,
                     .Mobile = params.IsMobile,
                     .DeliverAsCloudDoc = params.DeliverFilesAsCloudDoc,
                     .ModelTier = model->Tier,
                     .Mode = mode,
                     .ImageEditTaskResolver = opts.ImageEditTaskResolver,
                     .BashChecker = checker,
                     .Python = deps.Python,
                     .Protected = deps.Protected};
  ToolNames toolNames;
  auto tools = buildAgentTools(tin, deps.Tools.empty() ? DefaultToolConstructors() : deps.Tools, &toolNames);
  auto reasoning = runReasoningOf(*input, *model);
  if (!reasoning) return std::unexpected(reasoning.error());
  // 23, 24
  llm::Parameters p = modelParametersOf(gateway, params, *model, *guarded, phase2, std::move(*reasoning));
  // 26, 27, 30, 31
  agents::OffloaderPtr offloader = perchOffloaderOf(log, params, *input,
                                                    runOffload{.mgr = mgr,
                                                               .state = state,
                                                               .model = guarded,
                                                               .modelName = model->Config.Name(),
                                                               .params = p,
                                                               .systemPrompt = systemPrompt,
                                                               .tools = tools,
                                                               .hostTools = hostTools,
                                                               .usage = usage,
                                                               .manualCompact = opts.ManualCompact,
                                                               .groupChat = groupChat,
                                                               .events = events,
                                                               .phase2 = phase2});
  const int64_t limit = params.MaxGenerateTimes < 1 ? 300 : params.MaxGenerateTimes;
  // The step limit is the run's configuration, told at the debug level: an info line is written
  // for every turn.
  log->Debugf("main agent step limit configured=%d, hard_limit=%d", params.MaxGenerateTimes, limit);

  assembly out;
  out.Scene = p.Agent;
  out.State = state;
  out.ResolvedInjects = std::move(injects->resolved);
  assemblyConfig& cfg = out.Config;
  cfg.Identifier = mgr;
  cfg.Options = std::move(opts);
  cfg.Model = usage ? iu::WrapModel(usage, guarded, adk::sandbox::tokenusage::RequestKindChat) : guarded;
  cfg.Params = std::move(p);
  cfg.Prompt = std::move(systemPrompt);
  cfg.Tools = std::move(tools);
  cfg.ToolNamesByTool = std::move(toolNames);
  cfg.HostTools = std::move(hostTools);
  cfg.Callback = newAgentCallback(deps, mgr, state, params.WorkSpaceDir);
  cfg.Cache = session.NewCacheController(ctx, guarded->Vender(), model->Config.Name());
  cfg.Initial = reducer;
  cfg.MaxTurns = limit;
  cfg.AskOnStepLimit = !phase2;
  cfg.ParentID = state->CurrentParentID;
  if (params.ParallelToolCalls) cfg.Parallel = std::move(*params.ParallelToolCalls);
  cfg.Retrier = runtime::desktop::NewChannelRetrier(&session, [mgr] { return mgr->Manager().ID(); });
  cfg.Offloader = std::move(offloader);
  cfg.Usage = std::move(usage);
  cfg.Dynamic =
      std::make_shared<messages::DynamicInputAppender>(cred, cloudDelivery, params.DeliverFilesAsCloudDoc);
  return out;
}

base::Result<AgentPtr> newExtensionAgent(const base::Context& ctx, assemblyConfig cfg,
                                         std::shared_ptr<ec::SharedState> state) {
  auto shared = std::make_shared<const assemblyConfig>(std::move(cfg));
  // An assembly document may name the skills extension; loading every registered extension does not.
  auto registry = keptRegistry(!shared->Options.Assembly.empty());
  if (!registry) return std::unexpected(registry.error());
  auto bound = tools::Bind(shared->Tools, &shared->ToolNamesByTool);
  if (!bound) return std::unexpected(bound.error());
  extloader::HostContext host{.Workdir = "",
                              .ModelName = shared->Model ? shared->Model->Name() : "",
                              .Extra = {{std::string(tools::RunToolsKey), em::ServicePtr(std::move(*bound))}}};
  std::vector<em::Factory> factories;
  if (!shared->Options.Assembly.empty()) {
    auto loaded = extloader::Load(shared->Options.Assembly, *registry, &host);
    if (!loaded) return std::unexpected(base::Errorf("harness assembly: %w", loaded.error()));
    factories = std::move(loaded->Factories);
  } else {
    auto loaded = extloader::LoadAll(*registry, &host);
    if (!loaded) return std::unexpected(loaded.error());
    factories = std::move(loaded->Factories);
  }
  if (!shared->HostTools.empty()) {
    factories.push_back([shared]() -> base::Result<std::vector<em::Extension>> {
      em::Extension e;
      e.Name = "quillo-presentation-submission";
      for (const auto& t : shared->HostTools) {
        if (!t) return std::unexpected(base::New("harness: nil presentation submission tool"));
        e.ToolFactories.push_back([t](const em::AgentContext&) { return t; });
      }
      return em::Only(std::move(e));
    });
  }
  factories.push_back([]() -> base::Result<std::vector<em::Extension>> {
    em::Extension e;
    e.Name = "quillo-hosthooks";
    e.Handlers.push_back(em::RunEnd([](const base::Context& ctx, const em::AgentContext&, em::RunEndEvent& ev) {
      if (ev.Err) logs::WithContext(ctx)->WithError(ev.Err)->Warn("harness agent run ended");
      return base::Error();
    }));
    return em::Only(std::move(e));
  });
  // A run that used up its steps asks the user whether to go on.
  auto stepLimitIDs = extagent::toolpack::cards::IdentifierOf(shared->Identifier);
  auto onStepLimit = [stepLimitIDs, state](agents::Channel& ch) {
    extagent::toolpack::askuser::EmitStepLimitContinueAsk(ch, stepLimitIDs.get(), state.get());
  };
  factories.push_back([shared, onStepLimit]() -> base::Result<std::vector<em::Extension>> {
    em::Extension e;
    e.Name = "quillo-run";
    e.Model.ChatModel = shared->Model;
    e.Model.Params = shared->Params;
    e.PromptContributors.push_back([shared] { return shared->Prompt; });
    e.ContextPolicy = em::ContextPolicyContribution{
        .Offloader = shared->Offloader,
        .Retrier = shared->Retrier,
        .OnStepLimitReached = shared->AskOnStepLimit ? std::function<void(agents::Channel&)>(onStepLimit) : nullptr};
    return em::Only(std::move(e));
  });

  std::shared_ptr<agents::Callback> callback = shared->Callback;
  if (callback && shared->Options.CallbackWrapper) callback = shared->Options.CallbackWrapper(callback);
  extagent::reactagent::ReactAgentOptions ro;
  ro.Callback = callback;
  ro.DisableAGUICallback = callback != nullptr;
  ro.CacheController = shared->Cache;
  ro.InitialMessageReducer = std::make_shared<initialHistory>(shared->History, shared->Initial);
  ro.DynamicInputAppender = shared->Dynamic;
  ro.FaultInjector = shared->Options.FaultInjector();
  ro.AGUIParentID = shared->ParentID;
  ro.Identifier = extagent::toolpack::cards::IdentifierOf(shared->Identifier);
  ro.MaxTurnCount = shared->MaxTurns;
  ro.SteerSealedOnNaturalFinish = shared->Options.SteerSealedOnNaturalFinish;
  ro.ParallelTools = shared->Parallel;
  ro.Observer = shared->Options.Observer;
  auto agent = extagent::reactagent::NewReactAgentWithExtensions(ctx, &ro, factories);
  if (!agent) return std::unexpected(agent.error());
  return AgentPtr(*agent);
}

}  // namespace internal

base::Result<AgentPtr> NewLocalPerchAgent(const base::Context& ctx, std::shared_ptr<ec::LocalExecutionContextManager> host,
                                          PerchAgentParams params, const std::string& payload,
                                          const std::vector<runtime::desktop::AgentOption>& opts) {
  return NewLocalPerchAgentWith({})(ctx, std::move(host), std::move(params), payload, opts);
}

PerchAgentConstructor NewLocalPerchAgentWith(PerchAgentDeps deps) {
  return [deps = std::move(deps)](const base::Context& ctx, std::shared_ptr<ec::LocalExecutionContextManager> host,
                                  PerchAgentParams params, const std::string& payload,
                                  const std::vector<runtime::desktop::AgentOption>& opts) -> base::Result<AgentPtr> {
    auto built = internal::buildAssembly(ctx, std::move(host), std::move(params), payload, opts, deps);
    if (!built) return std::unexpected(built.error());
    if (built->Builtin) return built->Builtin;
    auto usage = built->Config.Usage;
    // 32: a manual compaction only passes the compiled history through the reducer chain.
    if (built->Config.Options.ManualCompact)
      return iu::WrapAgent(usage, NewManualCompactRun(built->Config.Prompt, built->Config.Initial,
                                                      built->Config.Offloader, built->State));
    auto agent = internal::newExtensionAgent(ctx, std::move(built->Config), built->State);
    if (!agent) return agent;
    return iu::WrapAgent(usage, *agent);
  };
}

}  // namespace adk::quillo_harness::agents::quilloperch
