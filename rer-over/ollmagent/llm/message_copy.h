// Copies of long message lists. A conversation's messages leave most of their members unset (a
// user message has its content and nothing else), and a message holds its rare members out of line,
// shared by copies: a copy is a few reference counts, and AppendCopies grows the list so that
// appending a long conversation in steps reallocates it rarely.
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

// IsCopyOf: m is equal to of in every member, its content the very object of's is (of the same
// owner). Most messages of a conversation have no member beside their role and content: such a pair
// is told apart in a few loads, without reading any text.
bool IsCopyOf(const Message& m, const Message& of);

// IsBare: m has no member beside its role and content (most messages of a conversation), told in a
// few loads.
bool IsBare(const Message& m);

// KeepCopies makes out[at..] copies of from's messages, in order, and ends out after them: a message
// already in a place that is a copy of the one for it stays as it is, any other is replaced by a copy
// (those out lacks are appended), so that a list that holds copies of from's start already goes on
// for a look at each of them instead of a copy and a destruction. at is at most out's size.
void KeepCopies(std::vector<Message>& out, size_t at, std::span<const Message> from);

}  // namespace rer_over::ollmagent::llm
