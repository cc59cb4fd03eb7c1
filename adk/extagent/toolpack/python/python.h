// The `python_cell_exec` tool: runs one cell of Python in the session's persistent worker, where
// modules and variables live on between calls. A session in the sandbox without approval uses the
// managed worker, every other one the full-access worker. The tool closes the "c_execute_code"
// component the argument stream opened (or opens its own), forwards the components the cell
// produced, and returns the output as text, cut at 200,000 characters, with one reminder block.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/common/shared_state.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::python {

namespace agents = rer_over::ollmagent::agents;

inline constexpr int64_t MaxOutputChars = 200000;

// SandboxPythonRunner runs a cell in the managed (sandboxed) worker.
class SandboxPythonRunner {
 public:
  virtual ~SandboxPythonRunner() = default;
  virtual base::Result<common::JupyterResult> ExecPythonSandbox(const base::Context& ctx, const std::string& code,
                                                                const std::string& brief) = 0;
};

// PythonContextManager is what the tool needs of its host.
class PythonContextManager {
 public:
  virtual ~PythonContextManager() = default;
  virtual std::string ID() = 0;
  virtual base::Result<common::JupyterResult> ExecPython(const base::Context& ctx, const std::string& code,
                                                         const std::string& brief) = 0;
  // SandboxPython is the managed worker, or null when the host offers none.
  virtual SandboxPythonRunner* SandboxPython() { return nullptr; }
};

// ContextOf shows the execution-context adapter as the tool's view (null for null).
std::shared_ptr<PythonContextManager> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

class ExecuteJupyterTool final : public agents::Tool {
 public:
  std::shared_ptr<PythonContextManager> CtxMgr;
  common::SharedState* State = nullptr;  // required
  std::string ClientType;
  bool SandboxAvailable = false;
  // SandboxUnavailable: the sandbox is on but cannot be set up (the reason says why); a cell that
  // would run in it is refused instead of running with full access.
  bool SandboxUnavailable = false;
  std::string SandboxUnavailableReason;
  bool ReportToolErrors = false;  // failures as tool failures, cancellations as errors
  bool EventContext = false;      // component ids and parents from the run context

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

// MergeToolSystemReminder appends reminder to content so that the content ends with exactly one
// reminder block holding every reminder it had and the new one (not repeated).
std::string MergeToolSystemReminder(std::string_view content, std::string_view reminder);

}  // namespace adk::extagent::toolpack::python
