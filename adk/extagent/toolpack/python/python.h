// The `python_cell_exec` tool: runs one cell of Python in the session's persistent worker, where
// modules and variables live on between calls. A session in the sandbox without approval uses the
// managed worker, every other one the full-access worker. The tool closes the "c_execute_code"
// component the argument stream opened (or opens its own), forwards the components the cell
// produced, and returns the output as text, cut at 200,000 characters, with one reminder block.
// A cell that would run outside the sandbox while repositories in its working folder hold what
// confined commands changed for git to run waits for the user's approval, whose card names them as
// the bash tool's does (shell/repositories.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adk/extagent/common/sandbox_state.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/client_requests.h"
#include "adk/extagent/hostops/python.h"
#include "adk/extagent/hostops/shell.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::python {

namespace agents = rer_over::ollmagent::agents;

inline constexpr int64_t MaxOutputChars = 200000;

// PythonContextManager is what the tool needs of its host besides running cells: component ids.
using PythonContextManager = cards::Identifier;

// ContextOf shows the execution-context adapter as the tool's view (null for null).
std::shared_ptr<PythonContextManager> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

class ExecuteJupyterTool final : public agents::Tool {
 public:
  std::shared_ptr<PythonContextManager> CtxMgr;
  // Python runs cells in the full-access worker (jupyter_exec); null: no cell runs.
  std::shared_ptr<common::PythonCodeExecutor> Python;
  // SandboxPython runs cells in the managed worker (python_exec_sandbox), or is null when the host
  // offers none: a restricted cell is then refused.
  std::shared_ptr<common::PythonCodeExecutor> SandboxPython;
  common::SharedState* State = nullptr;  // required
  std::string ClientType;
  bool SandboxAvailable = false;
  // SandboxUnavailable: the sandbox is on but cannot be set up (the reason says why); a cell that
  // would run in it is refused instead of running with full access.
  bool SandboxUnavailable = false;
  std::string SandboxUnavailableReason;
  // ConfinedWrites are where the session's confined commands may write, and WorkDir the folder the
  // cells run in: a cell that runs outside the sandbox while a repository of WorkDir (or below it,
  // or of a writable root) holds what they changed for git to run asks the user through
  // ClientRequests first ("bash/auth"), and runs only when granted; without ClientRequests it does
  // not run.
  common::ConfinedWrites ConfinedWrites;
  std::string WorkDir;
  std::shared_ptr<common::ClientRequestExecutor> ClientRequests;
  // Shell asks git, in the sandbox, what the repositories named on that card hold; null: they are
  // named without it.
  std::shared_ptr<common::ShellExecutor> Shell;
  bool ReportToolErrors = false;  // failures as tool failures, cancellations as errors
  bool EventContext = false;      // component ids and parents from the run context

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;

 private:
  // repositoryRefusal asks the user about the repositories a cell run outside the sandbox reaches;
  // the reason it may not run (empty: it may).
  std::string repositoryRefusal(const base::Context& ctx, const std::string& code,
                                const std::string& brief) const;
};

// MergeToolSystemReminder appends reminder to content so that the content ends with exactly one
// reminder block holding every reminder it had and the new one (not repeated).
std::string MergeToolSystemReminder(std::string_view content, std::string_view reminder);

}  // namespace adk::extagent::toolpack::python
