// The options an agent is built with for one run: one record that the run engine fills through
// option functions and the agent builders read. A later option overwrites an earlier one's field.
//
//   auto o = desktop::ApplyAgentOptions({desktop::WithAssembly(doc), desktop::WithManualCompact(true)});
//   agent = o.WrapAgent(agent);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/tokenusage/tokenusage.h"
#include "base/error.h"
#include "rer-over/observability/observer.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::runtime::desktop {

namespace agents = rer_over::ollmagent::agents;

class ImageEditTaskResolver;  // host.h

// TokenUsageConfig is how an agent reports token usage (the kit's token-usage configuration).
using TokenUsageConfig = adk::sandbox::tokenusage::Config;

using ToolList = std::vector<agents::ToolPtr>;
using CallbackWrapperFunc = std::function<std::shared_ptr<agents::Callback>(std::shared_ptr<agents::Callback>)>;

struct AgentOptions {
  // PresentationTools are the host's submission tools of a presentation task.
  std::optional<ToolList> PresentationTools;
  // Assembly is the extension assembly document (YAML); empty loads every registered extension.
  std::string Assembly;
  std::shared_ptr<desktop::ImageEditTaskResolver> ImageEditTaskResolver;
  // CallbackWrapper, when set, wraps the agent's stream callback.
  CallbackWrapperFunc CallbackWrapper;
  // Observer, when set, is installed on the agent.
  rer_over::observability::ObserverPtr Observer;
  // The model error code to inject (empty: none) and how many model calls may fail.
  std::string FaultErrorCode;
  int64_t FaultMaxIntercepts = 0;
  std::optional<TokenUsageConfig> TokenUsage;
  bool ManualCompact = false;
  // SteerSealedOnNaturalFinish: input that arrives after the agent's natural finish is refused.
  bool SteerSealedOnNaturalFinish = false;

  // FaultInjector is the injector of the fault fields, or null when no code is given or the
  // fault-injection gate is closed; it is active only for a code and a maximum above 0.
  agents::FaultInjectorPtr FaultInjector() const;
  // WrapAgent applies CallbackWrapper and Observer to a function-calling agent, and the fault
  // injection when a code is given and the gate is open.
  void WrapAgent(agents::FunctionCallAgent& agent) const;
};

using AgentOption = std::function<void(AgentOptions&)>;

// ApplyAgentOptions applies every option, in order, to one fresh record.
AgentOptions ApplyAgentOptions(const std::vector<AgentOption>& opts);

AgentOption WithAssembly(std::string doc);
AgentOption WithPresentationTools(ToolList tools);
AgentOption WithImageEditTaskResolver(std::shared_ptr<desktop::ImageEditTaskResolver> r);
AgentOption WithTokenUsage(TokenUsageConfig cfg);
AgentOption WithManualCompact(bool on);
// WithFaultInjection stores the code trimmed of white space and the maximum.
AgentOption WithFaultInjection(std::string code, int64_t maxIntercepts);

}  // namespace adk::runtime::desktop
