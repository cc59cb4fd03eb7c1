// The extension interceptor: the member of the agent loop's interceptor chain that speaks for the
// extensions. Each of the loop's callbacks becomes the matching hook event, dispatched through the
// agent's extension manager, and the outcome is mapped back into what the loop expects. Through it
// extensions observe the agent, rewrite what goes to and comes from the model, veto or end tool
// calls and decide retries.
#pragma once

#include "adk/extagent/extensionmanager/hooks.h"
#include "rer-over/ollmagent/agents/interceptor.h"

namespace adk::extagent {

// NewExtensionInterceptor makes the bridge of one agent. em and agent (handed to every handler)
// belong to the agent and must outlive the interceptor.
rer_over::ollmagent::agents::InterceptorPtr NewExtensionInterceptor(
    const extensionmanager::ExtensionManager* em, const extensionmanager::AgentContext* agent);

}  // namespace adk::extagent
