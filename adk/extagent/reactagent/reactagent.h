// The extension agent: NewReactAgentWithExtensions assembles one agent out of extension factories
// (installation, tool policy, history, the system-prompt guard, tracing, compaction, usage and the
// interceptors, a configured function-calling loop), and the agent it returns runs user requests
// through one or more segments of that loop, fed by a steering and follow-up Queue, and releases
// what its extensions hold when it is closed, never under a call still running.
//
//   auto agent = reactagent::NewReactAgentWithExtensions(ctx, &opts, {modelExt, toolsExt});
//   if (!agent) return agent.error();
//   base::Error err = (*agent)->Run(ch);
//   (void)(*agent)->Close(ctx);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/agentlifecycle/agentlifecycle.h"
#include "adk/extagent/compaction/compaction.h"
#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/installer.h"
#include "adk/extagent/thinkingbudget/thinkingbudget.h"
#include "adk/extagent/unifiedtracing/unifiedtracing.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/observability/observer.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::reactagent {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace em = extensionmanager;

// ErrAgentClosed: "extagent: agent is closed".
extern const base::Error ErrAgentClosed;

// ---- Steering and follow-up queue

struct Item {
  std::string Text;
  bool Ephemeral = false;  // reaches the model, but is neither announced nor reported
};
using QueueMode = std::string;  // "one-at-a-time", anything else means "all"
inline constexpr std::string_view QueueModeAll = "all";
inline constexpr std::string_view QueueModeOneAtATime = "one-at-a-time";
using Kind = std::string;  // "steering" or "followUp"

// Queue holds the messages that arrive while an agent works. Every operation is safe from any
// task; the observers are called after the lock is released, on the task that made the change.
class Queue {
 public:
  std::function<void(const std::vector<Item>& steering, const std::vector<Item>& followUp)> OnUpdate;
  std::function<void(const Kind&, const std::vector<Item>&)> OnDelivered;

  void EnqueueSteer(std::string text, bool ephemeral);
  void EnqueueFollowUp(std::string text, bool ephemeral);
  void EnqueueSystem(std::string text) { EnqueueSteer(std::move(text), true); }
  std::vector<Item> DrainSteering();
  std::vector<Item> DrainFollowUps();
  std::pair<std::vector<Item>, std::vector<Item>> Clear();
  size_t Pending() const;
  void SetModes(const QueueMode& steering, const QueueMode& followUp);

 private:
  void enqueue(std::vector<Item> Queue::*list, Item item);
  std::vector<Item> drain(std::vector<Item> Queue::*list, QueueMode Queue::*mode, const char* kind);
  mutable std::mutex mu_;
  std::vector<Item> steering_;
  std::vector<Item> followUp_;
  QueueMode steerMode_;
  QueueMode fupMode_;
};

// NewSteerInterceptor: before every model call, the drained steering items become user messages.
agents::InterceptorPtr NewSteerInterceptor(std::shared_ptr<Queue> queue);

// ---- Seams of the compaction subsystem

// CompactionRuntime is built-in compaction as it is attached to an agent.
using CompactionRuntime = compaction::Runtime;

// HistorySettings are what the history rebuild is told.
struct HistorySettings {
  bool DeliverFilesAsCloudDoc = false;
  bool ExtensionReplay = true;
  rer_over::qvoclients::credentials::CredentialPtr Credential;
  bool GroupChat = false;
  std::shared_ptr<const em::ASTChecker> Checker;
  std::string OS;
  std::string WorkDir;
  std::string PlanWorkspace;
  std::shared_ptr<common::FileExecutor> PlanReader;
};

// Subsystems are the context-compaction and history services assembly calls. Each may be empty:
// no compaction, no thinking budget, an empty rebuilt history, no guard reminder. Without
// Subsystems in the options, assembly uses DefaultSubsystems.
struct Subsystems {
  std::function<base::Result<std::optional<CompactionRuntime>>(
      llm::ChatModelPtr model, const std::optional<em::CompactionConfig>& cfg,
      em::CompactionDispatcher* dispatcher, em::IdentifierPtr ids, const std::string& parentID,
      em::SummaryTransform transform, unifiedtracing::SummaryGenerateHook hook, agents::RetrierPtr inner)>
      BuildCompaction;
  std::function<base::Result<agents::InterceptorPtr>(std::shared_ptr<compaction::Pipeline> pipeline,
                                                     int64_t contextTokens, const thinkingbudget::Config& cfg)>
      NewThinkingBudget;
  std::function<std::vector<llm::Message>(const base::Context&, const common::EventList&,
                                          const HistorySettings&)>
      BuildHistory;
  std::function<std::optional<std::string>(const common::EventList&, std::string_view marker)> GuardReminder;
};

// DefaultSubsystems: built-in compaction and the thinking budget (the loop's clock for their
// waits), the history rebuilt from the stored events (the execution context's checker renders
// approved commands) and the reminder after a turn the prompt guard recalled.
Subsystems DefaultSubsystems(const base::Clock* clock);

// ---- Assembly

struct ReactAgentOptions {
  std::shared_ptr<agents::Callback> Callback;  // only with DisableAGUICallback
  agents::CacheControllerPtr CacheController;
  agents::InitialMessageReducerPtr InitialMessageReducer;
  agents::FaultInjectorPtr FaultInjector;
  std::shared_ptr<common::UserInput> Input;
  const ToolPolicy* Policy = nullptr;  // null keeps every tool
  common::EventList HistoryEvents;
  std::string AGUIParentID;
  em::IdentifierPtr Identifier;
  bool DisableAGUICallback = false;
  std::function<std::string(const base::Context&)> UserInputTextResolver;  // obsolete: must be empty
  std::string InputContext;
  int64_t MaxTurnCount = 0;  // 0 or less: 500
  std::shared_ptr<const unifiedtracing::UnifiedTracingConfig> Tracing;
  std::shared_ptr<Queue> SteerQueue;
  agents::DynamicInputAppenderPtr DynamicInputAppender;
  bool SteerSealedOnNaturalFinish = false;
  std::map<std::string, bool> ParallelTools;
  rer_over::observability::ObserverPtr Observer;
  std::optional<thinkingbudget::Config> ThinkingBudget;
  // Subsystems and Clock are this system's seams: compaction and history, and the loop's clock.
  const reactagent::Subsystems* Subsystems = nullptr;
  const base::Clock* Clock = nullptr;
};

// Agent is an assembled extension agent.
class Agent : public agents::Agent, public agentlifecycle::Closer {
 public:
  // ResumeTools continues an interrupted tool call; no hook runs and no queue is drained.
  virtual agents::FunctionCallAgent::ResumeOutcome ResumeTools(const base::Context& ctx, agents::Channel& ch,
                                                               const agents::ResumeToolsInput& input) = 0;
  // SetRunMessages replaces the loop's base messages.
  virtual base::Error SetRunMessages(std::vector<llm::Message> messages) = 0;
  // Loop is the configured agent loop (for inspection).
  virtual agents::FunctionCallAgentPtr Loop() const = 0;
};
using AgentPtr = std::shared_ptr<Agent>;

base::Result<AgentPtr> NewReactAgentWithExtensions(const base::Context& ctx, const ReactAgentOptions* opts,
                                                   const std::vector<em::Factory>& factories);

// EmitSessionShutdown dispatches "session_shutdown"; nothing without a manager or agent context.
base::Error EmitSessionShutdown(const base::Context& ctx, const em::ExtensionManager* manager,
                                const em::AgentContext* agCtx, const std::string& sessionID);

}  // namespace adk::extagent::reactagent
