// The conversation of the model layer as the "messages" of a chat-completions request: which
// messages carry content parts and which plain text, where images of tool results go (into one
// user message after the run of tool messages, each tool's images under a label), how documents are
// inlined and how tool calls and reasoning are written.
//
//   auto wire = openai::ConvertMessages(messages, model->SupportMultimodal(), false);
//   std::string json = base::record::Marshal(wire).value();
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::llm::openai {

constexpr std::string_view JSONRecordPackage(const void*) { return "openai"; }

struct ImageURL {
  std::string URL;
  std::string Detail;
  static constexpr std::string_view kRecordName = "imageURL";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("detail", s.Detail, base::record::OmitEmpty);
  }
};

// MultimodalPart is one content part: a text or an image.
struct MultimodalPart {
  std::string Type;  // "text" or "image_url"
  std::string Text;
  std::optional<openai::ImageURL> ImageURL;
  static constexpr std::string_view kRecordName = "multimodalContent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("text", s.Text, base::record::OmitEmpty);
    v("image_url", s.ImageURL, base::record::OmitEmpty);
  }
};

// WireContent is a message's "content": null, a text or a list of parts; always written.
struct WireContent {
  enum class Kind { Null, Text, Parts };
  Kind Form = Kind::Null;
  std::string Text;
  std::vector<MultimodalPart> Parts;

  static WireContent OfText(std::string t) { return {Kind::Text, std::move(t), {}}; }
  static WireContent OfParts(std::vector<MultimodalPart> p) { return {Kind::Parts, {}, std::move(p)}; }
  void AppendJSON(std::string& out) const;
};

// OutboundFunction is the function of a call; its arguments are always written, "{}" for a call
// that took none (ConvertMessages), as the published form requires them.
struct OutboundFunction {
  std::string Name;
  std::string Arguments;
  static constexpr std::string_view kRecordName = "outboundFunction";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name, base::record::OmitEmpty);
    v("arguments", s.Arguments);
  }
};

// OutboundToolCall is a tool call of an assistant message; its index is not sent.
struct OutboundToolCall {
  std::string ID;
  std::string Type;
  std::string ThoughtSignature;
  OutboundFunction Function;
  static constexpr std::string_view kRecordName = "outboundToolCall";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, base::record::OmitEmpty);
    v("type", s.Type, base::record::OmitEmpty);
    v("thought_signature", s.ThoughtSignature, base::record::OmitEmpty);
    v("function", s.Function);
  }
};

// ChatMessage is one request message. ReasoningContent is written whenever it is set, also empty
// (a forced "reasoning_content"), and left out when unset.
struct ChatMessage {
  std::string Role;
  std::string Name;
  WireContent Content;
  std::optional<std::string> ReasoningContent;
  std::string EncryptedContent;
  std::vector<OutboundToolCall> ToolCalls;
  std::string ToolCallID;
  static constexpr std::string_view kRecordName = "chatMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("role", s.Role);
    v("name", s.Name, base::record::OmitEmpty);
    v("content", s.Content);
    v("reasoning_content", s.ReasoningContent, base::record::OmitEmpty);
    v("encrypted_content", s.EncryptedContent, base::record::OmitEmpty);
    v("tool_calls", s.ToolCalls, base::record::OmitEmpty);
    v("tool_call_id", s.ToolCallID, base::record::OmitEmpty);
  }
};

// The label before each tool's images, and the tool text that stands in for a tool result whose
// text was only images.
inline constexpr std::string_view ToolImagesLabel = "Images returned by tool %s (call %s):";
inline constexpr std::string_view ToolImagesPlaceholder = "Tool images are attached after the tool results.";

// MissingCallIDs are the ids given to the calls of a conversation that came without one (a history
// kept from an answer that left them out), as both request forms require one that the call's
// result names: the call j of message i is "call_<i>_<j>", and a tool result without a call id
// takes the first such id of the calls before it that no result took yet.
struct MissingCallIDs {
  std::map<std::pair<size_t, size_t>, std::string> Calls;  // by message and call index
  std::map<size_t, std::string> Results;                   // by message index
  // Call is the id to send for call j of message i: its own, else the one given.
  std::string Call(size_t i, size_t j, const std::string& own) const;
  // Result is the call id to send for the tool result message i.
  std::string Result(size_t i, const std::string& own) const;
};
MissingCallIDs FindMissingCallIDs(const std::vector<Message>& messages);

// ConvertMessages converts a conversation (an empty list for none). supportImages: the model reads
// images; forceReasoning: assistant messages always carry "reasoning_content".
std::vector<ChatMessage> ConvertMessages(const std::vector<Message>& messages, bool supportImages,
                                         bool forceReasoning);
// ToTextMessage is a message's text form: content as text (null for an assistant's tool calls
// without text).
ChatMessage ToTextMessage(const Message& m, bool forceReasoning);
// ToMultimodalMessage is a message's multimodal form: its content as parts when it has any.
ChatMessage ToMultimodalMessage(const Message& m, bool forceReasoning);

// MultimodalParts are the parts of a content: non-blank texts, images (those of a list only with a
// reference, except images with a detail), and the documents block of a list first.
std::vector<MultimodalPart> MultimodalParts(const ContentPtr& content);
// DocumentsText is the numbered documents block of a list; empty without documents.
std::string DocumentsText(const MultimodalContent& mm);
// IsImage: a plain image, an image with a key or an image with a detail.
bool IsImage(const llm::MessageContent* c);

}  // namespace rer_over::ollmagent::llm::openai
