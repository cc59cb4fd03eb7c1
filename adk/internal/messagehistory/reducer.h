// The history reducer contract: before each model call the agent passes its messages through a
// chain of reducers. A reducer never fails: on any problem it logs and returns its input. It owns
// the list it is given and changes it in place: a caller that keeps its own list passes a copy, a
// chain moves each reducer's result into the next, so a reducer that changes nothing copies nothing.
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
      const base::Context& ctx, std::vector<rer_over::ollmagent::llm::Message> messages,
      rer_over::ollmagent::agents::Channel* ch) = 0;
};

}  // namespace adk::internal::messagehistory
