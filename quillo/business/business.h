// The business plug-in: the agent registry of the server's business type and the resolver that
// names a session's agent type. "quilloperch" builds the main agent's run parameters from the run's
// execution configuration and calls the main agent's constructor with the built-in assembly
// document, which fixes the agent's tool extensions.
//
//   auto built = business::Factory{}.Build(tobBaseURL, businessType);
//   so.Agents = built->Registry;
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "base/error.h"
#include "quillo/business/params.h"
#include "quillo/core/runs/run_task.h"

namespace quillo::business {

using adk::quillo_harness::agents::quilloperch::PerchAgentConstructor;

// AssemblyDocument is the built-in extension assembly of the main agent: its tool extensions.
std::string_view AssemblyDocument();

// LocalizedPerchAgentFactoryWithAssembly is the "quilloperch" factory over a constructor: per run
// it builds the run parameters from the run's execution configuration, adds the input's in-app
// browser context and edited-canvas notice, and passes the assembly as the last option.
core::runs::AgentFactory LocalizedPerchAgentFactoryWithAssembly(PerchAgentConstructor construct,
                                                                std::string assembly);

struct Built {
  core::runs::AgentRegistry Registry;
  std::function<std::string(const std::string& sessionType)> Resolver;
};

class Factory {
 public:
  // Deps are the parts the main agent is built from (the server's model origin and stream callback).
  adk::quillo_harness::agents::quilloperch::PerchAgentDeps Deps;
  // Construct builds the main agent; empty: the main agent's own constructor over Deps. The
  // enterprise runtime calls it over its context manager.
  PerchAgentConstructor Construct;

  // Build: the registry {"lite", "quilloperch"} and the resolver for a business type ("" is
  // "2c"); an unsupported type fails with the normalisation error.
  base::Result<Built> Build(std::string_view tobBaseURL, std::string_view businessType) const;
};

}  // namespace quillo::business
