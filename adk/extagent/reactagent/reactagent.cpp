#include "adk/extagent/reactagent/reactagent.h"

#include <algorithm>

#include "adk/extagent/aguicallback/aguicallback.h"
#include "adk/extagent/extension_interceptor.h"
#include "adk/extagent/history/history.h"
#include "adk/extagent/identifier/identifier.h"
#include "adk/extagent/promptguard/promptguard.h"
#include "adk/extagent/redaction/redaction.h"
#include "adk/extagent/retry/retry.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/internal/messagehistory/desktop/desktop.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::reactagent {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace logs = rer_over::pkg::logs;

const base::Error ErrAgentClosed = base::New("extagent: agent is closed");

namespace {

const base::Error errNoLoop = base::New("extagent: functionCallAgent is nil");
constexpr int64_t defaultMaxTurns = 500;

// decorated is the run's channel as everything the run calls sees it: redacting, its context
// carrying the redactor, the run context and the channel itself.
struct decorated {
  std::vector<std::unique_ptr<agents::Channel>> layers;
  agents::Channel* top = nullptr;
};

decorated decorate(agents::Channel& ch, const llm::RedactorPtr& redactor, const runctx::RunContextPtr& rc) {
  decorated d;
  d.top = &ch;
  if (redactor) {
    d.layers.push_back(redaction::WrapChannel(d.top, redactor));
    d.top = d.layers.back().get();
    d.layers.push_back(agents::NewSpanAwareChannel(*d.top, llm::WithRedactor(d.top->Context(), redactor)));
    d.top = d.layers.back().get();
  }
  if (rc) {
    d.layers.push_back(agents::NewSpanAwareChannel(*d.top, runctx::WithRunContext(d.top->Context(), rc)));
    d.top = d.layers.back().get();
  }
  agents::Channel* sofar = d.top;
  d.layers.push_back(agents::NewSpanAwareChannel(*d.top, runctx::WithChannel(d.top->Context(), sofar)));
  d.top = d.layers.back().get();
  return d;
}

// newDefaultRetrier reads the centre's retry settings now, so that a changed configuration counts
// for agents built afterwards.
agents::RetrierPtr newDefaultRetrier(const base::Clock* clock) {
  rer_over::configcenter::configs::LLMRetryConfig centre;
  if (auto src = rer_over::configcenter::Default()) {
    if (auto llmCfg = src->GetLLMConfig()) centre = llmCfg->RetryConfig;
  }
  retry::UnifiedRetryConfig cfg = retry::FromCenterConfig(centre);
  cfg.NonRetryableCodes = centre.NonRetryableCodes;
  return retry::NewUnifiedRetrier(&cfg, nullptr, nullptr, {.Clock = clock});
}

// ---- the agent

class reactAgent : public Agent {
 public:
  reactAgent(std::unique_ptr<em::ExtensionManager> manager, em::AgentContext agCtx,
             std::shared_ptr<Queue> queue, std::shared_ptr<common::PromptGuardState> guard)
      : manager_(std::move(manager)),
        agCtx_(std::move(agCtx)),
        steerQueue_(std::move(queue)),
        promptGuard_(std::move(guard)) {}

  // Run goes through the traced wrapper when the run is traced; it runs runUntraced below its span.
  base::Error Run(agents::Channel& ch) override { return traced_ ? traced_->Run(ch) : runUntraced(ch); }

  base::Error runUntraced(agents::Channel& ch) {
    if (auto err = begin()) return err;
    struct ender {
      reactAgent* a;
      ~ender() { a->end(); }
    } e{this};
    decorated d = decorate(ch, redactor_, runCtx_);
    const base::Context ctx = d.top->Context();
    em::RunBeforeEvent before;
    (void)manager_->Dispatch(ctx, em::HookRunBefore, agCtx_,
                             before);  // a failing observer does not stop the run
    appended_.clear();
    base::Error result = runLoop(*d.top);
    em::RunEndEvent endEv{result, appended_, usageIC_ ? usageIC_->Snapshot() : std::nullopt};
    (void)manager_->Dispatch(ctx, em::HookRunEnd, agCtx_, endEv);  // likewise
    return result;
  }

