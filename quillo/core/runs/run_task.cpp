// The agent run task and the channel through which the agent reports.
#include "quillo/core/runs/run_task.h"
#include "quillo/core/runs/recorder.h"

#include <execinfo.h>

#include <chrono>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "adk/extagent/skilldirective/skilldirective.h"
#include "adk/sandbox/shell/directive.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/runs/lifecycle.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/run_slots.h"
#include "quillo/core/tracing/tracer_setup.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {

namespace agui = rer_over::ollmagent::agui::v3;
namespace agents = rer_over::ollmagent::agents;
namespace logs = rer_over::pkg::logs;
using runapi::RunEvent;
using runapi::RunUIEvent;

const base::ContextKey<std::shared_ptr<const RunExecutionConfig>> executionConfigKey("run.execution_config");
const base::ContextKey<std::shared_ptr<TokenUsageConfig>> tokenUsageKey("run.token_usage");
const base::ContextKey<std::shared_ptr<const sessions::SessionRunConfig>> sessionRunConfigKey("run.session_run_config");
const base::ContextKey<PresentationToolList> presentationToolsKey("run.presentation_tools");
const base::ContextKey<base::Context> relayStopKey("run.relay_stop");

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// expertInfoPayload is the payload of a "c_expert_info" component.
std::string expertInfoPayload(const ExpertRunSnapshot& expert) {
  return base::Sprintf(R"({"expert_id":%s,"name":%s,"avatar_url":%s})", base::json::Quote(expert.ExpertID),
                       base::json::Quote(expert.Name), base::json::Quote(expert.AvatarURL));
}

RunEvent eventRecord(RunUIEvent ev) {
  RunEvent out;
  out.Event = std::move(ev);
  return out;
}

RunEvent errorRecord(base::Error err) {
  RunEvent out;
  out.Error = std::move(err);
  out.ErrorStack = callStack();
  return out;
}

}  // namespace

// ---- context values

base::Context WithRunExecutionConfig(const base::Context& ctx, std::shared_ptr<const RunExecutionConfig> cfg) {
  return base::WithValue(ctx, executionConfigKey, std::move(cfg));
}
std::shared_ptr<const RunExecutionConfig> RunExecutionConfigFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value(executionConfigKey);
  return v ? *v : nullptr;
}

base::Context WithSessionRunConfig(const base::Context& ctx,
                                   std::shared_ptr<const sessions::SessionRunConfig> cfg) {
  return base::WithValue(ctx, sessionRunConfigKey, std::move(cfg));
}
std::shared_ptr<const sessions::SessionRunConfig> SessionRunConfigFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value(sessionRunConfigKey);
  return v ? *v : nullptr;
}

base::Context WithRunTokenUsage(const base::Context& ctx, std::shared_ptr<TokenUsageConfig> cfg) {
  return base::WithValue(ctx, tokenUsageKey, std::move(cfg));
}
std::shared_ptr<TokenUsageConfig> RunTokenUsageFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value(tokenUsageKey);
  return v ? *v : nullptr;
}

base::Context WithPresentationTools(const base::Context& ctx, PresentationToolList tools) {
  return base::WithValue(ctx, presentationToolsKey, std::move(tools));
}

base::Context WithRelayStop(const base::Context& ctx, base::Context relayStop) {
  return base::WithValue(ctx, relayStopKey, std::move(relayStop));
}
base::Context RelayStopFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value(relayStopKey);
  return v ? *v : base::WithoutCancel(ctx);  // none: one that never ends
}

namespace {
std::mutex agentFactoriesMu;
AgentRegistry& agentFactories() {
  static AgentRegistry registry;
  return registry;
}
}  // namespace

void RegisterAgentFactory(const std::string& agentType, AgentFactory factory) {
  std::lock_guard g(agentFactoriesMu);
  agentFactories()[agentType] = std::move(factory);
}

AgentRegistry RegisteredAgentFactories() {
  std::lock_guard g(agentFactoriesMu);
  return agentFactories();
}


std::string SessionContextManager::NewMessageID() {
  if (auto gen = idgen::DefaultMessageIDGenerator(); gen && *gen) {
    if (auto id = (*gen)->NewMessageID()) return *id;
  }
  return idgen::newV7();
}

