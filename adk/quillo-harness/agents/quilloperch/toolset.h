// The main agent's tool list for one run: which tools, in which order and with which fixed
// settings, chosen by client type, input channel, mode, memory mode and the run's flags. Tools are
// made by constructors by name; a tool whose constructor is missing or gives none is skipped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/images/image_edit.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/quillo-harness/agents/quilloperch/params.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::sandbox::protectedfiles {
class Policy;
}

namespace adk::quillo_harness::agents::quilloperch {

// toolBuildInput is the assembly's view of the run as the tool list needs it.
struct toolBuildInput {
  std::shared_ptr<extagent::common::ExecutionContextManager> CtxMgr;
  const PerchAgentParams* Params = nullptr;
  extagent::common::SharedState* State = nullptr;
  std::string ModelName;
  bool Multimodal = false;
  // Sandbox is what the host's sandbox does with the default mode's commands and cells.
  extagent::common::SandboxReport Sandbox;
  bool GroupChat = false;
  bool IM = false;
  bool CloudDelivery = false;
  bool Mobile = false;
  bool DeliverAsCloudDoc = false;
  std::string ModelTier;
  std::string Mode;  // "plan" or "agent"
  std::shared_ptr<extagent::common::ImageEditTaskResolver> ImageEditTaskResolver;  // may be null
  // BashChecker is the run's command policy (null: the shell tool builds its own).
  std::shared_ptr<const extagent::toolpack::bash::ASTChecker> BashChecker;
  // Python reads the inline Python programs of a policy the shell tool builds (null: the
  // policy's own reader).
  extagent::toolpack::bash::PythonReaderPtr Python;
  // Protected is the policy of the files the host keeps from tools (null: none kept).
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
};

// ToolSpec is one tool as the list asks for it: its name and the settings fixed for it here.
struct ToolSpec {
  std::string Name;
  const toolBuildInput* In = nullptr;
  std::string WorkDir;
  int64_t MaxCount = 0;     // web: searches, image_search: searches, view_image: images
  bool Restricted = false;  // the phase-2 profile: its file tool's access policy, its scripts on the host
};

using ToolConstructor = std::function<rer_over::ollmagent::agents::ToolPtr(const ToolSpec&)>;
using ToolConstructors = std::map<std::string, ToolConstructor>;

// DefaultToolConstructors are the tools this kit builds so far (made once for the process).
const ToolConstructors& DefaultToolConstructors();

// ToolNames are the names tools were made under, by tool: what binds a tool reads its name here
// instead of rendering the tool's whole signature for it.
using ToolNames = std::map<const rer_over::ollmagent::agents::Tool*, std::string>;

// buildAgentTools gives the run's tools in order; with names, it also notes the name each was made
// under.
std::vector<rer_over::ollmagent::agents::ToolPtr> buildAgentTools(const toolBuildInput& in,
                                                                  const ToolConstructors& make,
                                                                  ToolNames* names = nullptr);

}  // namespace adk::quillo_harness::agents::quilloperch
