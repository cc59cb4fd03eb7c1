#include "rer-over/ollmagent/llm/openai/convert.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace rer_over::ollmagent::llm::openai {

namespace {

bool convertBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

MultimodalPart convertTextPart(std::string text) {
  return MultimodalPart{
      .Type = std::string(MultimodalTypeText), .Text = std::move(text), .ImageURL = std::nullopt};
}

MultimodalPart convertImagePart(std::string url, std::string detail = {}) {
  return MultimodalPart{.Type = std::string(MultimodalTypeImageURL),
                        .Text = {},
                        .ImageURL = openai::ImageURL{.URL = std::move(url), .Detail = std::move(detail)}};
}

// contentText is the text form of a content: the empty text for none.
std::string convertContentText(const ContentPtr& c) { return c ? c->Text() : std::string(); }

// commonFields fills what both forms share: role, name, call id, tool calls and, on an assistant
// message, its reasoning.
ChatMessage convertCommonFields(const Message& m, bool forceReasoning) {
  ChatMessage out;
  out.Role = std::string(String(m.Role));
  out.Name = m.Name;
  out.ToolCallID = m.ToolCallID;
  out.ToolCalls.reserve(m.ToolCalls.size());
  for (const auto& c : m.ToolCalls) {
    // The arguments are a required member of a call: a call that took none sends an empty object.
    out.ToolCalls.push_back(OutboundToolCall{
        .ID = c.ID,
        .Type = c.Type.empty() ? std::string("function") : c.Type,
        .ThoughtSignature = c.ThoughtSignature,
        .Function = {.Name = c.Function.Name,
                     .Arguments = c.Function.Arguments.empty() ? std::string("{}") : c.Function.Arguments}});
  }
  if (m.Role == Role::Assistant) {
    if (forceReasoning || !m.ReasoningContent.empty()) out.ReasoningContent = m.ReasoningContent;
    out.EncryptedContent = m.EncryptedContent;
  }
  return out;
}

}  // namespace

void WireContent::AppendJSON(std::string& out) const {
  switch (Form) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Text:
      base::json::AppendString(out, Text);
      return;
    case Kind::Parts:
      // Parts hold only texts; their encoding cannot fail.
      out += base::record::Marshal(Parts).value_or("[]");
      return;
  }
}

bool IsImage(const llm::MessageContent* c) {
  return std::get_if<ImageContent>(c) || std::get_if<ImageRefContent>(c) ||
         std::get_if<ImageDetailContent>(c);
}

std::string DocumentsText(const MultimodalContent& mm) {
  std::string block;
  int n = 0;
  for (const auto& p : mm.Parts) {
    const auto* d = std::get_if<DocumentContent>(p.get());
    if (!d) continue;
    if (n == 0) block = "<documents>\n";
    block += base::Sprintf(
        "<document "
        "index=\"%d\">\n\t<source>%s</source>\n\t<document_content>\n%s\n\t</document_content>\n</"
        "document>\n",
        ++n, d->Source, d->Content);
  }
  if (n > 0) block += "\n</documents>\n";
  return block;
}

std::vector<MultimodalPart> MultimodalParts(const ContentPtr& content) {
  std::vector<MultimodalPart> parts;
  const llm::MessageContent* c = content.get();
  if (!c) return parts;
  if (const auto* t = std::get_if<TextContent>(c)) {
    if (!convertBlank(t->Value)) parts.push_back(convertTextPart(t->Value));
  } else if (const auto* d = std::get_if<ImageDetailContent>(c)) {
    parts.push_back(convertImagePart(d->URL, d->Detail));
  } else if (IsImage(c)) {
    parts.push_back(convertImagePart(c->Text()));
  } else if (const auto* mm = std::get_if<MultimodalContent>(c)) {
    if (std::string docs = DocumentsText(*mm); !docs.empty())
      parts.push_back(convertTextPart(std::move(docs)));
    for (const auto& p : mm->Parts) {
      if (!p) continue;
      if (const auto* t = std::get_if<TextContent>(p.get())) {
        if (!convertBlank(t->Value)) parts.push_back(convertTextPart(t->Value));
      } else if (const auto* pd = std::get_if<ImageDetailContent>(p.get())) {
        parts.push_back(convertImagePart(pd->URL, pd->Detail));
      } else if (IsImage(p.get())) {
        if (std::string url = p->Text(); !url.empty()) parts.push_back(convertImagePart(std::move(url)));
      }
    }
  }
  return parts;
}

