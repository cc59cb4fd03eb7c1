// The provider-neutral records of a chat with a model: a message with its role and content (a closed
// set of kinds), tool calls and tool definitions, and their JSON forms.
//
//   auto m = llm::UserMessage("describe this");
//   m.AddImageURL("https://example.test/cat.png");   // the content is now a multimodal list
//   std::string json = m.MarshalJSON();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/rare.h"
#include "base/shared_text.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/collections/ordered_map.h"

namespace base::json {
class Writer;
}

namespace rer_over::ollmagent::llm {

using base::Rare;
using base::RareText;

// Role is the speaker of a message; the zero value is the user.
enum class Role : int { User = 0, Assistant = 1, System = 2, Tool = 3 };
// String is the role's text: "user", "assistant", "system", "tool", "unknown" for any other value.
std::string_view String(Role r);
// ParseRole reads one of the four texts, case-sensitively: `llm: unknown role "User"` otherwise.
base::Result<Role> ParseRole(std::string_view text);
// UnmarshalRoleJSON reads a role from a JSON string; a value that is no string fails with the
// decoder's error.
base::Result<Role> UnmarshalRoleJSON(std::string_view raw);

using MessageType = std::string;
using ImageDetail = std::string;
using ThinkingType = std::string;
using ReasoningEffortType = std::string;
using ReasoningContentMode = std::string;
using MultimodalType = std::string;
inline constexpr std::string_view ReasoningContentModeKeepAll = "keep_all";
inline constexpr std::string_view ReasoningContentModeDiscardAll = "discard_all";
inline constexpr std::string_view ReasoningContentModeDiscardPreviousTurns = "discard_previous_turns";
inline constexpr std::string_view MultimodalTypeText = "text";
inline constexpr std::string_view MultimodalTypeImageURL = "image_url";

class MessageContent;
// ContentPtr is how a message holds its content: contents are immutable once built and shared freely.
using ContentPtr = std::shared_ptr<const MessageContent>;

// The kinds of content a message may hold. Each is a plain record; MessageContent is the closed set
// of them, which callers visit (std::visit, std::get_if) instead of testing kinds one by one.

struct TextContent {
  explicit TextContent(std::string v = {}) : Value(std::move(v)) {}
  std::string Text() const { return Value; }
  std::string Value;
};

// ImageContent holds an image URL or a data URL.
struct ImageContent {
  explicit ImageContent(std::string url = {}) : URL(std::move(url)) {}
  std::string Text() const { return URL; }
  std::string URL;
};

struct ImageDetailContent {
  ImageDetailContent(std::string url, ImageDetail detail) : URL(std::move(url)), Detail(std::move(detail)) {}
  std::string Text() const { return URL; }
  std::string URL;
  ImageDetail Detail;
};

// ImageRefContent is an image with the object-storage key it was stored under.
struct ImageRefContent {
  ImageRefContent(std::string url, std::string key) : URL(std::move(url)), Key(std::move(key)) {}
  std::string Text() const { return URL; }
  std::string URL;
  std::string Key;
};

struct DocumentContent {
  DocumentContent(std::string source, std::string text)
      : Source(std::move(source)), Content(std::move(text)) {}
  std::string Text() const { return Content; }
  std::string Source;
  std::string Content;  // the document's text
};

// ToolFailureContent is a tool result that marks a failed call while serialising and reading exactly
// like plain text: spans, the observer and the metrics see its error, the model only its text.
// Reason is the error's text, the text itself when empty. Redaction keeps the mark.
struct ToolFailureContent {
  explicit ToolFailureContent(std::string v = {}, std::string reason = {})
      : Value(std::move(v)), Reason(std::move(reason)) {}
  std::string Text() const { return Value; }
  // ToolError is a new plain error whose text is the reason (else the text).
  base::Error ToolError() const { return base::New(Reason.empty() ? Value : Reason); }
  std::string Value;
  std::string Reason;
};

struct MultimodalContent {
  MultimodalContent() = default;
  explicit MultimodalContent(std::vector<ContentPtr> parts) : Parts(std::move(parts)) {}
  // Text is the numbered document block (when there are documents) followed by the text parts.
  std::string Text() const;
  // MarshalJSON writes one {"type","text","image_url","key"} object per part.
  std::string MarshalJSON() const;
  std::vector<ContentPtr> Parts;
};

// MessageContent is a message body: one of the kinds above. A new kind is added here, to this list,
// and to the visits the compiler then names (the JSON form in message.cpp, the provider encoders).
using ContentKinds = std::variant<TextContent, ImageContent, ImageDetailContent, ImageRefContent, DocumentContent,
                                  ToolFailureContent, MultimodalContent>;
class MessageContent : public ContentKinds {
 public:
  using ContentKinds::ContentKinds;
  // Text is the kind's text: a text's value, an image's URL, a document's text, a multimodal list's
  // documents and texts.
  std::string Text() const;
};

// MakeContent makes a shared content of one kind: MakeContent<TextContent>("hello").
template <class Kind, class... Args>
ContentPtr MakeContent(Args&&... args) {
  return std::make_shared<const MessageContent>(std::in_place_type<Kind>, std::forward<Args>(args)...);
}

// ContentAs is the content's kind K sharing the content's ownership; null when it holds another kind.
template <class K>
std::shared_ptr<const K> ContentAs(const ContentPtr& c) {
  const K* k = std::get_if<K>(c.get());
  if (!k) return nullptr;
  return std::shared_ptr<const K>(c, k);
}

// IsImageContent is true for the three image kinds.
bool IsImageContent(const MessageContent* c);

// AppendContentJSON writes a content as it appears inside a message (null when absent).
void AppendContentJSON(std::string& out, const ContentPtr& c);

// CacheControl is a prompt-cache instruction; kind 1 with a boolean value is the per-message switch.
using CacheControlKind = int;
class CacheControl {
 public:
  virtual ~CacheControl() = default;
  virtual nlohmann::ordered_json AttachedValue() const = 0;
  virtual CacheControlKind Kind() const = 0;
};

struct FunctionCall {
  std::string Name;
  std::string Arguments;  // JSON text, possibly partial while streaming
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct ToolCall {
  std::string Type;
  std::string ID;
  int Index = 0;
  FunctionCall Function;
  std::string ThoughtSignature;

  void AppendJSON(std::string& out) const;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
std::string MarshalToolCalls(const std::vector<ToolCall>& calls);
// WriteToolCalls writes the array MarshalToolCalls gives into a document being written.
void WriteToolCalls(base::json::Writer& w, const std::vector<ToolCall>& calls);

// ObjectProperty is one property of a tool's parameter schema.
struct ObjectProperty {
  std::string Type;
  std::string Description;
  bool Required = false;  // never serialised
  std::vector<std::string> Enum;
  base::json::Box<nlohmann::ordered_json> Items;       // any schema; null is absent
  base::json::Box<nlohmann::ordered_json> Properties;  // any schemas by name, in their order; null is absent
  std::vector<std::string> RequiredProps;

  base::Error AppendJSON(std::string& out) const;
  // DecodeJSON fills what it can read; a member of the wrong kind is the error, after the rest.
  base::Error DecodeJSON(std::string_view raw);

  static constexpr std::string_view kRecordName = "ObjectProperty";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("type", s.Type);
    v("description", s.Description);
    v("enum", s.Enum, OmitEmpty);
    v("items", s.Items, OmitEmpty);
    v("properties", s.Properties, OmitEmpty);
    v("required", s.RequiredProps, OmitEmpty);
  }
};
using PropertyMap = pkg::collections::OrderedMap<std::string, ObjectProperty>;

struct FunctionParameters {
  std::string Type = "object";
  std::shared_ptr<PropertyMap> Properties;           // null is written as null
  std::optional<std::vector<std::string>> Required;  // absent is written as null

