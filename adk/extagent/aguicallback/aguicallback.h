// The agent-UI callback: the agent loop's streaming callback that turns model output and tool
// activity into agent-UI components on the run's channel ("c_reasoning", "c_text", "c_tool_call"),
// each the child of the one before, each end carrying the usage so far. Extensions add their own
// components while tool arguments stream in and when the agent finishes; components that imitate
// the platform's are refused.
//
//   auto cb = aguicallback::NewWithUsage(&manager, &agentCtx, usage);
//   loop->WithCallback(cb);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "adk/extagent/extensionmanager/hooks.h"
#include "rer-over/ollmagent/agents/callback.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::aguicallback {

// UsageSnapshotProvider gives the usage so far (absent when there is none).
class UsageSnapshotProvider {
 public:
  virtual ~UsageSnapshotProvider() = default;
  virtual std::optional<rer_over::ollmagent::agui::v3::UsageSummary> Snapshot() const = 0;
};

// ValidateExtensionEvent: ("", true) for a component event whose type begins "c_" and is not a
// platform type; otherwise the reason it is refused.
std::pair<std::string, bool> ValidateExtensionEvent(const extensionmanager::EventPtr& ev);

// NewWithUsage builds the callback. A null manager or agent context stands for an empty one;
// the manager (when given) must outlive the callback. The callback also offers ResponseIDCallback,
// RetryCallback and ToolCallBatchCallback.
std::shared_ptr<rer_over::ollmagent::agents::Callback> NewWithUsage(
    extensionmanager::ExtensionManager* em, const extensionmanager::AgentContext* agCtx,
    std::shared_ptr<const UsageSnapshotProvider> usage);

}  // namespace adk::extagent::aguicallback
