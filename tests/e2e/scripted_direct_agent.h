// The scripted agent's run over the run's resolved model (test program only): a function-calling
// agent with one tool, "echo", over the chat model the model catalogue resolves for the run's
// model reference, as runs of a user endpoint get it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::models {
class ModelCatalog;
}

namespace tests::e2e {

// DirectEmit writes one run event: its type and its JSON body.
using DirectEmit = std::function<void(std::string type, std::string body)>;

// RunDirectAgent resolves model, runs the agent on text and writes what the model answered as
// components: its reasoning ("c_reasoning"), its tool calls ("c_tool_call", name and arguments)
// and its text ("c_text"), each under the id "d<n>".
base::Error RunDirectAgent(const std::shared_ptr<quillo::core::models::ModelCatalog>& catalog, const base::Context& ctx,
                           const quillo::protocol::ModelRef& model, const std::string& text,
                           const DirectEmit& emit);

}  // namespace tests::e2e
