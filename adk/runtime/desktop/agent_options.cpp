#include "adk/runtime/desktop/agent_options.h"

#include <algorithm>
#include <cstdint>

#include "adk/runtime/desktop/glue.h"
#include "base/strings.h"

namespace adk::runtime::desktop {

namespace {

int interceptLimit(int64_t max) { return static_cast<int>(std::clamp<int64_t>(max, 0, INT32_MAX)); }

}  // namespace

agents::FaultInjectorPtr AgentOptions::FaultInjector() const {
  if (FaultErrorCode.empty() || !FaultInjectionGateEnabled()) return nullptr;
  return agents::NewFaultInjector(std::string(base::TrimSpace(FaultErrorCode)), interceptLimit(FaultMaxIntercepts));
}

void AgentOptions::WrapAgent(agents::FunctionCallAgent& agent) const {
  if (CallbackWrapper) agent.WithCallback(CallbackWrapper(agent.CurrentCallback()));
  if (Observer) agent.WithObserver(Observer);
  if (!FaultErrorCode.empty() && FaultInjectionGateEnabled())
    agent.WithFaultInjection(FaultErrorCode, interceptLimit(FaultMaxIntercepts));
}

AgentOptions ApplyAgentOptions(const std::vector<AgentOption>& opts) {
  AgentOptions out;
  for (const auto& o : opts)
    if (o) o(out);
  return out;
}

AgentOption WithAssembly(std::string doc) {
  return [doc = std::move(doc)](AgentOptions& o) { o.Assembly = doc; };
}
AgentOption WithPresentationTools(ToolList tools) {
  return [tools = std::move(tools)](AgentOptions& o) { o.PresentationTools = tools; };
}
AgentOption WithImageEditTaskResolver(std::shared_ptr<desktop::ImageEditTaskResolver> r) {
  return [r = std::move(r)](AgentOptions& o) { o.ImageEditTaskResolver = r; };
}
AgentOption WithTokenUsage(TokenUsageConfig cfg) {
  return [cfg = std::move(cfg)](AgentOptions& o) { o.TokenUsage = cfg; };
}
AgentOption WithManualCompact(bool on) {
  return [on](AgentOptions& o) { o.ManualCompact = on; };
}
AgentOption WithFaultInjection(std::string code, int64_t maxIntercepts) {
  return [code = std::string(base::TrimSpace(code)), maxIntercepts](AgentOptions& o) {
    o.FaultErrorCode = code;
    o.FaultMaxIntercepts = maxIntercepts;
  };
}

}  // namespace adk::runtime::desktop