  static constexpr std::string_view kRecordName = "FunctionParameters";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("properties", s.Properties);
    v("required", s.Required);
  }
};

struct Function {
  std::string Name;
  // The description is most of a declaration's bytes and the same for every session that declares
  // the tool alike: copies of a kept signature (and of the parameters that carry it) share it.
  base::SharedText Description;
  FunctionParameters Parameters;

  static constexpr std::string_view kRecordName = "Function";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("parameters", s.Parameters);
  }
};

// FunctionTool is a tool offered to the model.
struct FunctionTool {
  std::string Type = "function";
  llm::Function Function;
  bool CacheEnabled = false;

  base::Error AppendJSON(std::string& out) const;
  // String is the tool's JSON; empty when it cannot be encoded.
  std::string String() const;

  static constexpr std::string_view kRecordName = "FunctionTool";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("function", s.Function);
    v("cache_enable", s.CacheEnabled, base::record::OmitEmpty);
  }
};

// A message stands in several lists at once (a conversation's history, the next request, the
// session's shared copy), and most leave every member but the role and content unset: the texts
// beside the content and the usage are held out of line (base/rare.h), a pointer each, shared by copies.
struct Message {
  llm::Role Role = llm::Role::User;
  llm::FinishReason FinishReason = llm::FinishReason::None;  // beside the role: the two fill one word
  ContentPtr Content;
  RareText ReasoningContent;
  RareText EncryptedContent;
  std::vector<ToolCall> ToolCalls;
  RareText ToolCallID;
  RareText PreviousResponseID;
  RareText OtherFinishReason;  // a provider's own words when FinishReason is Other
  RareText Type;               // a MessageType
  RareText Name;
  std::shared_ptr<const llm::CacheControl> CacheControl;
  Rare<llm::Usage> Usage;  // never serialised

  // Text is the content's text; empty when there is no content.
  std::string Text() const;
  // SetFinishReason reads a reason's text, keeping the words of one of no known kind.
  void SetFinishReason(std::string_view text);
  // FinishReasonText is the reason's text, a provider's own words for Other.
  std::string FinishReasonText() const { return llm::FinishReasonText(FinishReason, OtherFinishReason); }
  bool IsMultimodalMessage() const;
  bool IsPlainTextMessage() const;

  // Each Add turns the content into a multimodal list and appends the part; a content that is a
  // single image, image reference or document is left as it is and the part dropped.
  Message& AddContent(ContentPtr part);
  Message& AddText(std::string text);
  Message& AddImageURL(std::string url);
  Message& AddImageURLDetail(std::string url, ImageDetail detail);
  Message& AddImage(std::string_view mimeType, std::string_view bytes);
  Message& AddImageDetail(std::string_view mimeType, std::string_view bytes, ImageDetail detail);
  Message& AddDocument(std::string source, std::string text);
  // AddImageFile reads a .png, .jpg, .jpeg or .gif file (case-sensitive) and adds it as a data URL;
  // any other path or a read failure leaves the message unchanged.
  Message& AddImageFile(const std::string& path);

  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const;
};

Message UserMessage(std::string text);
std::string MarshalMessages(const std::vector<Message>& messages);

// EncodeBase64 is standard Base64 with padding.
std::string EncodeBase64(std::string_view bytes);

}  // namespace rer_over::ollmagent::llm