  agents::FunctionCallAgent::ResumeOutcome ResumeTools(const base::Context& ctx, agents::Channel& ch,
                                                       const agents::ResumeToolsInput& input) override {
    if (auto err = begin()) return {{}, err};
    struct ender {
      reactAgent* a;
      ~ender() { a->end(); }
    } e{this};
    if (!loop_) return {{}, errNoLoop};
    base::Context c = ctx;
    if (redactor_) c = llm::WithRedactor(c, redactor_);
    if (runCtx_) c = runctx::WithRunContext(c, runCtx_);
    decorated d = decorate(ch, redactor_, runCtx_);
    c = runctx::WithChannel(c, d.top);
    return loop_->ResumeTools(c, *d.top, input);
  }

  base::Error SetRunMessages(std::vector<llm::Message> messages) override {
    if (!loop_) return errNoLoop;
    loop_->WithMessages(std::move(messages));
    return {};
  }

  base::Error Close(const base::Context& ctx) override {
    std::unique_lock l(mu_);
    if (closed_) return {};
    closed_ = true;
    if (active_ == 0) {
      l.unlock();
      return shutdown(ctx);
    }
    cleanup_ = [this, ctx] {
      if (auto err = shutdown(ctx)) {
        logs::WithContext(ctx)->WithError(err)->Error("close agent resources after run");
      }
    };
    return {};
  }

  agents::FunctionCallAgentPtr Loop() const override { return loop_; }

  // Set during assembly.
  std::unique_ptr<em::ExtensionManager> manager_;
  em::AgentContext agCtx_;
  std::shared_ptr<Queue> steerQueue_;
  std::shared_ptr<common::PromptGuardState> promptGuard_;
  runctx::RunContextPtr runCtx_;
  std::shared_ptr<unifiedtracing::UsageInterceptor> usageIC_;
  llm::RedactorPtr redactor_;
  agents::FunctionCallAgentPtr loop_;
  std::shared_ptr<em::CompactionDispatcher> compactionDispatcher_;
  std::shared_ptr<common::SharedState> sharedState_;  // extensions and tools hold pointers into it
  // traced_ is the tracing runtime's wrapper over the agent's untraced run (null when runs are not
  // traced).
  std::shared_ptr<agents::Agent> traced_;

 private:
  base::Error begin() {
    std::lock_guard l(mu_);
    if (closed_) return ErrAgentClosed;
    ++active_;
    return {};
  }
  void end() {
    std::function<void()> run;
    {
      std::lock_guard l(mu_);
      if (--active_ == 0 && cleanup_) run = std::exchange(cleanup_, {});
    }
    if (run) run();
  }
  base::Error shutdown(const base::Context& ctx) {
    return EmitSessionShutdown(base::WithoutCancel(ctx), manager_.get(), &agCtx_, "");
  }

  base::Error runSegment(agents::Channel& ch) {
    base::Error err = loop_->Run(ch);
    if (base::Is(err, agents::ErrAgentTurnFinish)) err = {};
    auto added = loop_->AppendedMessages();
    appended_.insert(appended_.end(), added.begin(), added.end());
    return err;
  }

  base::Error runLoop(agents::Channel& ch) {
    base::Error last = runSegment(ch);
    if (!steerQueue_) return last;
    for (;;) {
      if (last || ch.Context().Err()) break;
      if (promptguard::Triggered(promptGuard_.get())) break;
      std::vector<Item> items = steerQueue_->DrainSteering();
      if (items.empty()) items = steerQueue_->DrainFollowUps();
      if (items.empty()) break;
      agents::RunningAgent view(loop_.get(), nullptr);
      for (auto& it : items) {
        llm::Message m = llm::UserMessage(it.Text);
        view.AppendMessages({m});
        if (!it.Ephemeral) appended_.push_back(std::move(m));
      }
      last = runSegment(ch);
    }
    return last;
  }

