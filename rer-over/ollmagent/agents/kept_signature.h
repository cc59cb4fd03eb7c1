// A tool's signature kept for the process, for a tool whose signature reads nothing but a few
// settings (the key) and the shipped prompt texts, which do not change while the process runs:
// its texts and schemas are rendered for the first agent that declares it with that key.
//
//   llm::Function MyTool::Signature() const {
//     const bool groupChat = State && State->GroupChatEnabled;
//     return agents::KeptSignature(groupChat, [groupChat] { ... build from groupChat alone ... });
//   }
//
// The builder captures the key and nothing else, so what the signature reads is what it is kept
// by. Each call site keeps its own signatures (the builder's type is its own). The parameter map is
// shared by the copies handed out: nobody changes a signature's parameter map once it is made.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::agents {

template <class Key, class Make>
llm::Function KeptSignature(const Key& key, Make make) {
  static std::mutex mu;
  static std::map<Key, llm::Function> kept;
  {
    std::lock_guard g(mu);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  llm::Function made = make();
  std::lock_guard g(mu);
  return kept.try_emplace(key, std::move(made)).first->second;
}

}  // namespace rer_over::ollmagent::agents
