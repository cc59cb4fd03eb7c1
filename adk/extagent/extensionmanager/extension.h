// Extensions: named records of what they contribute to one agent (a chat model with parameters,
// tool factories, prompt text, services, hook handlers, a context policy, compaction settings, a
// summary transform, a redactor, and the user, execution and plan contexts). An extension can
// instead be a build descriptor — a name, the names it depends on and a Build function — whose
// contributions are made when the agent is assembled, from the run's input and the extensions it
// depends on. Resolve orders extensions by their dependencies and runs the builds:
//
//   Extension memory{.DependsOn = {"skills"}, .Name = "memory",
//                    .Build = [](const base::Context&, BuildContext& bc) -> base::Result<Extension> {
//                      auto skills = bc.Extension("skills");
//                      if (!skills) return std::unexpected(skills.error());
//                      return Extension{.PromptContributors = {...}};
//                    }};
//   auto resolved = Resolve(ctx, {memory, skills}, &state, ids, params);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/extensionmanager/compaction.h"
#include "adk/extagent/extensionmanager/hooks.h"
#include "adk/extagent/extensionmanager/services.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/qvoclients/credentials/credentials.h"

// The host's executor of the files family (adk/extagent/hostops/files.h), held by
// pointer here.
namespace adk::extagent::common {
class FileExecutor;
}  // namespace adk::extagent::common

namespace adk::extagent::extensionmanager {

// UserContext: how produced files are delivered, and the user's backend credential.
struct UserContext {
  bool DeliverFilesAsCloudDoc = false;
  rer_over::qvoclients::credentials::CredentialPtr Credential;
};

// ExecutionContext: the shell-command checker, the OS name and the working directory.
struct ExecutionContext {
  std::shared_ptr<const ASTChecker> Checker;
  std::string OS;
  std::string WorkDir;
};

// PlanContext: the plan workspace and the reader of its plan files.
struct PlanContext {
  std::string Workspace;
  std::shared_ptr<common::FileExecutor> Reader;
};

// ModelContribution: a chat model and, optionally, its call parameters.
struct ModelContribution {
  rer_over::ollmagent::llm::ChatModelPtr ChatModel;
  std::optional<rer_over::ollmagent::llm::Parameters> Params;
};

// ContextPolicyContribution: how the agent keeps its context within bounds. Every member may be
// absent.
struct ContextPolicyContribution {
  std::function<void(rer_over::ollmagent::llm::ChatModelPtr, common::PromptGuardState*)> BindModel;
  std::function<rer_over::ollmagent::llm::ChatModelPtr(rer_over::ollmagent::llm::ChatModelPtr)> WrapChatModel;
  rer_over::ollmagent::agents::OffloaderPtr Offloader;
  rer_over::ollmagent::agents::RetrierPtr Retrier;
  std::function<void(rer_over::ollmagent::agents::Channel&)> OnStepLimitReached;
};

struct AgentContext;
class BuildContext;
struct Extension;

// ToolFactory makes one tool for the agent; it sees the agent's final sandbox, session and services.
using ToolFactory = std::function<rer_over::ollmagent::agents::ToolPtr(const AgentContext&)>;
// PromptContributor gives text for the system prompt.
using PromptContributor = std::function<std::string()>;
// SummaryTransform rewrites the summary message context compaction writes.
using SummaryTransform = std::function<base::Result<rer_over::ollmagent::llm::Message>(
    const base::Context&, const rer_over::ollmagent::llm::Message&)>;
// BuildFunc makes a build descriptor's contributions; the BuildContext is its own to change.
using BuildFunc = std::function<base::Result<Extension>(const base::Context&, BuildContext&)>;

// Extension is one extension's contributions (or, with Build, a build descriptor). Copies share
// no list, map or record with their source; interfaces and functions are shared.
struct Extension {
  std::vector<std::string> DependsOn;
  BuildFunc Build;
  std::optional<UserContext> User;
  std::optional<ExecutionContext> Execution;
  std::optional<PlanContext> Plan;
  SummaryTransform CompactSummary;
  std::optional<ContextPolicyContribution> ContextPolicy;
  std::string Name;
  SandboxPtr Sandbox;
  SessionPtr Session;
  ServiceMap Services;
  std::vector<ToolFactory> ToolFactories;
  std::vector<PromptContributor> PromptContributors;
  std::vector<Handler> Handlers;
  ModelContribution Model;
  std::optional<extensionmanager::CompactionConfig> CompactionConfig;
  rer_over::ollmagent::llm::RedactorPtr Redactor;
};

// Factory is the unit a host hands to agent assembly: it makes a list of extensions.
using Factory = std::function<base::Result<std::vector<Extension>>()>;
// Only is a factory's answer of the one extension e, moved in: a braced list copies its elements,
// and an extension holds many members.
std::vector<Extension> Only(Extension e);

// AgentBuildParams are the run's parameters as build functions see them.
struct AgentBuildParams {
  std::shared_ptr<common::UserInput> Input;
  int64_t MaxTurnCount = 0;
  std::string InputContext;
  std::string AGUIParentID;
  common::EventList HistoryEvents;
};

// ResolveResult: the extensions in the host's order, built; on failure also the list as it stood
// (descriptors built so far replaced by their outputs, the others as given) with the error.
struct ResolveResult {
  std::vector<extensionmanager::Extension> Extensions;
  base::Error Err;
};

// BuildContext is handed to one build function: a private copy of the run's input, the run's
// parameters, the agent's shared state and id generator, and the built extensions it declared
// in DependsOn (and only those).
class BuildContext {
 public:
  std::shared_ptr<common::UserInput> Input;
  AgentBuildParams Params;
  common::SharedState* State = nullptr;
  IdentifierPtr Identifier;

  // Extension is a copy of a declared dependency; an undeclared name fails with
  // `undeclared dependency "<name>"`.
  base::Result<extensionmanager::Extension> Extension(std::string_view name) const;

 private:
  friend ResolveResult Resolve(const base::Context&, std::vector<extensionmanager::Extension>,
                               common::SharedState*, IdentifierPtr, const AgentBuildParams&);
  std::map<std::string, extensionmanager::Extension, std::less<>> deps_;
};

// Resolve orders the extensions by their dependencies (every extension after those it depends
// on), sets the mode and group-chat fields of the shared state from the input, and runs the build
// functions one after another in that order. The list is taken by value (a host that keeps its own
// passes a copy, one that is done with it moves it in); the input is never changed. state may be
// null only when the parameters carry no input.
ResolveResult Resolve(const base::Context& ctx, std::vector<extensionmanager::Extension> extensions,
                      common::SharedState* state, IdentifierPtr identifier, const AgentBuildParams& params);

namespace internal {
// snapshotInput is a private copy of the input through its JSON form; null for null.
base::Result<std::shared_ptr<common::UserInput>> snapshotInput(const std::shared_ptr<common::UserInput>& in);
// staticContributions reports whether an extension contributes anything besides its name, its
// dependencies and its build function.
bool staticContributions(const extensionmanager::Extension& e);
}  // namespace internal

}  // namespace adk::extagent::extensionmanager