  std::mutex mu_;
  int64_t active_ = 0;
  bool closed_ = false;
  std::function<void()> cleanup_;
  std::vector<llm::Message> appended_;
};

// untracedRun is the agent's run as the traced wrapper runs it, below the run's span.
class untracedRun final : public agents::Agent {
 public:
  explicit untracedRun(reactAgent* a) : a_(a) {}
  base::Error Run(agents::Channel& ch) override { return a_->runUntraced(ch); }

 private:
  reactAgent* a_;  // the agent that owns this run
};

}  // namespace

Subsystems DefaultSubsystems(const base::Clock* clock) {
  Subsystems s;
  s.BuildCompaction = [clock](llm::ChatModelPtr model, const std::optional<em::CompactionConfig>& cfg,
                              em::CompactionDispatcher* dispatcher, em::IdentifierPtr ids, const std::string& parentID,
                              em::SummaryTransform transform, unifiedtracing::SummaryGenerateHook hook,
                              agents::RetrierPtr inner) {
    return compaction::Build({.Model = std::move(model),
                              .Config = cfg,
                              .Dispatcher = dispatcher,
                              .Identifier = std::move(ids),
                              .ParentID = parentID,
                              .SummaryTransform = std::move(transform),
                              .SummaryHook = std::move(hook),
                              .Retrier = std::move(inner),
                              .Clock = clock});
  };
  s.NewThinkingBudget = thinkingbudget::NewInterceptor;
  s.BuildHistory = [](const base::Context& ctx, const common::EventList& events, const HistorySettings& hs) {
    return history::BuildHistoryMessagesV2(ctx, events,
                                           {.DeliverFilesAsCloudDoc = hs.DeliverFilesAsCloudDoc,
                                            .ExtensionReplay = hs.ExtensionReplay,
                                            .DesktopBashChecker = hs.Checker,
                                            .Cred = hs.Credential,
                                            .GroupChatHistory = hs.GroupChat,
                                            .OsType = hs.OS,
                                            .WorkDir = hs.WorkDir,
                                            .ModeReminderWorkspace = hs.PlanWorkspace,
                                            .PlanFileReader = hs.PlanReader});
  };
  s.GuardReminder = [](const common::EventList& events, std::string_view marker) {
    return adk::internal::messagehistory::desktop::LastTurnPromptGuardReminder(events, marker);
  };
  return s;
}

base::Error EmitSessionShutdown(const base::Context& ctx, const em::ExtensionManager* manager,
                                const em::AgentContext* agCtx, const std::string& sessionID) {
  if (!manager || !agCtx) return {};
  em::SessionLifecycleEvent ev{sessionID, ""};
  return manager->Dispatch(ctx, em::HookSessionShutdown, *agCtx, ev).Err;
}

