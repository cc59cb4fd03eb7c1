// The agent run task: once a run is prepared, StartAgentRun creates the session's agent, stores the
// user's input as the first event of the run's group and starts the task that runs the agent. The
// task frames the agent's events with "run.start" and "run.end", reports a failed agent run as an
// error record, ends a cancelled run with "force.stop" and closes the run's event queue, which the
// run manager relays to the processor's forwarder. The agent reports only through its channel
// (runAgentChannel), which gives every event its parent and hands steer input over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/runtime/desktop/agent_options.h"
#include "adk/sandbox/tokenusage/tokenusage.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/runs/parent_tracker.h"
#include "quillo/core/toolruntime/runtime_parts.h"
#include "quillo/core/sessions/run_config.h"
#include "rer-over/ollmagent/agents/channel.h"

namespace adk::extagent::skilldirective {
class Registry;
}

namespace rer_over::ollmagent::agents {
class Tool;
}

namespace quillo::core::runs {

using runapi::DecodeTurn;
using runapi::Turn;
using runapi::TurnPtr;

class RunRecorder;
class RunInputQueue;
class RunSlots;

// ---- expert packages of a run

// ExpertSkill is one skill an expert package ships.
struct ExpertSkill {
  std::string Name;
  std::string Description;
  std::string Location;  // the skill's SKILL.md
  std::string Source;
  friend bool operator==(const ExpertSkill&, const ExpertSkill&) = default;
};
// ExpertRunSnapshot is the expert package selected for a run, as loaded for that run: its identity
// and display data, the agent's instructions, its skills and the package's directories.
struct ExpertRunSnapshot {
  std::string ExpertID;    // expert_id
  std::string ExpertName;  // expert_name
  std::string Version;
  std::string Name;       // the display name
  std::string AvatarURL;  // avatar_url
  std::string Title;
  std::string Description;
  std::string Instructions;
  std::vector<ExpertSkill> Skills;
  std::string PackageRoot;
  std::string SkillsRoot;     // empty when the package declares no skills
  std::string ResourcesRoot;  // empty when the package has no resources
};
// ExpertPackageLoader loads the expert package a run names.
class ExpertPackageLoader {
 public:
  virtual ~ExpertPackageLoader() = default;
  // LoadForRun: the package, or null when there is none.
  virtual base::Result<std::shared_ptr<const ExpertRunSnapshot>> LoadForRun(const base::Context& ctx,
                                                                           const std::string& expertID) = 0;
};

struct ExpertRoleSelection {
  std::string ExpertID;
  std::string Name;
  friend bool operator==(const ExpertRoleSelection&, const ExpertRoleSelection&) = default;
};
// ExpertTransition: the expert of the session's previous turn and of this run (either may be empty).
struct ExpertTransition {
  ExpertRoleSelection Previous;
  ExpertRoleSelection Current;
  friend bool operator==(const ExpertTransition&, const ExpertTransition&) = default;
};

// RunExecutionConfig is what a run executes with: the session's run configuration as completed for
// the run, its expert package and the expert transition.
struct RunExecutionConfig {
  sessions::SessionRunConfig Session;
  std::shared_ptr<const ExpertRunSnapshot> Expert;
  std::optional<runs::ExpertTransition> ExpertTransition;
};
base::Context WithRunExecutionConfig(const base::Context& ctx, std::shared_ptr<const RunExecutionConfig> cfg);
std::shared_ptr<const RunExecutionConfig> RunExecutionConfigFromContext(const base::Context& ctx);

// The session's run configuration as a run sees it (first as taken from the session, then as
// completed for the run).
base::Context WithSessionRunConfig(const base::Context& ctx, std::shared_ptr<const sessions::SessionRunConfig> cfg);
std::shared_ptr<const sessions::SessionRunConfig> SessionRunConfigFromContext(const base::Context& ctx);

// ---- agent options

// TokenUsageConfig is how an agent reports token usage: Accept hands one usage report over (it
// returns once the report is stored) and InitialContext is the context snapshot the history ended
// with.
using TokenUsageConfig = adk::runtime::desktop::TokenUsageConfig;
// The run's token-usage configuration: the run path puts an empty one into the run's context and
// the history read fills its initial context.
base::Context WithRunTokenUsage(const base::Context& ctx, std::shared_ptr<TokenUsageConfig> cfg);
std::shared_ptr<TokenUsageConfig> RunTokenUsageFromContext(const base::Context& ctx);

// The presentation tools a my-space presentation run gives its agent.
using PresentationToolList = std::vector<std::shared_ptr<rer_over::ollmagent::agents::Tool>>;
base::Context WithPresentationTools(const base::Context& ctx, PresentationToolList tools);

// AgentOptions are the settings an agent factory gets for a run: the kit's one record.
using AgentOptions = adk::runtime::desktop::AgentOptions;
using AgentOption = adk::runtime::desktop::AgentOption;
using adk::runtime::desktop::ApplyAgentOptions;

// AgentFactory creates the agent of one run: (run context, the session's context manager, the
// user's turn, the options).
using AgentFactory = std::function<base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>>(
    const base::Context&, std::shared_ptr<SessionContextManager>, const TurnPtr& turn,
    const std::vector<AgentOption>&)>;
// AgentRegistry maps an agent type to its factory.
using AgentRegistry = std::map<std::string, AgentFactory>;

// RegisterAgentFactory makes factory the agent of agentType in every runner the server assembles
// from now on (called at start-up, before the server is built); RegisteredAgentFactories is the
// registry as it stands.
void RegisterAgentFactory(const std::string& agentType, AgentFactory factory);
AgentRegistry RegisteredAgentFactories();

// ---- the relay's stop

// WithRelayStop attaches the context that ends when the run's relay stops reading its event queue
// (or the run manager closes). The run task's last events give up waiting for room once it ends.
base::Context WithRelayStop(const base::Context& ctx, base::Context relayStop);
// RelayStopFromContext: that context, or a context that never ends.
base::Context RelayStopFromContext(const base::Context& ctx);

// ---- starting a run's agent

// AgentRun is one prepared run as the run path hands it over.
struct AgentRun {
  AgentFactory Factory;
  std::shared_ptr<SessionContextManager> Runtime;  // the session's context manager
  TurnPtr Input;                                   // the user's turn (never null)
  std::function<void()> Release;                   // gives the session runtime back, once
  std::string SessionID;
  std::string RunID;
  std::string ClientType;
  std::string Agent;
  std::string UserID;  // the session's creator, named on the run's tracing span
  base::Chan<runapi::RunEvent> Events{128};
  // Recorder stores the user input; null when the runner has no session registry (nothing stored).
  std::shared_ptr<RunRecorder> Recorder;
  // SkillDirectives are the component types skills may open in this run; null opens none.
  std::shared_ptr<const adk::extagent::skilldirective::Registry> SkillDirectives;
};

// StartAgentRun creates the run's agent and starts the run task on tasks, in a slot of slots (null:
// at once); returns the event queue. On failure nothing is put on the queue and the caller
// releases the runtime.
base::Result<base::Chan<runapi::RunEvent>> StartAgentRun(const base::Context& ctx, AgentRun run,
                                                             base::TaskGroup& tasks, RunSlots* slots = nullptr);

// ---- the run's parts, exposed for their tests

// runTraceReply collects the answer text reported to the run's tracing span.
struct runTraceReply {
  bool recording = false;
  std::string buf;
  std::string full;
  bool streamed = false;
  void record(const sessions::RunUIEvent& ev);
  std::string text() const;
};
// componentText: a member value as text (a JSON string decoded, other JSON trimmed).
std::string componentText(std::string_view rawJSONValue);
// rawJSONText: the decoded string of a JSON string, otherwise the text trimmed of white space.
std::string rawJSONText(std::string_view text);

// runAgentChannel is the agent's way out of a run.
class runAgentChannel final : public rer_over::ollmagent::agents::DynamicInputChannel,
                              public rer_over::ollmagent::agents::DynamicInputChannelSealer {
 public:
  runAgentChannel(base::Context ctx, base::Chan<runapi::RunEvent> out,
                  std::shared_ptr<RunParentTracker> parentIDs, std::shared_ptr<runTraceReply> reply,
                  std::shared_ptr<RunInputQueue> inputQueue, runapi::SteerConsumedHandler onSteerConsumed,
                  runapi::SteerFailedHandler onSteerFailed, std::string runID);

  base::Context Context() const override { return ctx_; }
  void Send(rer_over::ollmagent::agents::Message msg) override;
  std::vector<std::string> DrainPendingInputs() override;
  std::vector<std::string> DrainPendingInputsOrSeal() override;
  void SealDynamicInputs() override;
  rer_over::ollmagent::agents::DynamicInputChannelSealer* Sealer() override { return this; }

  // publishDynamicInputs hands queued inputs to the agent, recording each consumption first.
  std::vector<std::string> publishDynamicInputs(const std::vector<runapi::queuedRunInput>& inputs);
  base::Error publishSteerConsumption(const runapi::queuedRunInput& input);

 private:
  void put(runapi::RunEvent ev);

  base::Context ctx_;
  base::Chan<runapi::RunEvent> out_;
  std::shared_ptr<RunParentTracker> parentIDs_;
  std::shared_ptr<runTraceReply> reply_;
  std::shared_ptr<RunInputQueue> inputQueue_;
  runapi::SteerConsumedHandler onSteerConsumed_;
  runapi::SteerFailedHandler onSteerFailed_;
  std::string runID_;
};

// callStack is the calling task's stack as text, for error records.
std::string callStack();

}  // namespace quillo::core::runs
