// Copies of long message lists. A conversation's messages leave most of their texts empty (a user
// message has its content and nothing else), and a plain member-by-member copy still copies every
// one of them: AppendCopies copies what each message has, so that copying a long conversation
// costs what it holds.
//
//   std::vector<llm::Message> out;
//   out.reserve(prefix.size() + 1);
//   llm::AppendCopies(out, prefix);   // each equal to its original
#pragma once

#include <span>
#include <vector>

#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::llm {

// AppendCopies appends a copy of each message of from to out, in order. A copy is equal to its
// original in every member.
void AppendCopies(std::vector<Message>& out, std::span<const Message> from);

}  // namespace rer_over::ollmagent::llm