namespace {

// optionsError says why opts cannot build an agent; null when they can.
base::Error optionsError(const ReactAgentOptions& opts) {
  if (opts.Callback && !opts.DisableAGUICallback) {
    return base::New("extagent: host Callback requires DisableAGUICallback");
  }
  if (opts.UserInputTextResolver) {
    return base::New(
        "extagent: UserInputTextResolver is unsupported by V2; migrate history events to the "
        "structured input protocol");
  }
  return {};
}

// historyOf is the conversation the agent starts from: the history rebuilt from the events, told
// what the extensions contributed, and the input context.
std::vector<llm::Message> historyOf(const base::Context& ctx, const Subsystems& subs,
                                    const ReactAgentOptions& opts, const Resources& res,
                                    const common::SharedState& state) {
  HistorySettings hs;
  if (res.User) {
    hs.DeliverFilesAsCloudDoc = res.User->DeliverFilesAsCloudDoc;
    hs.Credential = res.User->Credential;
  }
  hs.GroupChat = state.GroupChatEnabled;
  if (res.Execution) {
    hs.Checker = res.Execution->Checker;
    hs.OS = res.Execution->OS;
    hs.WorkDir = res.Execution->WorkDir;
  }
  if (res.Plan) {
    hs.PlanWorkspace = res.Plan->Workspace;
    hs.PlanReader = res.Plan->Reader;
  }
  std::vector<llm::Message> history;
  if (subs.BuildHistory) history = subs.BuildHistory(ctx, opts.HistoryEvents, hs);
  if (!opts.InputContext.empty()) history.push_back(llm::UserMessage(opts.InputContext));
  return history;
}

// guardedModelOf is the extensions' chat model behind the prompt guard, observed when an observer
// is given, and bound to and wrapped by the context policy.
llm::ChatModelPtr guardedModelOf(const Resources& res, const common::SharedState& state,
                                 const ReactAgentOptions& opts) {
  llm::ChatModelPtr model =
      promptguard::NewGuardChatModel(res.Model.ChatModel, promptguard::CanaryMarker, state.PromptGuard);
  if (opts.Observer)
    model = std::make_shared<rer_over::observability::ObservingChatModel>(model, opts.Observer);
  if (res.ContextPolicy && res.ContextPolicy->BindModel)
    res.ContextPolicy->BindModel(model, state.PromptGuard.get());
  if (res.ContextPolicy && res.ContextPolicy->WrapChatModel) model = res.ContextPolicy->WrapChatModel(model);
  return model;
}

// systemPromptOf is the extensions' system prompt with the prompt guard's reminder, when the
// history's last turn calls for one. It takes the joined prompt out of res, which has no other use
// for it.
std::string systemPromptOf(Resources& res, const Subsystems& subs, const ReactAgentOptions& opts) {
  std::string systemPrompt = std::move(res.SystemPrompt);
  if (subs.GuardReminder) {
    if (auto reminder = subs.GuardReminder(opts.HistoryEvents, promptguard::CanaryMarker)) {
      systemPrompt += "\n\n" + *reminder;
    }
  }
  return systemPrompt;
}

// builtInCompaction is the built-in compaction an agent runs with, if any, and the thinking budget
// that works through it.
struct builtInCompaction {
  std::optional<CompactionRuntime> runtime;
  agents::InterceptorPtr thinkingBudget;
};

// compactionOf builds the built-in compaction when no context policy takes its place (one policy
// at most, and not beside a compaction configuration).
base::Result<builtInCompaction> compactionOf(reactAgent& agent, const llm::ChatModelPtr& model,
                                             const Resources& res, const Subsystems& subs,
                                             const ReactAgentOptions& opts, const em::IdentifierPtr& ids,
                                             const std::optional<unifiedtracing::TracingRuntime>& tracing) {
  builtInCompaction out;
  if (res.ContextPolicyCount > 1) return std::unexpected(base::New("multiple context policies"));
  if (res.ContextPolicy) {
    if (res.CompactionConfig)
      return std::unexpected(base::New("context policy conflicts with built-in compaction"));
    return out;
  }
  if (!subs.BuildCompaction) return out;
  auto dispatcher = em::NewCompactionDispatcher(agent.manager_.get(), &agent.agCtx_);
  auto built = subs.BuildCompaction(model, res.CompactionConfig, dispatcher.get(), ids, opts.AGUIParentID,
                                    res.CompactSummary, tracing ? tracing->SummaryHook : nullptr,
                                    newDefaultRetrier(opts.Clock));
  if (!built) return std::unexpected(built.error());
  out.runtime = std::move(*built);
  if (!out.runtime) return out;
  agent.compactionDispatcher_ = dispatcher;  // compaction keeps a plain pointer to it
  if (opts.ThinkingBudget && subs.NewThinkingBudget) {
    auto tb = subs.NewThinkingBudget(out.runtime->Pipeline, model->MaxContextTokens(), *opts.ThinkingBudget);
    if (!tb) return std::unexpected(tb.error());
    out.thinkingBudget = *tb;
  }
  return out;
}

// agentInterceptors are the interceptors the agent adds to its loop's, in the order they run:
// tracing, usage, the extensions, the thinking budget, compaction and steering.
std::vector<agents::InterceptorPtr> agentInterceptors(
    reactAgent& agent, const std::optional<unifiedtracing::TracingRuntime>& tracing,
    const builtInCompaction& compaction, const ReactAgentOptions& opts) {
  agent.usageIC_ = std::make_shared<unifiedtracing::UsageInterceptor>();
  std::vector<agents::InterceptorPtr> interceptors;
  if (tracing && tracing->Interceptor) interceptors.push_back(tracing->Interceptor);
  interceptors.push_back(agent.usageIC_);
  interceptors.push_back(NewExtensionInterceptor(agent.manager_.get(), &agent.agCtx_));
  if (compaction.thinkingBudget) interceptors.push_back(compaction.thinkingBudget);
  if (compaction.runtime && compaction.runtime->Interceptor)
    interceptors.push_back(compaction.runtime->Interceptor);
  if (opts.SteerQueue) interceptors.push_back(NewSteerInterceptor(opts.SteerQueue));
  return interceptors;
}

// loopSetup is what the agent's loop is built from.
struct loopSetup {
  llm::ChatModelPtr model;
  std::string systemPrompt;
  std::vector<llm::Message> history;
  const builtInCompaction& compaction;
  std::vector<agents::InterceptorPtr> interceptors;
  int64_t maxTurns = 0;
};

// newLoop builds the agent's function-call loop: its model and parameters, the guarded tools, the
// callback, the conversation, the context policy's parts and the options' own.
agents::FunctionCallAgentPtr newLoop(const base::Context& ctx, reactAgent& agent, Resources& res,
                                     const common::SharedState& state, const ReactAgentOptions& opts,
                                     loopSetup setup) {
  const llm::ChatModelPtr& model = setup.model;
  auto loop = agents::NewFunctionCallAgent();
  if (opts.Clock) loop->WithClock(*opts.Clock);
  loop->WithModel(model);
  loop->WithOffloader(nullptr);
  if (res.Model.Params) {
    loop->WithParameters(std::move(*res.Model.Params));  // res has no other use for them
  } else if (model->SupportReasoningInHistory()) {
    llm::Parameters p;
    p.Thinking = "enabled";
    p.ReasoningEffort = "low";
    loop->WithParameters(p);
    logs::WithContext(ctx)
        ->WithFields({"model", model->Name(), "thinking", "enabled", "reasoning_effort", "low"})
        ->Info("apply default model thinking parameters");
  }
  if (!res.Tools.empty()) {
    // The guard's signature is its tool's: the tools are declared by what the policy rendered.
    std::vector<agents::ToolPtr> wrapped;
    wrapped.reserve(res.Tools.size());
    for (auto& t : res.Tools) wrapped.push_back(promptguard::NewGuardTool(t, state.PromptGuard));
    loop->WithTools(wrapped, std::move(res.Signatures));
  }
  if (!opts.DisableAGUICallback) {
    auto cb = aguicallback::NewWithUsage(agent.manager_.get(), &agent.agCtx_, agent.usageIC_);
    loop->WithCallback(promptguard::NewGuardCallback(cb, state.PromptGuard));
  }
  loop->WithSystemMessage(std::move(setup.systemPrompt));
  loop->WithMessages(std::move(setup.history));
  if (setup.compaction.runtime && setup.compaction.runtime->Retrier)
    loop->WithRetrier(setup.compaction.runtime->Retrier);
  if (res.ContextPolicy) {
    loop->WithOffloader(res.ContextPolicy->Offloader);
    if (res.ContextPolicy->OnStepLimitReached)
      loop->WithOnStepLimitReached(res.ContextPolicy->OnStepLimitReached);
    if (res.ContextPolicy->Retrier) loop->WithRetrier(res.ContextPolicy->Retrier);
  }
  std::vector<agents::InterceptorPtr> all = loop->Interceptors();
  all.insert(all.end(), setup.interceptors.begin(), setup.interceptors.end());
  loop->WithInterceptors(all);
  loop->WithGenerateTimes(static_cast<int>(std::min<int64_t>(setup.maxTurns, INT32_MAX)));
  if (opts.Callback) loop->WithCallback(opts.Callback);
  if (opts.CacheController) loop->WithCacheController(opts.CacheController);
  if (opts.InitialMessageReducer) loop->WithInitialMessageReducer(opts.InitialMessageReducer);
  if (opts.FaultInjector) loop->WithFaultInjector(opts.FaultInjector);
  if (!opts.ParallelTools.empty()) loop->WithParallelToolCalls(opts.ParallelTools);
  if (opts.DynamicInputAppender) loop->WithDynamicInputAppender(opts.DynamicInputAppender);
  if (opts.SteerSealedOnNaturalFinish) loop->WithSteerSealedOnNaturalFinish();
  return loop;
}

}  // namespace

