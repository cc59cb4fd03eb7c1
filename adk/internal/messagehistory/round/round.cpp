#include "adk/internal/messagehistory/round/round.h"

namespace adk::internal::messagehistory::round {

std::vector<Round> Split(const std::vector<rer_over::ollmagent::llm::Message>& messages) {
  std::vector<Round> rounds;
  for (const auto& m : messages) {
    if (rounds.empty() || (m.Role == rer_over::ollmagent::llm::Role::User && !rounds.back().Messages.empty()))
      rounds.emplace_back();
    rounds.back().Messages.push_back(m);
  }
  for (size_t i = 0; i < rounds.size(); ++i) rounds[i].Index = static_cast<int>(rounds.size() - i - 1);
  return rounds;
}

}  // namespace adk::internal::messagehistory::round