// ---- trace reply

std::string rawJSONText(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (base::json::KindName(trimmed) == "string") {
    if (auto s = base::json::Unquote(trimmed)) return std::move(*s);
  }
  return std::string(trimmed);
}

std::string componentText(std::string_view rawJSONValue) {
  if (rawJSONValue.empty()) return {};
  return rawJSONText(rawJSONValue);
}

namespace {

// traceComponent is what the trace reply reads of a component event.
struct traceComponent {
  std::string Type;
  std::string FullContent;  // raw
  std::string Delta;        // raw
  static constexpr std::string_view kRecordName = "traceComponent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("full_content", s.FullContent, base::record::Raw);
    v("delta", s.Delta, base::record::Raw);
  }
};

}  // namespace

void runTraceReply::record(const RunUIEvent& ev) {
  if (!recording) return;
  if (ev.Type != "component.end" && ev.Type != "component.content") return;
  traceComponent c;
  // A body of another shape has no text to record.
  if (base::record::Unmarshal(ev.Body, c) || base::json::KindName(ev.Body) != "object" || agui::ComponentKindOf(c.Type) != agui::ComponentKind::Text)
    return;
  const std::string& raw = ev.Type == "component.end" ? c.FullContent : c.Delta;
  if (raw.empty()) return;
  const std::string text = componentText(raw);
  if (ev.Type == "component.end") {
    if (!base::TrimSpace(text).empty()) full = text;
  } else if (!text.empty()) {
    buf += text;
    streamed = true;
  }
}

std::string runTraceReply::text() const {
  if (!base::TrimSpace(full).empty()) return full;
  return streamed ? buf : std::string();
}

// ---- the channel

runAgentChannel::runAgentChannel(base::Context ctx, base::Chan<RunEvent> out,
                                 std::shared_ptr<RunParentTracker> parentIDs, std::shared_ptr<runTraceReply> reply,
                                 std::shared_ptr<RunInputQueue> inputQueue,
                                 runapi::SteerConsumedHandler onSteerConsumed,
                                 runapi::SteerFailedHandler onSteerFailed, std::string runID)
    : ctx_(std::move(ctx)),
      out_(std::move(out)),
      parentIDs_(std::move(parentIDs)),
      reply_(std::move(reply)),
      inputQueue_(std::move(inputQueue)),
      onSteerConsumed_(std::move(onSteerConsumed)),
      onSteerFailed_(std::move(onSteerFailed)),
      runID_(std::move(runID)) {}

void runAgentChannel::put(RunEvent ev) {
  if (ctx_.Err()) return;  // a cancelled run drops what its agent still sends
  (void)out_.Send(ctx_, std::move(ev));
}

void runAgentChannel::Send(agents::Message msg) {
  // A null event or an empty error is the one message of no kind an agent can still send (the
  // nil of an untyped message): it is reported as such.
  const auto noKind = [this] { put(errorRecord(base::New("unexpected agent message type: <nil>"))); };
  std::visit(base::Overloaded{
                 [&](const agents::UIEvent& ev) {
                   if (!ev) return noKind();
                   auto converted = sessions::RunUIEventFrom(*ev, nowMillis());
                   if (!converted) {
                     put(errorRecord(
                         base::Errorf("encode agent event %s: %w", ev->EventType(), converted.error())));
                     return;
                   }
                   RunUIEvent tracked = parentIDs_->Track(std::move(*converted));
                   reply_->record(tracked);
                   put(eventRecord(std::move(tracked)));
                 },
                 [&](const base::Error& err) {
                   if (!err) return noKind();
                   // An agent error record carries the run's failure; a bare error is taken as that failure.
                   const auto* rec = base::As<agents::Error>(err);
                   put(errorRecord(rec ? rec->Err : err));
                 },
             },
             msg);
}

std::vector<std::string> runAgentChannel::DrainPendingInputs() {
  if (!inputQueue_) return {};
  return publishDynamicInputs(inputQueue_->Drain());
}

std::vector<std::string> runAgentChannel::DrainPendingInputsOrSeal() {
  if (!inputQueue_) return {};
  return publishDynamicInputs(inputQueue_->DrainOrSeal());
}

