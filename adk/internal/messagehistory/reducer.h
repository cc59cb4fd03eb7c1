// The history reducer contract: before each model call the agent passes its messages through a
// chain of reducers. A reducer never fails: on any problem it logs and returns its input, and it
// copies the list before changing a message, so the caller's list stays as it was.
#pragma once

#include <vector>

#include "base/context.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::internal::messagehistory {

class MessageReducer {
 public:
  virtual ~MessageReducer() = default;
  // Reduce gives the messages to send; ch (may be null) takes the interface events the reducer
  // announces.
  virtual std::vector<rer_over::ollmagent::llm::Message> Reduce(
      const base::Context& ctx, const std::vector<rer_over::ollmagent::llm::Message>& messages,
      rer_over::ollmagent::agents::Channel* ch) = 0;
};

}  // namespace adk::internal::messagehistory
