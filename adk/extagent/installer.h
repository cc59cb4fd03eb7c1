// Installation turns the extension factories of an agent under construction into one Resources
// record: it calls the factories, has the extension manager resolve dependencies and build the
// lazy extensions, makes sure the exclusive contributions come from one extension at most, and
// assembles everything else (sandbox, session, services, model, context policy, compaction
// settings, prompt text, hook handlers) before it installs the skill environment and lets the tool
// factories make the tools. Most problems are recorded instead of stopping, so that construction
// reports them all at once and can still release what the extensions hold.
//
//   Resources res;
//   base::Error stopped = Installer{}.InstallWithContext(ctx, manager, factories, &state, ids, params, res);
//   if (stopped || !res.Errors.empty()) ...          // construction fails, joining res.Errors
//   if (auto err = res.ApplyToolPolicy(&policy)) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/extensionmanager/hooks.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent {

// SkillPackRuntime is what installation needs of the skill-pack runtime: the environment its skill
// scripts run with (variable name to value, defaults applied).
class SkillPackRuntime {
 public:
  virtual ~SkillPackRuntime() = default;
  virtual std::map<std::string, std::string> EnvironmentValues() const = 0;
};

// SkillPackRuntimeService is the service name of the installed skill-pack runtime;
// SkillPackRuntimeKey looks it up as its interface.
inline constexpr std::string_view SkillPackRuntimeService = "skillpack-runtime";
inline constexpr extensionmanager::ServiceKey<SkillPackRuntime> SkillPackRuntimeKey{SkillPackRuntimeService};

// ToolPolicy restricts an agent's tools: an allow-list (absent keeps every tool, present and empty
// keeps none), names that must be present, and whether installation problems refuse the agent.
struct ToolPolicy {
  std::optional<std::vector<std::string>> AllowedTools;
  std::vector<std::string> RequiredTools;
  bool FailOnInstallErrors = false;
};

// Resources is what installation produces for one agent under construction.
struct Resources {
  // The exclusive contributions (each from one extension at most).
  std::optional<extensionmanager::UserContext> User;
  std::optional<extensionmanager::ExecutionContext> Execution;
  std::optional<extensionmanager::PlanContext> Plan;
  extensionmanager::SummaryTransform CompactSummary;
  // ContextPolicyCount counts the context policies contributed; ContextPolicy is the first.
  int64_t ContextPolicyCount = 0;
  std::optional<extensionmanager::ContextPolicyContribution> ContextPolicy;
  // Errors are the problems recorded during installation, in the order found.
  std::vector<base::Error> Errors;
  // The last sandbox and session contributed, and every service (the later of a name wins).
  extensionmanager::SandboxPtr Sandbox;
  extensionmanager::SessionPtr Session;
  extensionmanager::ServiceMap Services;
  // Tools are what the tool factories made, in order (a factory that made nothing leaves a null).
  std::vector<rer_over::ollmagent::agents::ToolPtr> Tools;
  // SystemPrompt is the non-empty prompt contributions, trimmed, joined by a blank line.
  std::string SystemPrompt;
  // Model is the last usable model contribution.
  extensionmanager::ModelContribution Model;
  std::optional<extensionmanager::CompactionConfig> CompactionConfig;
  rer_over::ollmagent::llm::RedactorPtr Redactor;

  // Signatures are the signatures of Tools, in order, as ApplyToolPolicy rendered them to read the
  // names (empty before): the agent declares its tools with them instead of rendering each again.
  std::vector<rer_over::ollmagent::llm::Function> Signatures;

  // ApplyToolPolicy keeps the installed tools the policy allows, in installed order, after checking
  // their names, and their signatures in Signatures; on an error Tools and Signatures stay as they
  // were. A null policy is the empty policy.
  base::Error ApplyToolPolicy(const ToolPolicy* policy);
};

// Installer installs extensions; it has no state of its own.
class Installer {
 public:
  // InstallWithContext fills res (which starts empty) from the factories, registering hook handlers
  // with manager. It returns the resolve or merge failure that stopped installation (also recorded
  // in res.Errors), else no error; everything else found is only recorded in res.Errors.
  base::Error InstallWithContext(const base::Context& ctx, extensionmanager::ExtensionManager& manager,
                                 const std::vector<extensionmanager::Factory>& factories,
                                 common::SharedState* state, extensionmanager::IdentifierPtr identifier,
                                 const extensionmanager::AgentBuildParams& params, Resources& res) const;
};

}  // namespace adk::extagent