void runAgentChannel::SealDynamicInputs() {
  if (inputQueue_) inputQueue_->Close();
}

std::vector<std::string> runAgentChannel::publishDynamicInputs(const std::vector<runapi::queuedRunInput>& inputs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    if (!onSteerConsumed_) {
      out.push_back(in.turn ? in.turn->JSON : std::string());
      continue;
    }
    if (base::Error err = publishSteerConsumption(in)) {
      // The agent takes none of the inputs: the later ones are recorded as failed steers.
      for (size_t j = i + 1; j < inputs.size(); ++j) {
        if (!onSteerFailed_) break;
        if (base::Error ferr = onSteerFailed_(runID_, inputs[j])) err = base::Join(err, ferr);
      }
      Send(base::Error(std::make_shared<agents::Error>(base::Errorf("persist consumed steer: %w", err))));
      return {};
    }
    out.push_back(in.turn ? in.turn->JSON : std::string());
  }
  return out;
}

base::Error runAgentChannel::publishSteerConsumption(const runapi::queuedRunInput& input) {
  auto handoff = std::make_shared<runapi::runSteerConsumption>();
  handoff->consumedRunID = runID_;
  handoff->input = input;
  handoff->handler = onSteerConsumed_;
  base::Chan<base::Error> accepted(1);
  handoff->accepted = accepted;
  RunEvent item;
  item.steerConsumption = handoff;
  if (auto err = ctx_.Err()) return err;
  if (auto err = out_.Send(ctx_, std::move(item))) return err;
  auto got = accepted.Recv(ctx_);
  if (got) return *got;
  if (ctx_.Err()) {
    logs::WithContext(ctx_)
        ->WithFields({"operation", "steer.consume", "stage", "wait_forwarder_ack", "run_id",
                      rer_over::pkg::diagnosticlog::truncate(runID_, 128)})
        ->Warn("steer consumption acknowledgement canceled");
    return ctx_.Err();
  }
  return got.error();
}

// ---- the run task

std::string callStack() {
  void* frames[32];
  const int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // the first frame is callStack itself
    if (!out.empty()) out += "\n";
    out += names ? names[i] : fmt::format("{}", frames[i]);
  }
  free(names);
  return out;
}

