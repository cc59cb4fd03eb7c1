// The chat v2 dialect, the gateway's default chat form: one POST to "/api/v2/llm/chat" (text) or
// "/api/v2/llm/multimodal" (images allowed), answered with chat-response events that the chat v2
// reader turns into a model stream. A call with NonStream set goes out with "stream": false and is
// answered by one record, replayed as a stream; that same call writes the gateway's prefix cache
// when its arguments ask for it under "caching".
//
// Everything here is package-private: callers reach the dialect through Client::ChatModel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/configured_chat_model.h"

namespace rer_over::ollmagent::llm::aigateway {

inline constexpr std::string_view ChatPath = "/api/v2/llm/chat";
inline constexpr std::string_view MultimodalPath = "/api/v2/llm/multimodal";

namespace internal {

// multimodalContent is one part of a multimodal request message.
struct multimodalContent {
  std::string Type;  // "text", "image_url" or "image"
  std::string Content;
  std::optional<std::string> ImageURL;  // image_url.url
  std::string Detail;                   // image_url.detail
};

// chatMessage is one request message of the chat v2 body.
struct chatMessage {
  std::string Role;
  std::string Name;
  // The content: text, parts, or neither (the key is left out).
  std::optional<std::string> Text;
  std::optional<std::vector<multimodalContent>> Parts;
  std::optional<std::string> ReasoningContent;  // absent leaves the key out; empty is written
  std::vector<llm::ToolCall> ToolCalls;
  std::string ToolCallID;
  std::optional<bool> CacheEnable;

  // MarshalJSON writes the message as the chat v2 body carries it.
  base::Result<std::string> MarshalJSON() const;
};

// convertedMessages are the request messages and the last system message, kept apart.
struct convertedMessages {
  std::vector<chatMessage> Messages;
  std::optional<chatMessage> System;
};

convertedMessages convertMessages(const std::vector<llm::Message>& messages, bool multimodal);
// ApplyCacheControl sets cache_enable from a per-message cache switch (kind 1, boolean value).
void ApplyCacheControl(chatMessage& m, const std::shared_ptr<const llm::CacheControl>& cc);
// patchMessages gives every assistant message an empty reasoning text unless the mode discards all.
void patchMessages(std::vector<chatMessage>& messages, std::string_view mode);
// preferChatAPIWithoutMultimodalContent names the models that take text-only calls on the chat path.
bool preferChatAPIWithoutMultimodalContent(std::string_view name);
// containsMultimodalMessage: some message carries an image (documents and text do not count).
bool containsMultimodalMessage(const std::vector<llm::Message>& messages);
// isPrefixCacheCreateIntent: LLMArguments["caching"] is a map whose "prefix" is the boolean true.
bool isPrefixCacheCreateIntent(const llm::ArgumentMap& args);

// chatRequestModelName is the override when set, else the entry's name; chatDisplayName appends
// "_" and the entry's version when it has one.
std::string chatRequestModelName(const llm::ModelConfig& entry, const llm::Parameters& params);
std::string chatDisplayName(const llm::ModelConfig& entry, const llm::Parameters& params);

struct chatRequestOptions {
  bool Stream = true;
  // PrefixCache sends the call on the text path with the system prompt as the first message.
  bool PrefixCache = false;
};

// builtChatRequest is where a call goes and what it sends.
struct builtChatRequest {
  std::string URL;
  std::string Body;
};
builtChatRequest buildChatRequest(const ModelConfig& cfg, const std::vector<llm::Message>& messages,
                                  const llm::Parameters& params, chatRequestOptions opts);

// The error parsers given to PostStream: one for error answers, one for answers that are not an
// event stream.
base::Error parseChatCompletionHTTPError(const Header& header, int status, std::string_view body);
base::Error parseChatCompletionSSEFallback(const Header& header, int status, std::string_view body);
// handleExtendErrorMessage re-codes two known gateway messages ("AuditError.LlmInputNoPass",
// "ContextCacheInvalid"); other errors pass unchanged.
base::Error handleExtendErrorMessage(const base::Error& err);

// generateNonStream sends a call with "stream": false and replays its one answer as a stream: the
// message, then its FinishError, then the end of input.
llm::ChatStreamPtr generateNonStream(const std::shared_ptr<const Client>& cli, const ModelConfig& cfg,
                                     const TracerPtr& tracer, const base::Context& ctx,
                                     const std::vector<llm::Message>& messages,
                                     const llm::Parameters& params);

// gatewayChatModel is what the gateway's dialects share: a model of one catalogue entry, served
// by the client, traced by the tracer, answering for its limits and processors as the entry
// configures them. Each dialect adds its Generate.
class gatewayChatModel : public llm::ConfiguredChatModel {
 public:
  gatewayChatModel(std::shared_ptr<const Client> cli, ModelConfig cfg, TracerPtr tracer)
      : ConfiguredChatModel(cfg), cli_(std::move(cli)), cfg_(std::move(cfg)), tracer_(std::move(tracer)) {}

  std::string Vender() const override { return std::string(VendorName); }

 protected:
  std::shared_ptr<const Client> cli_;
  ModelConfig cfg_;
  TracerPtr tracer_;
};

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
