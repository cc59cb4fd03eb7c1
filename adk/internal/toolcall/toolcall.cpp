#include "adk/internal/toolcall/toolcall.h"

#include <algorithm>

namespace adk::internal::toolcall {

namespace llm = rer_over::ollmagent::llm;

namespace {

bool emptyAfterFilter(const llm::Message& m) {
  if (!m.ToolCalls.empty() || !m.ReasoningContent.empty() || !m.EncryptedContent.empty()) return false;
  if (!m.Content) return true;
  auto t = llm::ContentAs<llm::TextContent>(m.Content);
  return t && t->Value.empty();
}

// needsChange: a tool result without a call id, or a call message with a call without one.
[[gnu::always_inline]] inline bool needsChange(const llm::Message& m) {
  if (m.Role == llm::Role::Tool) return m.ToolCallID.empty();
  return m.Role == llm::Role::Assistant &&
         std::any_of(m.ToolCalls.begin(), m.ToolCalls.end(), [](const llm::ToolCall& c) { return c.ID.empty(); });
}

}  // namespace

std::shared_ptr<const Messages> FilterEmptyIDs(std::shared_ptr<const Messages> messages) {
  if (!messages) return messages;
  const Messages& in = *messages;
  // A long history mostly has nothing to drop: it is looked over for the first message that needs
  // a change, and only from there on is anything copied.
  const auto first = std::find_if(in.begin(), in.end(), [](const llm::Message& m) { return needsChange(m); });
  if (first == in.end()) return messages;
  auto out = std::make_shared<Messages>();
  out->reserve(in.size());
  out->insert(out->end(), in.begin(), first);
  for (auto it = first; it != in.end(); ++it) {
    const llm::Message& m = *it;
    if (!needsChange(m)) {
      out->push_back(m);
      continue;
    }
    if (m.Role == llm::Role::Tool) continue;  // a result without a call id
    llm::Message copy = m;
    std::erase_if(copy.ToolCalls, [](const llm::ToolCall& c) { return c.ID.empty(); });
    if (!emptyAfterFilter(copy)) out->push_back(std::move(copy));
  }
  return out;
}

}  // namespace adk::internal::toolcall
