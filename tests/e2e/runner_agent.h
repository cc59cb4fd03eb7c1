// The runner agent of quillo_scripted_agent: with QUILLO_TEST_RUNNER_AGENT set, the program keeps
// the real run manager and session agent runner, and this agent is the "quilloperch" factory.
// Test program only.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace quillo::core::processor {
class MessageProcessor;
struct ProcessorOptions;
}

namespace tests::e2e {

// RunnerAgentRequested: QUILLO_TEST_RUNNER_AGENT is set.
bool RunnerAgentRequested();
// RegisterRunnerAgent registers the agent; called before the server is built.
void RegisterRunnerAgent();
// InstallRunnerTestCatalog gives the processor a local connector catalogue that knows "calendar".
base::Error InstallRunnerTestCatalog(quillo::core::processor::ProcessorOptions& opts,
                                     std::function<std::shared_ptr<quillo::core::processor::MessageProcessor>()>);

}  // namespace tests::e2e