namespace {

// agentOptionsFor is what the run's context and turn ask of the agent: steering sealed at a
// natural finish, the presentation tools, the token-usage hand-off to the relay, a manual
// compaction, image edits and an injected fault.
std::vector<AgentOption> agentOptionsFor(const base::Context& ctx, const AgentRun& run, bool compact) {
  std::vector<AgentOption> options;
  options.push_back([](AgentOptions& o) { o.SteerSealedOnNaturalFinish = true; });
  if (const auto* tools = ctx.Value(presentationToolsKey)) {
    options.push_back([tools = *tools](AgentOptions& o) { o.PresentationTools = tools; });
  }
  if (auto usage = RunTokenUsageFromContext(ctx)) {
    TokenUsageConfig cfg;
    cfg.InitialContext = usage->InitialContext;
    cfg.Accept = [ctx, out = run.Events](const adk::sandbox::tokenusage::UsageEvent& u) -> base::Error {
      auto body = u.MarshalJSON();
      if (!body) return body.error();
      base::Chan<base::Error> reply(1);
      RunEvent item;
      item.TokenUsage = *body;
      item.TokenUsageAccepted = reply;
      if (auto err = ctx.Err()) return err;
      if (auto err = out.Send(ctx, std::move(item))) return err;
      auto got = reply.Recv(ctx);
      return got ? *got : got.error();
    };
    options.push_back([cfg](AgentOptions& o) { o.TokenUsage = cfg; });
  }
  if (compact) options.push_back([](AgentOptions& o) { o.ManualCompact = true; });
  if (auto* resolver = run.Runtime ? run.Runtime->ImageEditTasks() : nullptr)
    options.push_back(adk::runtime::desktop::WithImageEditTaskResolver(
        std::shared_ptr<adk::runtime::desktop::ImageEditTaskResolver>(run.Runtime, resolver)));
  if (auto fault = runapi::faultInjectionAgentOption(ctx)) {
    options.push_back([fault](AgentOptions& o) { fault(o); });
  }
  return options;
}

// saveUserInput stores the user's input as the run's first event; storeErr is the store's own
// refusal, which waiting steer requests learn.
base::Error saveUserInput(const base::Context& ctx, const AgentRun& run, base::Error& storeErr) {
  if (!run.Recorder->ConversationStore()) return base::New("conversation store is unavailable");
  auto payload = sessions::newSmartDeskUserInput(run.Input->JSON, runapi::UserInputRequestIDFromContext(ctx),
                                                 run.ClientType, run.Agent);
  if (!payload) return base::Errorf("normalize user input: %w", payload.error());
  auto saved = run.Recorder->SaveRunEventAt(ctx, run.SessionID, run.RunID, RunUIEvent("user.input", *payload),
                                            runapi::UserInputCreateTimeFromContext(ctx));
  if (!saved) {
    storeErr = saved.error();
    return base::Errorf("persist user input: %w", saved.error());
  }
  return {};
}

// newRunSkillBridge is the run's skill directive bridge. It reaches the run's context only while
// the run task holds it: the context carries the bridge (through the slot), so a strong hold would
// keep both alive for ever.
auto newRunSkillBridge(const AgentRun& run, const std::shared_ptr<const base::Context>& sendCtx) {
  return adk::extagent::skilldirective::NewBridge(
      run.SkillDirectives, {.ParentID = run.RunID,
                            .GroupID = run.RunID,
                            .NewID =
                                [rt = std::weak_ptr<SessionContextManager>(run.Runtime)] {
                                  auto runtime = rt.lock();
                                  return runtime ? runtime->NewMessageID() : idgen::newV7();
                                },
                            .Send =
                                [weakCtx = std::weak_ptr<const base::Context>(sendCtx),
                                 out = run.Events](const agui::ComponentStart& start) mutable {
                                  auto runCtx = weakCtx.lock();
                                  if (!runCtx || runCtx->Err()) return false;
                                  auto ev = sessions::RunUIEventFrom(start, nowMillis());
                                  return ev && !out.Send(*runCtx, eventRecord(*ev));
                                }});
}

// announceExpertInfo shows the expert the run answers as; false when the relay stopped reading.
bool announceExpertInfo(const AgentRun& run, const ExpertRunSnapshot& expert,
                        const base::Context& relayStop) {
  const std::string id = run.Runtime ? run.Runtime->NewMessageID() : idgen::newV7();
  const std::string payload = expertInfoPayload(expert);
  agui::ComponentStart cs;
  cs.Type = "c_expert_info";
  cs.ID = id;
  cs.ParentID = run.RunID;
  cs.Payload = agui::RawJSON{payload};
  agui::ComponentEnd ce;
  ce.Type = "c_expert_info";
  ce.ID = id;
  ce.ParentID = run.RunID;
  ce.FullContent = agui::RawJSON{payload};
  for (const agui::Event* ev : {static_cast<const agui::Event*>(&cs), static_cast<const agui::Event*>(&ce)}) {
    auto got = sessions::RunUIEventFrom(*ev, nowMillis());
    if (got && run.Events.Send(relayStop, eventRecord(*got))) return false;
  }
  return true;
}

// endRunEvents sends the run's end, and its forced stop when it was interrupted.
void endRunEvents(const base::Context& ctx, const AgentRun& run, const base::Context& relayStop,
                  std::chrono::steady_clock::time_point startTime) {
  agui::RunEnd end;
  end.ID = run.RunID;
  end.AgentTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime)
          .count();
  auto endEv = sessions::RunUIEventFrom(end, nowMillis());
  if (!endEv || run.Events.Send(relayStop, eventRecord(*endEv))) return;
  if (ctx.Err()) {
    agui::ForceStop stop;
    stop.ID = run.RunID;
    stop.Reason = "interrupted";
    if (auto ev = sessions::RunUIEventFrom(stop, nowMillis()))
      (void)run.Events.Send(relayStop, eventRecord(*ev));
  }
}

