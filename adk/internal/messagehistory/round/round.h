// Rounds of a conversation: a round begins at a user message and holds what follows up to the next
// one; the messages before the first user message form a round of their own.
#pragma once

#include <vector>

#include "rer-over/ollmagent/llm/message.h"

namespace adk::internal::messagehistory::round {

struct Round {
  int Index = 0;  // 0 for the newest round, counting up towards older ones
  std::vector<rer_over::ollmagent::llm::Message> Messages;
};

// Split cuts messages into rounds, oldest first.
std::vector<Round> Split(const std::vector<rer_over::ollmagent::llm::Message>& messages);

}  // namespace adk::internal::messagehistory::round
