// The instructions of the two background tasks the main agent runs from memory: the personal
// presentation task (what to read, how to write, one generation note per module, how to submit)
// and the first memory import (which sources to read and how); and the agent that stands in for an
// import with nothing to import.
//
//   auto text = myquillo::BuildTaskInstructions({"snapshot", "attention"});
//   std::string prompt = myquillo::RenderMemoryImportInstructions(true, false);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {

// BuildTaskInstructions joins with a newline the introduction, the memory rules, the writing rules,
// the generation note of each module in order and the closing rules. A name that is not a module
// fails with ErrInvalidInput.
base::Result<std::string> BuildTaskInstructions(const std::vector<std::string>& modules);

// RenderMemoryImportInstructions is the first import's instruction block for the selected sources;
// without either the block is empty inside.
std::string RenderMemoryImportInstructions(bool cloud, bool desktop);

// NewSkippedMemoryImportAgent is the agent of an import with no source: its run does nothing and
// ends with the run context's error, if any.
std::shared_ptr<rer_over::ollmagent::agents::Agent> NewSkippedMemoryImportAgent();

}  // namespace adk::quillo_harness::agents::quilloperch::myquillo
