#include "adk/internal/toolcall/toolcall.h"

#include <algorithm>
#include <optional>

namespace adk::internal::toolcall {

namespace llm = rer_over::ollmagent::llm;

namespace {

bool emptyAfterFilter(const llm::Message& m) {
  if (!m.ToolCalls.empty() || !m.ReasoningContent.empty() || !m.EncryptedContent.empty()) return false;
  if (!m.Content) return true;
  auto t = llm::ContentAs<llm::TextContent>(m.Content);
  return t && t->Value.empty();
}

}  // namespace

std::shared_ptr<const Messages> FilterEmptyIDs(std::shared_ptr<const Messages> messages) {
  if (!messages) return messages;
  std::shared_ptr<Messages> out;
  const Messages& in = *messages;
  for (size_t i = 0; i < in.size(); ++i) {
    const llm::Message& m = in[i];
    std::optional<llm::Message> replacement;
    bool drop = false;
    if (m.Role == llm::Role::Tool && m.ToolCallID.empty()) {
      drop = true;
    } else if (m.Role == llm::Role::Assistant &&
               std::any_of(m.ToolCalls.begin(), m.ToolCalls.end(), [](const llm::ToolCall& c) { return c.ID.empty(); })) {
      llm::Message copy = m;
      std::erase_if(copy.ToolCalls, [](const llm::ToolCall& c) { return c.ID.empty(); });
      if (emptyAfterFilter(copy)) {
        drop = true;
      } else {
        replacement = std::move(copy);
      }
    }
    if (!drop && !replacement) {
      if (out) out->push_back(m);
      continue;
    }
    if (!out) out = std::make_shared<Messages>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
    if (replacement) out->push_back(std::move(*replacement));
  }
  if (!out) return messages;
  return out;
}

}  // namespace adk::internal::toolcall
