// The extension agents of quillo_scripted_agent: agents assembled by NewReactAgentWithExtensions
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

// RunScriptedCompactingAgent runs the same agent with built-in compaction (a kept tail of 100
// tokens of the model's 1000): the model writes a long text and calls the tool, whose result
// passes the trigger, so the conversation is compacted (the model writes the summary) before the
// model answers "done".
base::Error RunScriptedCompactingAgent(const base::Context& ctx, const EmitFunc& emit);

// RunScriptedRedactingAgent runs the agent with a redactor that masks "secret" (in the model's
// texts, the tool's arguments and its result) over a stored history whose component id is
// 9000000000000000000: the run's ids continue above it.
base::Error RunScriptedRedactingAgent(const base::Context& ctx, const EmitFunc& emit);

// RunScriptedApprovalAgent runs the agent over a stored turn whose command approval the user
// refused with a file attached; the model answers with the conversation it was sent.
base::Error RunScriptedApprovalAgent(const base::Context& ctx, const EmitFunc& emit);

// RunScriptedTracedAgent runs RunScriptedExtensionAgent's agent traced as the export client traces
// it: the process-wide span tracer is, for the run, one with the content processor from the
// environment at stage 3 and no async queue, the model is wrapped in the chat middleware, and the
// "lookup" tool answers with a phone number. Every ended span goes to spansFile as one JSON line
// {"name","trace_id","span_id","parent_span_id","start_unix_nano","end_unix_nano","attributes"}.
base::Error RunScriptedTracedAgent(const base::Context& ctx, const EmitFunc& emit, const std::string& spansFile);

// RunScriptedClientTracedAgent runs RunScriptedExtensionAgent's agent with the agent kit's tracing
// settings: the export client's tracer (over an SDK tracer with the content processor from the
// environment at stage 3, no async queue) and content capture of input and output, masked by the
// personal-data sanitizer. The "lookup" tool answers with a phone number; the ended spans go to
// spansFile as RunScriptedTracedAgent writes them.
base::Error RunScriptedClientTracedAgent(const base::Context& ctx, const EmitFunc& emit,
                                         const std::string& spansFile);

}  // namespace tests::e2e
