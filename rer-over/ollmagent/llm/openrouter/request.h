// The request of the OpenRouter chat adapter: the conversation as OpenRouter messages (tool images
// follow the tool results in a user message of their own, without labels) and the request record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/openai/convert.h"

namespace rer_over::ollmagent::llm::openrouter {

constexpr std::string_view JSONRecordPackage(const void*) { return "openrouter"; }

// ChatMessage is one request message; reasoning goes under "reasoning", encrypted reasoning is
// never sent, tool calls are the model layer's records as they are.
struct ChatMessage {
  std::string Role;
  std::string Name;
  openai::WireContent Content;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  static constexpr std::string_view kRecordName = "chatMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("role", s.Role);
    v("name", s.Name, base::record::OmitEmpty);
    v("content", s.Content);
    v("reasoning", s.Reasoning, base::record::OmitEmpty);
    v("tool_calls", s.ToolCalls, base::record::OmitEmpty);
    v("tool_call_id", s.ToolCallID, base::record::OmitEmpty);
  }
};

struct FunctionDescription {
  std::string Description;
  std::string Name;
  std::string Parameters;  // encoded schema
  static constexpr std::string_view kRecordName = "FunctionDescription";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("description", s.Description, base::record::OmitEmpty);
    v("name", s.Name);
    v("parameters", s.Parameters, base::record::Raw);
  }
};

struct Tool {
  std::string Type;
  FunctionDescription Function;
  static constexpr std::string_view kRecordName = "Tool";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("function", s.Function);
  }
};

struct Reasoning {
  std::string Effort;
  std::string Summary;
  static constexpr std::string_view kRecordName = "Reasoning";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("effort", s.Effort, base::record::OmitEmpty);
    v("summary", s.Summary, base::record::OmitEmpty);
  }
};

// Request holds the members the adapter fills; "stop" is a list, or null when there is none.
struct Request {
  std::string Model;
  std::vector<ChatMessage> Messages;
  base::record::JSONList<std::string> Stop;
  bool Stream = false;
  int MaxTokens = 0;
  double Temperature = 0;
  std::vector<openrouter::Tool> Tools;
  double TopP = 0;
  int TopK = 0;
  std::optional<openrouter::Reasoning> Reasoning;
  static constexpr std::string_view kRecordName = "Request";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model, base::record::OmitEmpty);
    v("messages", s.Messages, base::record::OmitEmpty);
    v("stop", s.Stop);
    v("stream", s.Stream, base::record::OmitEmpty);
    v("max_tokens", s.MaxTokens, base::record::OmitEmpty);
    v("temperature", s.Temperature, base::record::OmitEmpty);
    v("tools", s.Tools, base::record::OmitEmpty);
    v("top_p", s.TopP, base::record::OmitEmpty);
    v("top_k", s.TopK, base::record::OmitEmpty);
    v("reasoning", s.Reasoning, base::record::OmitEmpty);
  }
};

// ConvertMessages converts a conversation. With images supported, images of tool results are sent
// after them in one user message, and user messages go as parts when the conversation has images.
std::vector<ChatMessage> ConvertMessages(const std::vector<Message>& messages, bool supportMultimodal);
ChatMessage ToTextMessage(const Message& m);
ChatMessage ToMultimodalMessage(const Message& m);
// ToolTextWithoutImages is a tool result's text once its images are taken out.
std::string ToolTextWithoutImages(const ContentPtr& content);

// ReasoningEffort is what a request asks for: the effort with thinking "enabled" ("minimal"
// without one), "none" for any other thinking type.
std::string ReasoningEffort(std::string_view thinking, std::string_view effort);

}  // namespace rer_over::ollmagent::llm::openrouter
