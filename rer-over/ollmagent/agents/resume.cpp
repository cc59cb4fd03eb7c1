// Resuming a run a tool interrupted: answer the pending call, run the calls of its turn that are
// still unanswered, and hand back the list the next run starts from.
#include <set>

#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agent_internal.h"

namespace rer_over::ollmagent::agents {

namespace {

base::Error completeInterrupt(const base::Error& err, const llm::ToolCall& call) {
  const auto* ie = base::As<InterruptError>(err);
  if (!ie) return err;
  InterruptError filled = *ie;
  if (filled.ToolCallID.empty()) filled.ToolCallID = call.ID;
  if (filled.ToolName.empty()) filled.ToolName = call.Function.Name;
  return NewInterruptError(std::move(filled));
}

llm::Message toolMessage(const llm::ToolCall& call, llm::ContentPtr content) {
  llm::Message m;
  m.Role = llm::Role::Tool;
  m.Name = call.Function.Name;
  m.ToolCallID = call.ID;
  m.Content = std::move(content);
  return m;
}

}  // namespace

FunctionCallAgent::ResumeOutcome FunctionCallAgent::ResumeTools(const base::Context& ctx, Channel& ch,
                                                                const ResumeToolsInput& input) {
  std::vector<llm::Message> list = input.Messages;
  const base::Context resumeCtx =
      internal::withResume(ctx, {.ID = input.InterruptID, .Value = input.ResumeValue}, input.NestedCursor);
  RunningAgent view(this, &ch);
  // The pending call sees the resume answer through its channel's context.
  llm::ToolCall pending = input.PendingCall;
  ToolOutput out = internal::callTool(*this, resumeCtx, pending, ch, view);
  if (out.Err) return {std::move(list), completeInterrupt(out.Err, input.PendingCall)};

  // The interrupted turn already holds a placeholder answer for the pending call; model APIs refuse
  // two answers to one call, so it is replaced where it stands.
  llm::Message answer = toolMessage(input.PendingCall, std::move(out.Content));
  bool replaced = false;
  if (!input.PendingCall.ID.empty()) {
    for (auto& m : list) {
      if (m.Role == llm::Role::Tool && m.ToolCallID == input.PendingCall.ID) {
        m = answer;
        replaced = true;
        break;
      }
    }
  }
  if (!replaced) list.push_back(std::move(answer));

  const llm::Message* assistant = nullptr;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Role == llm::Role::Assistant && !it->ToolCalls.empty()) {
      assistant = &*it;
      break;
    }
  }
  if (!assistant) return {std::move(list), {}};
  const std::vector<llm::ToolCall> calls = assistant->ToolCalls;
  std::set<std::string> answered;
  for (const auto& m : list) {
    if (m.Role == llm::Role::Tool && !m.ToolCallID.empty()) answered.insert(m.ToolCallID);
  }
  for (const auto& c : calls) {
    if (answered.contains(c.ID)) continue;
    llm::ToolCall call = c;
    ToolOutput r = internal::callTool(*this, ctx, call, ch, view);
    if (r.Err) return {std::move(list), completeInterrupt(r.Err, c)};
    list.push_back(toolMessage(c, std::move(r.Content)));
    answered.insert(c.ID);
  }
  return {std::move(list), {}};
}

}  // namespace rer_over::ollmagent::agents
