// The `bash` tool: the model runs a shell script on the user's machine. Each call is checked
// against the command policy (unless the session runs in full access), then refused, stopped for
// the user's approval (a "c_bash_auth" card that ends the turn), or run through the host, inside
// the sandbox or directly. The call is shown as one "c_bash" component; the model reads text
// rendered from the command templates. ExecuteAndRender runs a script the user has approved. A
// script that would run outside the sandbox in a git repository that confined commands changed
// names what git would run there on its card (repositories.h), and asks for it even where it
// would run unasked.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/sandbox_state.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/shell.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/shell/repositories.h"
#include "adk/extagent/images/image_edit.h"
#include "adk/extagent/payloads/desktop_payloads.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::shell {

constexpr std::string_view JSONRecordPackage(const void*) { return "shell"; }

namespace agents = rer_over::ollmagent::agents;

// Context is what the tool needs of its host besides running scripts: component ids.
using Context = cards::Identifier;

// ContextOf shows the execution-context adapter as the tool's Context (null for null).
std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

inline constexpr std::string_view SandboxPermissionsUseDefault = "use_default";
inline constexpr std::string_view SandboxPermissionsRequireEscalated = "require_escalated";

// BashToolArguments are the model's arguments and the start payload of every "c_bash" component.
struct BashToolArguments {
  std::string Command;
  std::string Brief;
  bool RunInBackground = false;
  std::string SandboxPermissions;
  std::string Justification;

  static constexpr std::string_view kRecordName = "BashToolArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("command", s.Command);
    v("brief", s.Brief);
    v("run_in_background", s.RunInBackground, OmitEmpty);
    v("sandbox_permissions", s.SandboxPermissions, OmitEmpty);
    v("justification", s.Justification, OmitEmpty);
  }
};

// BashAuthStartPayload starts the approval card "c_bash_auth" ("command" or "delete").
using BashAuthStartPayload = common::BashAuthStartPayload;

using common::AuthPendingText;

// ParsedBashArguments: the arguments, or the model-facing text of why they are refused.
struct ParsedBashArguments {
  BashToolArguments Args;
  std::string Failure;
};
ParsedBashArguments ParseBashArguments(const agents::ToolArguments& args);

// RenderFacts are what the text about a finished command depends on besides its result.
struct RenderFacts {
  bool CwdReset = false;
  std::string Workspace;
  std::string OsType;
  bool Delete = false;
  bool MkdirParents = false;
  bool SedInplace = false;
  std::string InterpMessage;
  bool InterpIsError = false;
  bool SandboxDenied = false;
};
// RenderBashResult: the background text, the error text (an error interpretation, an err, or a
// sandbox denial), else the success text.
std::string RenderBashResult(const common::SandboxBashResult& r, const RenderFacts& f);

class BashTool final : public agents::Tool, public agents::ParallelSafeTool {
 public:
  std::shared_ptr<Context> CtxMgr;
  // Shell runs the scripts: on the host (bash_exec) or inside the sandbox (bash_exec_sandbox); null:
  // no script runs.
  std::shared_ptr<common::ShellExecutor> Shell;
  common::SharedState* State = nullptr;  // required
  bool SandboxAvailable = false;
  // SandboxUnavailable: the sandbox is on but cannot be set up (the reason says why); a command that
  // would run in it is not run on the host either, but waits for the user's approval on a
  // "command" card.
  bool SandboxUnavailable = false;
  std::string SandboxUnavailableReason;
  std::string WorkDir;
  // ConfinedWrites are where the session's confined commands may write: a command that runs outside
  // the sandbox (approved, escalated, in full access or a granted turn, or on a profile without the
  // sandbox) names on its card every repository the session made or changed there, with what git
  // reports of it asked in the sandbox through Shell (repositories.h), and where it would run
  // unasked it waits on that card.
  common::ConfinedWrites ConfinedWrites;
  bash::ASTCheckerPtr Checker;  // null: no policy check
  std::shared_ptr<common::ImageEditTaskResolver> ImageEditTaskResolver;
  const base::Clock* Clock = nullptr;  // null: the real clock

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
  agents::ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context& ctx, const agents::ToolArguments& args) override;

 private:
  agents::ToolOutput run(agents::Channel& ch, const BashToolArguments& args, const bash::CheckResult& check,
                         bool approval);
  agents::ToolOutput emitBashAuth(agents::Channel& ch, BashAuthStartPayload payload);
  // runsOnHostUnasked: a command the policy lets through runs outside the sandbox without a card
  // (full access, a granted turn, or a profile whose scripts always run on the host).
  bool runsOnHostUnasked(bool approval) const;
  // changedRepositories are the repositories the session made or changed in its writable roots and
  // in the folders the command changes into or names with git -C; repositoryWarning is the card's
  // text about them, asked of git in the sandbox (empty for none).
  std::vector<ChangedRepository> changedRepositories(const base::Context& ctx, const BashToolArguments& args,
                                                     const bash::CheckResult& check) const;
  std::string repositoryWarning(const base::Context& ctx, const BashToolArguments& args,
                                const bash::CheckResult& check) const;
  bash::checker::Options options(const BashToolArguments& args) const;
};

// ExecuteAndRender runs an approved script on the host (never in the sandbox) through shell and
// returns the text the model reads; mgr names the component, and check is the caller's fresh
// policy result for the script (only its commands are used).
std::string ExecuteAndRender(agents::Channel& ch, Context& mgr, common::ShellExecutor& shell,
                             common::SharedState* state, std::string_view workDir,
                             const BashToolArguments& args, const bash::CheckResult& check,
                             const base::Clock& clock = base::RealClock());

}  // namespace adk::extagent::toolpack::shell