ChatMessage ToTextMessage(const Message& m, bool forceReasoning) {
  ChatMessage out = convertCommonFields(m, forceReasoning);
  std::string text = convertContentText(m.Content);
  if (m.Role == Role::Assistant && !m.ToolCalls.empty() && convertBlank(text)) {
    out.Content = WireContent{};
  } else {
    out.Content = WireContent::OfText(std::move(text));
  }
  return out;
}

ChatMessage ToMultimodalMessage(const Message& m, bool forceReasoning) {
  ChatMessage out = convertCommonFields(m, forceReasoning);
  auto parts = MultimodalParts(m.Content);
  out.Content = parts.empty() ? WireContent::OfText(convertContentText(m.Content))
                              : WireContent::OfParts(std::move(parts));
  return out;
}

MissingCallIDs FindMissingCallIDs(const std::vector<Message>& messages) {
  MissingCallIDs out;
  std::vector<std::string> open;  // ids given to calls of the last assistant message, not yet answered
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.Role == Role::Assistant) {
      open.clear();
      for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
        if (!m.ToolCalls[j].ID.empty()) continue;
        std::string id = base::Sprintf("call_%d_%d", int64_t(i), int64_t(j));
        out.Calls.emplace(std::pair(i, j), id);
        open.push_back(std::move(id));
      }
    } else if (m.Role == Role::Tool && m.ToolCallID.empty() && !open.empty()) {
      out.Results.emplace(i, open.front());
      open.erase(open.begin());
    }
  }
  return out;
}

std::string MissingCallIDs::Call(size_t i, size_t j, const std::string& own) const {
  if (!own.empty()) return own;
  auto it = Calls.find(std::pair(i, j));
  return it == Calls.end() ? own : it->second;
}

std::string MissingCallIDs::Result(size_t i, const std::string& own) const {
  if (!own.empty()) return own;
  auto it = Results.find(i);
  return it == Results.end() ? own : it->second;
}

std::vector<ChatMessage> ConvertMessages(const std::vector<Message>& messages, bool supportImages,
                                         bool forceReasoning) {
  bool hasImages = false;
  for (const auto& m : messages) {
    const llm::MessageContent* c = m.Content.get();
    if (IsImage(c)) hasImages = true;
    if (const auto* mm = std::get_if<MultimodalContent>(c)) {
      for (const auto& p : mm->Parts) hasImages = hasImages || IsImage(p.get());
    }
    if (hasImages) break;
  }

  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  std::vector<MultimodalPart> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    ChatMessage user;
    user.Role = std::string(String(Role::User));
    user.Content = WireContent::OfParts(std::move(pending));
    out.push_back(std::move(user));
    pending.clear();
  };
  const MissingCallIDs ids = FindMissingCallIDs(messages);
  auto named = [&ids](ChatMessage msg, size_t i) {
    for (size_t j = 0; j < msg.ToolCalls.size(); ++j) msg.ToolCalls[j].ID = ids.Call(i, j, msg.ToolCalls[j].ID);
    msg.ToolCallID = ids.Result(i, msg.ToolCallID);
    return msg;
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.Role != Role::Tool) flush();
    if (supportImages && m.Role == Role::Tool && m.Content) {
      ChatMessage multimodal = ToMultimodalMessage(m, false);
      std::vector<MultimodalPart> images;
      if (multimodal.Content.Form == WireContent::Kind::Parts) {
        for (auto& p : multimodal.Content.Parts) {
          if (p.Type == MultimodalTypeImageURL) images.push_back(std::move(p));
        }
      }
      if (!images.empty()) {
        ChatMessage text = named(ToTextMessage(m, forceReasoning), i);
        pending.push_back(convertTextPart(base::Sprintf(ToolImagesLabel, m.Name, text.ToolCallID)));
        for (auto& p : images) pending.push_back(std::move(p));
        if (text.Content.Form == WireContent::Kind::Text && convertBlank(text.Content.Text)) {
          text.Content.Text = std::string(ToolImagesPlaceholder);
        }
        out.push_back(std::move(text));
        continue;
      }
    }
    if (supportImages && hasImages && m.Role == Role::User) {
      out.push_back(named(ToMultimodalMessage(m, forceReasoning), i));
    } else {
      out.push_back(named(ToTextMessage(m, forceReasoning), i));
    }
  }
  flush();
  return out;
}

}  // namespace rer_over::ollmagent::llm::openai
