#include "rer-over/ollmagent/llm/openrouter/request.h"

#include "base/strings.h"
#include "rer-over/ollmagent/llm/model_config.h"

namespace rer_over::ollmagent::llm::openrouter {

namespace {

// requestCommon fills role, name, call id, tool calls and an assistant's reasoning.
ChatMessage requestCommon(const Message& m) {
  ChatMessage out;
  out.Role = std::string(String(m.Role));
  out.Name = m.Name;
  out.ToolCallID = m.ToolCallID;
  out.ToolCalls = m.ToolCalls;
  if (m.Role == Role::Assistant) out.Reasoning = m.ReasoningContent;
  return out;
}

// requestImagePart is the part of one pending image; none for a plain image without a reference.
std::optional<openai::MultimodalPart> requestImagePart(const llm::MessageContent* c) {
  if (const auto* d = std::get_if<ImageDetailContent>(c)) {
    return openai::MultimodalPart{.Type = std::string(MultimodalTypeImageURL),
                                  .Text = {},
                                  .ImageURL = openai::ImageURL{.URL = d->URL, .Detail = d->Detail}};
  }
  if (openai::IsImage(c) && !c->Text().empty()) {
    return openai::MultimodalPart{.Type = std::string(MultimodalTypeImageURL),
                                  .Text = {},
                                  .ImageURL = openai::ImageURL{.URL = c->Text(), .Detail = {}}};
  }
  return std::nullopt;
}

}  // namespace

std::string ToolTextWithoutImages(const ContentPtr& content) {
  if (!content || openai::IsImage(content.get())) return {};
  return content->Text();
}

ChatMessage ToTextMessage(const Message& m) {
  ChatMessage out = requestCommon(m);
  if (!m.Content) return out;
  out.Content = openai::WireContent::OfText(m.Role == Role::Tool ? ToolTextWithoutImages(m.Content)
                                                                 : m.Content->Text());
  return out;
}

ChatMessage ToMultimodalMessage(const Message& m) {
  ChatMessage out = requestCommon(m);
  if (!m.Content) return out;
  auto parts = openai::MultimodalParts(m.Content);
  out.Content = parts.empty() ? openai::WireContent::OfText(m.Content->Text())
                              : openai::WireContent::OfParts(std::move(parts));
  return out;
}

std::vector<ChatMessage> ConvertMessages(const std::vector<Message>& messages, bool supportMultimodal) {
  bool hasImages = false;
  for (const auto& m : messages) {
    const llm::MessageContent* c = m.Content.get();
    if (openai::IsImage(c)) hasImages = true;
    if (const auto* mm = std::get_if<MultimodalContent>(c)) {
      for (const auto& p : mm->Parts) hasImages = hasImages || openai::IsImage(p.get());
    }
    if (hasImages) break;
  }
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  std::vector<const llm::MessageContent*> pending;
  auto flush = [&] {
    std::vector<openai::MultimodalPart> parts;
    for (const auto* c : pending) {
      if (auto p = requestImagePart(c)) parts.push_back(std::move(*p));
    }
    pending.clear();
    if (parts.empty()) return;
    ChatMessage user;
    user.Role = std::string(String(Role::User));
    user.Content = openai::WireContent::OfParts(std::move(parts));
    out.push_back(std::move(user));
  };
  for (const auto& m : messages) {
    if (m.Role == Role::User && hasImages && supportMultimodal) {
      flush();
      out.push_back(ToMultimodalMessage(m));
    } else if (m.Role == Role::Tool && supportMultimodal) {
      out.push_back(ToTextMessage(m));
      const llm::MessageContent* c = m.Content.get();
      if (openai::IsImage(c)) {
        pending.push_back(c);
      } else if (const auto* mm = std::get_if<MultimodalContent>(c)) {
        for (const auto& p : mm->Parts) {
          if (openai::IsImage(p.get())) pending.push_back(p.get());
        }
      }
    } else {
      flush();
      out.push_back(ToTextMessage(m));
    }
  }
  flush();
  return out;
}

std::string ReasoningEffort(std::string_view thinking, std::string_view effort) {
  if (thinking != ThinkingEnabled) return "none";
  return effort.empty() ? "minimal" : std::string(effort);
}

}  // namespace rer_over::ollmagent::llm::openrouter