// agentRunTask is what the run's task holds: the run, its agent and the parts the agent runs with.
struct agentRunTask {
  base::Context ctx;
  std::shared_ptr<void> scope;  // the run's scope, ended with the task
  AgentRun run;
  std::shared_ptr<runAgentChannel> channel;
  std::shared_ptr<RunInputQueue> queue;
  std::shared_ptr<adk::extagent::skilldirective::Bridge> bridge;
  std::shared_ptr<const base::Context> sendCtx;
  std::shared_ptr<const ExpertRunSnapshot> expert;
  bool announceExpert = false;
  std::shared_ptr<rer_over::ollmagent::agents::Agent> agent;
  std::optional<core::tracing::RunSpan> span;
  std::shared_ptr<runTraceReply> reply;

  void operator()() {
    // 1: the cleanup, whatever way the task ends: the span first, with the reply and the agent's error.
    // An interrupted run's browser sessions are ended too: the close keeps the run's values, not
    // its cancellation.
    base::Error agentErr;
    struct cleanup {
      AgentRun& run;
      const base::Context closeCtx;
      const std::optional<core::tracing::RunSpan>& span;
      const runTraceReply& reply;
      const base::Error& agentErr;
      ~cleanup() {
        if (span) span->Finish(reply.text(), agentErr);
        if (run.Runtime) (void)run.Runtime->Run().CloseRun(closeCtx);
        if (run.Release) run.Release();
        run.Events.Close();
      }
    } done{run, base::WithoutCancel(ctx), span, *reply, agentErr};
    // The last events wait for room only while the relay still reads.
    const base::Context relayStop = RelayStopFromContext(ctx);
    const auto startTime = std::chrono::steady_clock::now();
    if (ctx.Err()) return;
    agui::RunStart start;
    start.ID = run.RunID;
    auto startEv = sessions::RunUIEventFrom(start, nowMillis());
    if (!startEv || run.Events.Send(ctx, eventRecord(*startEv))) return;
    if (announceExpert && !announceExpertInfo(run, *expert, relayStop)) return;
    agentErr = agent->Run(*channel);
    // 6: no further directive nor steer input is taken.
    bridge->Close();
    if (queue) queue->Close();
    if (agentErr && !ctx.Err()) {
      if (run.Events.Send(ctx, errorRecord(base::Errorf("agent run: %w", agentErr)))) return;
    }
    endRunEvents(ctx, run, relayStop, startTime);
  }
};

}  // namespace

