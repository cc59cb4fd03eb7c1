// The conversation of the model layer as an Anthropic Messages request: system text blocks, the
// user/assistant messages of content blocks (consecutive ones of a role merged, tool results in
// user messages), images inline as base64 or by URL (bitmaps converted to PNG within size limits),
// documents as one numbered block, reasoning handed back as thinking blocks, and the tools.
//
//   auto conv = anthropic::ConvertMessages(messages, thinkingOn, anthropic::SuppressRedactedThinking(model,
//   endpoint)); if (!conv) return conv.error();   // a conversation the protocol refuses
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::llm::anthropic {

constexpr std::string_view JSONRecordPackage(const void*) { return "anthropic"; }

// SourceBlock is an image's source: inline ("base64") or by "url".
struct SourceBlock {
  std::string Type;
  std::string MediaType;
  std::string Data;
  std::string URL;
  static constexpr std::string_view kRecordName = "sourceBlock";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("media_type", s.MediaType, base::record::OmitEmpty);
    v("data", s.Data, base::record::OmitEmpty);
    v("url", s.URL, base::record::OmitEmpty);
  }
};

// ContentBlock is one block of a message; only "type" is always written.
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::optional<SourceBlock> Source;
  std::string Thinking;
  std::string Signature;
  std::string Data;
  std::string ID;
  std::string Name;
  std::string Input;  // raw JSON
  std::string ToolUseID;
  std::vector<ContentBlock> Content;
  bool IsError = false;
  static constexpr std::string_view kRecordName = "contentBlock";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("text", s.Text, base::record::OmitEmpty);
    v("source", s.Source, base::record::OmitEmpty);
    v("thinking", s.Thinking, base::record::OmitEmpty);
    v("signature", s.Signature, base::record::OmitEmpty);
    v("data", s.Data, base::record::OmitEmpty);
    v("id", s.ID, base::record::OmitEmpty);
    v("name", s.Name, base::record::OmitEmpty);
    v("input", s.Input, base::record::Raw | base::record::OmitEmpty);
    v("tool_use_id", s.ToolUseID, base::record::OmitEmpty);
    v("content", s.Content, base::record::OmitEmpty);
    v("is_error", s.IsError, base::record::OmitEmpty);
  }
};

struct APIMessage {
  std::string Role;
  std::vector<ContentBlock> Content;
  static constexpr std::string_view kRecordName = "apiMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("role", s.Role);
    v("content", s.Content);
  }
};

struct ToolDef {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON
  static constexpr std::string_view kRecordName = "toolDef";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description, base::record::OmitEmpty);
    v("input_schema", s.InputSchema, base::record::Raw);
  }
};

struct ToolChoiceParam {
  std::string Type;
  std::string Name;
  static constexpr std::string_view kRecordName = "toolChoiceParam";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("name", s.Name, base::record::OmitEmpty);
  }
};

// The limits of a bitmap converted for a request: its decoded bytes and its PNG, and its pixels.
inline constexpr int64_t MaxBitmapBytes = 5242880;
inline constexpr int64_t MaxBitmapPixels = 100000000;

struct Conversation {
  std::vector<ContentBlock> System;
  std::vector<APIMessage> Messages;
};

// ConvertMessages converts a conversation. thinking: reasoning is handed back as thinking blocks;
// suppressRedacted: encrypted reasoning without text is not handed back.
base::Result<Conversation> ConvertMessages(const std::vector<Message>& messages, bool thinking,
                                           bool suppressRedacted);
// SuppressRedactedThinking: "deepseek" in the model name or the endpoint, in any case.
bool SuppressRedactedThinking(std::string_view model, std::string_view endpoint);

std::vector<ContentBlock> UserContentBlocks(const Message& m);
std::vector<ContentBlock> AssistantContentBlocks(bool thinking, bool suppressRedacted, const Message& m);
base::Result<ContentBlock> ToolResultBlock(const Message& m);
// ImageSourceBlock is the source of a data URL or web URL: none for other texts and types.
base::Result<std::optional<SourceBlock>> ImageSourceBlock(std::string_view image);
// BMPSourceBlock converts the base64 text of a bitmap into an inline PNG.
base::Result<SourceBlock> BMPSourceBlock(std::string_view base64);

std::vector<ToolDef> ConvertTools(const std::vector<FunctionTool>& tools);
// ToolChoice maps a tool-choice text: "auto" and "required" give a record, "none" turns tools off.
struct ToolChoice {
  std::optional<ToolChoiceParam> Param;
  bool ToolsOff = false;
};
ToolChoice MapToolChoice(std::string_view choice);

}  // namespace rer_over::ollmagent::llm::anthropic
