// The OpenRouter answer read as a model stream: NewReader decodes each server-sent event into a
// ResponseChunk and reports the call's metrics; Stream turns chunks into partial assistant
// messages. A "stop" or "tool_calls" finish without usage waits for the usage-only chunk that
// follows it. The stream ends at "[DONE]" or at the end of the body; events without data are
// skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/openrouter/request.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/pkg/httpclient/core/http.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::openrouter {

struct ErrorMetadata {
  std::string Raw;
  std::string ProviderName;
  bool IsBYOK = false;
  static constexpr std::string_view kRecordName = "ErrorMetadata";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("raw", s.Raw);
    v("provider_name", s.ProviderName);
    v("is_byok", s.IsBYOK);
  }
};

struct ChunkError {
  std::string Message;
  int64_t Code = 0;
  ErrorMetadata Metadata;
  static constexpr std::string_view kRecordName = "Error";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
    v("code", s.Code);
    v("metadata", s.Metadata);
  }
};

struct ChunkFunction {
  std::string Name;
  std::string Arguments;
  static constexpr std::string_view kRecordName = "ToolCallFunction";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("arguments", s.Arguments);
  }
};

struct ChunkToolCall {
  std::string ID;
  int64_t Index = 0;
  std::string Type;
  ChunkFunction Function;
  static constexpr std::string_view kRecordName = "ToolCall";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("index", s.Index);
    v("type", s.Type);
    v("function", s.Function);
  }
};

struct ChunkDelta {
  std::string Role;
  std::string Content;
  std::string Refusal;  // the model's own words when it declines; read as the answer's text
  std::string Reasoning;
  std::vector<ChunkToolCall> ToolCalls;
  static constexpr std::string_view kRecordName = "Delta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("role", s.Role);
    v("content", s.Content);
    v("refusal", s.Refusal);
    v("reasoning", s.Reasoning);
    v("tool_calls", s.ToolCalls);
  }
};

// ChunkChoice keeps "finish_reason" and its neighbours as the JSON they were (empty for null).
struct ChunkChoice {
  int64_t Index = 0;
  ChunkDelta Delta;
  std::string FinishReason;
  std::string NativeFinishReason;
  std::string Logprobs;
  static constexpr std::string_view kRecordName = "Choice";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("delta", s.Delta);
    v("finish_reason", s.FinishReason, base::record::AnyValue);
    v("native_finish_reason", s.NativeFinishReason, base::record::AnyValue);
    v("logprobs", s.Logprobs, base::record::AnyValue);
  }
  // FinishText is "finish_reason" when it is a JSON text.
  std::optional<std::string> FinishText() const;
};

struct PromptTokensDetails {
  int64_t CachedTokens = 0;
  int64_t AudioTokens = 0;
  int64_t VideoTokens = 0;
  static constexpr std::string_view kRecordName = "PromptTokensDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cached_tokens", s.CachedTokens);
    v("audio_tokens", s.AudioTokens);
    v("video_tokens", s.VideoTokens);
  }
};

struct CostDetails {
  std::optional<double> UpstreamInferenceCost;
  double UpstreamInferencePromptCost = 0;
  double UpstreamInferenceCompletionsCost = 0;
  static constexpr std::string_view kRecordName = "CostDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("upstream_inference_cost", s.UpstreamInferenceCost);
    v("upstream_inference_prompt_cost", s.UpstreamInferencePromptCost);
    v("upstream_inference_completions_cost", s.UpstreamInferenceCompletionsCost);
  }
};

struct CompletionTokensDetails {
  int64_t ReasoningTokens = 0;
  int64_t ImageTokens = 0;
  static constexpr std::string_view kRecordName = "CompletionTokensDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("reasoning_tokens", s.ReasoningTokens);
    v("image_tokens", s.ImageTokens);
  }
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  std::optional<double> Cost;
  bool IsBYOK = false;
  openrouter::PromptTokensDetails PromptTokensDetails;
  openrouter::CostDetails CostDetails;
  openrouter::CompletionTokensDetails CompletionTokensDetails;
  static constexpr std::string_view kRecordName = "Usage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("prompt_tokens", s.PromptTokens);
    v("completion_tokens", s.CompletionTokens);
    v("total_tokens", s.TotalTokens);
    v("cost", s.Cost);
    v("is_byok", s.IsBYOK);
    v("prompt_tokens_details", s.PromptTokensDetails);
    v("cost_details", s.CostDetails);
    v("completion_tokens_details", s.CompletionTokensDetails);
  }
};

struct ResponseChunk {
  std::optional<ChunkError> Error;
  std::string ID;
  std::string Provider;
  std::string Model;
  std::string Object;
  int64_t Created = 0;
  std::vector<ChunkChoice> Choices;
  openrouter::Usage Usage;
  static constexpr std::string_view kRecordName = "ResponseChunk";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
    v("id", s.ID);
    v("provider", s.Provider);
    v("model", s.Model);
    v("object", s.Object);
    v("created", s.Created);
    v("choices", s.Choices);
    v("usage", s.Usage);
  }
  // Err is the chunk's error: none for code 0, "ModelLimitError" for 429, else "OpenRouterError".
  base::Error Err() const;
};

// Chunk is what the reader hands out per event: a decoded chunk, or an event to skip.
struct Chunk {
  ResponseChunk Response;
  bool Skip = false;
};
using ChunkReader = pkg::sse::GenericReader<Chunk>;

inline constexpr std::string_view MetricsProvider = "openrouter";
inline constexpr std::string_view MetricsAPI = "chat_api";
// LiveStreamCategory labels the live-stream gauge, raised and lowered alike.
inline constexpr std::string_view LiveStreamCategory = "openai";

struct ReaderOptions {
  base::Context Ctx;                      // the request's: its logger
  pkg::httpclient::core::Header Headers;  // of the answer
  std::string Model;
  std::string ProductName;
  std::string IntentionCode;
  std::string ResourceType;
  base::Time Start;
  std::shared_ptr<const llm::Tracer> Tracer;  // the no-op tracer when null
  const base::Clock* Clock = nullptr;         // the real clock when null
};

// NewReader reads body. Its Close reports the call's metrics once and lowers the live-stream gauge
// the chat model raised, then closes the body.
std::unique_ptr<ChunkReader> NewReader(std::unique_ptr<base::Reader> body, ReaderOptions opts);

// Stream is one answer. One consumer calls Delta until an error, then Close.
class Stream final : public llm::ChatStream {
 public:
  explicit Stream(std::unique_ptr<ChunkReader> parser) : parser_(std::move(parser)) {}
  Piece Delta() override;
  base::Error Close() override;

 private:
  base::Error err_;
  FinishReason finishReason_ = FinishReason::None;
  std::unique_ptr<ChunkReader> parser_;
};

}  // namespace rer_over::ollmagent::llm::openrouter