base::Result<base::Chan<RunEvent>> StartAgentRun(const base::Context& parent, AgentRun run,
                                                 base::TaskGroup& tasks, RunSlots* slots) {
  // The run also ends when the task group closes (its runner shuts down); the scope lives as long
  // as the run.
  struct runScope {
    base::CancelFunc cancel;
    base::Subscription closing;
    ~runScope() {
      closing.Cancel();
      cancel();
    }
  };
  auto [ctx, cancelRun] = base::WithCancel(parent);
  auto scope = std::make_shared<runScope>();
  scope->cancel = cancelRun;
  scope->closing = base::AfterFunc(tasks.Ctx(), cancelRun);
  bool started = false;
  base::Error storeErr;
  base::Error result;
  // 1: until the task runs, waiting steer requests learn why the run did not start.
  struct admission {
    const base::Context& ctx;
    const bool& started;
    const base::Error& storeErr;
    const base::Error& result;
    ~admission() {
      if (!started) MarkSteerAdmissionReadyFromContext(ctx, storeErr ? storeErr : result);
    }
  } markAdmission{ctx, started, storeErr, result};
  auto fail = [&](base::Error err) -> base::Result<base::Chan<RunEvent>> {
    result = err;
    return std::unexpected(std::move(err));
  };

  if (!run.Input) run.Input = std::make_shared<const Turn>();
  const bool compact = run.Input->Input.Compact;
  std::vector<AgentOption> options = agentOptionsFor(ctx, run, compact);
  auto out = run.Events;
  if (!run.Factory) return fail(base::New("create agent: agent factory is missing"));
  auto agent = run.Factory(ctx, run.Runtime, run.Input, options);
  if (!agent) return fail(base::Errorf("create agent: %w", agent.error()));
  if (!*agent) return fail(base::New("create agent: factory returned no agent"));

  auto exec = RunExecutionConfigFromContext(ctx);
  std::shared_ptr<const ExpertRunSnapshot> expert = exec ? exec->Expert : nullptr;
  const bool announceExpert =
      expert && !runapi::isSameExpertInteractionReply(
                    *run.Input, expert->ExpertID,
                    run.Runtime ? run.Runtime->History().HistoryMessages() : runapi::EventHistory{});

  if (run.Recorder && !compact) {
    if (base::Error err = saveUserInput(ctx, run, storeErr)) return fail(std::move(err));
  }

  started = true;
  MarkSteerAdmissionReadyFromContext(ctx, {});

  // 6-8: the run's tracing span, while a tracer is installed; the reply records only while it
  // records the run, and the agent runs under the span's context.
  auto reply = std::make_shared<runTraceReply>();
  auto [spanCtx, span] =
      core::tracing::StartRunSpan(ctx, run.SessionID, run.UserID, run.Agent, run.ClientType,
                                  std::string(base::TrimSpace(run.Input->Input.Text)));
  reply->recording = span.has_value();
  auto tracker = std::make_shared<RunParentTracker>(run.RunID);
  auto queue = RunInputQueueFromContext(ctx);
  // 7: the skill directive bridge, published in the run's slot and installed as the directive sink
  // of everything the agent runs.
  auto sendCtx = std::make_shared<const base::Context>(ctx);
  auto bridge = newRunSkillBridge(run, sendCtx);
  if (auto slot = runapi::skillRunSlotFromContext(ctx)) slot->Store(bridge);
  const base::Context agentCtx = adk::sandbox::shell::WithSink(spanCtx, bridge);
  auto channel = std::make_shared<runAgentChannel>(agentCtx, out, tracker, reply, queue,
                                                   runapi::SteerConsumedHandlerFromContext(ctx),
                                                   runapi::SteerFailedHandlerFromContext(ctx), run.RunID);
  agentRunTask task{.ctx = ctx,
                    .scope = scope,
                    .run = run,
                    .channel = channel,
                    .queue = queue,
                    .bridge = bridge,
                    .sendCtx = sendCtx,
                    .expert = expert,
                    .announceExpert = announceExpert,
                    .agent = *agent,
                    .span = std::move(span),
                    .reply = reply};
  // The run is long and waits for its consumer (the token-usage hand-off), a task of the pool
  // queued after it: it runs on a thread of its own, so that it never holds a pool thread from
  // the consumer it waits for; with slots, on one of a bounded set, after the runs queued before it.
  // A task the runner refuses (it is closing) never runs: the run ends with its queue closed. One
  // refused a slot ends with the cause as its one event.
  auto drop = [runtime = run.Runtime, release = run.Release, closeCtx = base::WithoutCancel(ctx), out,
               logCtx = ctx, runID = run.RunID](const base::Error& refused) mutable {
    if (runtime) (void)runtime->Run().CloseRun(closeCtx);
    if (release) release();
    if (refused) {
      logs::WithContext(logCtx)
          ->WithFields({"component", "runs", "operation", "run.start", "stage", "wait_for_slot", "run_id",
                        rer_over::pkg::diagnosticlog::truncate(runID, 128)})
          ->WithError(refused)
          ->Warn("agent run refused a slot");
      (void)out.TrySend(errorRecord(refused));  // the queue is new: nothing was sent on it yet
    }
    out.Close();
  };
  if (!slots) {
    if (!tasks.GoOwnThread([task = std::move(task)](const base::Context&) mutable { task(); })) drop({});
    return out;
  }
  auto shared = std::make_shared<agentRunTask>(std::move(task));
  if (slots->Start(tasks, ctx, [shared] { (*shared)(); }, std::move(drop)) == RunSlots::Admission::Waiting) {
    logs::WithContext(ctx)
        ->WithFields({"component", "runs", "operation", "run.start", "stage", "wait_for_slot", "run_id",
                      rer_over::pkg::diagnosticlog::truncate(run.RunID, 128), "runs_at_once",
                      static_cast<int64_t>(slots->Bound()), "waiting", static_cast<int64_t>(slots->Waiting())})
        ->Info("agent run waits for a running one to end");
  }
  return out;
}

}  // namespace quillo::core::runs
