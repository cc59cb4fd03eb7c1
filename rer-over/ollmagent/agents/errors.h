// Errors the agent runtime shares: the sentinels that end a run, the record a failed run sends on
// its channel, a blocked tool call and a tool-call interrupt.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::agents {

// ErrMaxGenerationExceed: "max generation exceed", returned when the turn limit is exhausted and no
// step-limit handler is set.
extern const base::Error ErrMaxGenerationExceed;
// ErrAgentTurnFinish ends the run after the current turn; it is no failure.
extern const base::Error ErrAgentTurnFinish;
// ErrPanic is sent on the channel when an agent run fails unexpectedly (it threw).
extern const base::Error ErrPanic;
// ErrDynamicInputWithoutAppender: steering input arrived but the agent has no appender for it.
extern const base::Error ErrDynamicInputWithoutAppender;
// ErrToolNotFound and ErrToolInvalidArgument are the causes of the model errors "ToolNotFound" and
// "ToolInvalidArgument" a failed tool call reports to spans and the observer.
extern const base::Error ErrToolNotFound;
extern const base::Error ErrToolInvalidArgument;

// Error is the message RunWithChannel sends when the agent returns an error. Its text is the
// error's; it deliberately does not unwrap to Err, so a consumer matching sentinels on the queue
// sees the record, not the agent's error.
class Error : public base::ErrorValue {
 public:
  base::Error Err;

  Error() = default;
  explicit Error(base::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return Err.Text(); }
  std::string TypeName() const override { return "agents::Error"; }
};

// ToolBlockedError is returned by a before-tool-call hook to block the call; the model is given
// Content, or Reason as text when Content is empty.
class ToolBlockedError : public base::ErrorValue {
 public:
  std::string Reason;
  llm::ContentPtr Content;

  std::string Text() const override { return "tool call blocked: " + Reason; }
  std::string TypeName() const override { return "agents::ToolBlockedError"; }
};
base::Error NewToolBlockedError(std::string reason, llm::ContentPtr content = nullptr);

// InterruptError stops a run at a tool call; a later resume is matched to it by InterruptID.
// Info, Data and NestedCursor are raw JSON (empty: absent).
class InterruptError : public base::ErrorValue {
 public:
  std::string InterruptID;
  std::string ToolName;
  std::string ToolCallID;
  std::string Info;
  std::string Data;
  std::vector<llm::Message> Messages;
  std::string NestedCursor;

  std::string Text() const override { return TextOf(this); }
  std::string TypeName() const override { return "agents::InterruptError"; }
  // TextOf is the text of a possibly absent record.
  static std::string TextOf(const InterruptError* e);
};
base::Error NewInterruptError(InterruptError e);

}  // namespace rer_over::ollmagent::agents