base::Result<AgentPtr> NewReactAgentWithExtensions(const base::Context& ctx, const ReactAgentOptions* optsIn,
                                                   const std::vector<em::Factory>& factories) {
  const ReactAgentOptions opts = optsIn ? *optsIn : ReactAgentOptions{};
  if (base::Error err = optionsError(opts)) return std::unexpected(std::move(err));
  const Subsystems subs = opts.Subsystems ? *opts.Subsystems : DefaultSubsystems(opts.Clock);
  const int64_t maxTurns = opts.MaxTurnCount > 0 ? opts.MaxTurnCount : defaultMaxTurns;

  auto manager = std::make_unique<em::ExtensionManager>();
  auto sharedState = std::make_shared<common::SharedState>();
  common::SharedState& state = *sharedState;
  state.Memory = common::NewMemoryState();
  state.PromptGuard = std::make_shared<common::PromptGuardState>();
  state.CurrentParentID = opts.AGUIParentID;
  em::IdentifierPtr ids = identifier::NewIDIdentifierWithBacking(opts.HistoryEvents, opts.Identifier);
  em::AgentBuildParams params{opts.Input, maxTurns, opts.InputContext, opts.AGUIParentID, opts.HistoryEvents};

  Resources res;
  (void)Installer{}.InstallWithContext(ctx, *manager, factories, &state, ids, params,
                                       res);  // also in res.Errors

  auto agent = std::make_shared<reactAgent>(std::move(manager),
                                            em::AgentContext{res.Sandbox, res.Session, res.Services},
                                            opts.SteerQueue, state.PromptGuard);
  agent->sharedState_ = sharedState;
  auto fail = [&](base::Error err) -> base::Result<AgentPtr> {
    if (auto closeErr = agent->Close(ctx)) {
      logs::WithContext(ctx)->WithError(closeErr)->Error("close failed agent construction");
    }
    return std::unexpected(std::move(err));
  };

  if (!res.Errors.empty())
    return fail(base::Errorf("extagent: install extensions: %w", base::Join(res.Errors)));
  if (auto err = res.ApplyToolPolicy(opts.Policy)) return fail(err);
  agent->redactor_ = res.Redactor;
  std::vector<llm::Message> history = historyOf(ctx, subs, opts, res, state);
  agent->runCtx_ = runctx::New(ids, opts.AGUIParentID);

  if (!res.Model.ChatModel) return fail(base::New("extagent: no chat model provided by extension Model"));
  llm::ChatModelPtr model = guardedModelOf(res, state, opts);
  std::string systemPrompt = systemPromptOf(res, subs, opts);

  auto tracingCfg = redaction::WithRedactorSanitizer(opts.Tracing, res.Redactor);
  auto tracing = unifiedtracing::BuildTracingRuntime(tracingCfg.get());
  if (!tracing) return fail(tracing.error());

  auto compaction = compactionOf(*agent, model, res, subs, opts, ids, *tracing);
  if (!compaction) return fail(compaction.error());
  std::vector<agents::InterceptorPtr> interceptors = agentInterceptors(*agent, *tracing, *compaction, opts);
  agent->loop_ = newLoop(ctx, *agent, res, state, opts,
                         loopSetup{.model = std::move(model),
                                   .systemPrompt = std::move(systemPrompt),
                                   .history = std::move(history),
                                   .compaction = *compaction,
                                   .interceptors = std::move(interceptors),
                                   .maxTurns = maxTurns});

  if (*tracing && (*tracing)->Wrap)
    agent->traced_ = (*tracing)->Wrap(std::make_shared<untracedRun>(agent.get()));
  if (auto err = agentlifecycle::Register(ctx, agent)) return fail(err);
  return agent;
}

}  // namespace adk::extagent::reactagent
