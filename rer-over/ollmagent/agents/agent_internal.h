// Helpers the files of the agents package share; not for use outside it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace rer_over::ollmagent::agents::internal {

// modelErrorCode is the Code of the model error err is or wraps; empty when none.
std::string modelErrorCode(const base::Error& err);
// toolModelError is the model error a failed call reports: code and message, cause inner.
base::Error toolModelError(std::string code, std::string message, base::Error inner);
base::Context withToolCallID(const base::Context& ctx, std::string id);
base::Context withResume(const base::Context& ctx, ResumeBox box, std::string nestedCursor);
// thrownValue prints what a task threw, as the panic records show it.
std::string thrownValue(std::exception_ptr ep);
std::string thrownTypeName(std::exception_ptr ep);
// interruptFor is the interrupt a call asked for, with the call's id and tool name where it gave
// none.
base::Error interruptFor(const InterruptError& asked, const llm::ToolCall& call);
// decoratesRequests is false for the no-op cache controller only: the messages it would give back
// are the ones it was given.
bool decoratesRequests(const CacheController& c);

}  // namespace rer_over::ollmagent::agents::internal
