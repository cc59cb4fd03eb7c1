// The extension agent of quillo_scripted_agent: an agent assembled by NewReactAgentWithExtensions
// from a scripted model extension and one tool extension, whose run channel hands each agent-UI
// event to the run's event stream. Test program only.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tests::e2e {

// EmitFunc hands one agent-UI event (its type and JSON body) to the run.
using EmitFunc = std::function<void(std::string type, std::string body)>;

// RunScriptedExtensionAgent runs one request: the model reasons, answers, asks for two calls of the
// tool at once, then answers "done".
base::Error RunScriptedExtensionAgent(const base::Context& ctx, const EmitFunc& emit);

}  // namespace tests::e2e
