// The Anthropic Messages answer read as a model stream: NewReader decodes each server-sent event
// (numbering tool blocks in order of arrival and timing the tokens), ChatStream turns the events
// into partial assistant messages and ends with a FinishError carrying the stop reason and the
// usage. Closing the reader reports the call's metrics and lowers the live-stream gauge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/anthropic/convert.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::anthropic {

struct APIError {
  std::string Type;
  std::string Message;
  static constexpr std::string_view kRecordName = "apiError";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("message", s.Message);
  }
};

struct UsageBlock {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  static constexpr std::string_view kRecordName = "usageBlock";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("cache_creation_input_tokens", s.CacheCreationInputTokens);
    v("cache_read_input_tokens", s.CacheReadInputTokens);
  }
};

struct MessageStart {
  std::string ID;
  std::string Model;
  std::optional<UsageBlock> Usage;
  static constexpr std::string_view kRecordName = "messageStart";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("model", s.Model);
    v("usage", s.Usage);
  }
};

struct DeltaBlock {
  std::string Type;
  std::string Text;
  std::string PartialJSON;
  std::string Thinking;
  std::string Signature;
  std::string StopReason;
  static constexpr std::string_view kRecordName = "deltaBlock";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("text", s.Text);
    v("partial_json", s.PartialJSON);
    v("thinking", s.Thinking);
    v("signature", s.Signature);
    v("stop_reason", s.StopReason);
  }
};

// StreamEvent is one event's data. The last three members are filled by the reader, not decoded.
struct StreamEvent {
  std::string Type;
  std::optional<APIError> Error;
  std::optional<MessageStart> Message;
  int64_t Index = 0;
  std::optional<ContentBlock> Block;
  std::optional<DeltaBlock> Delta;
  std::optional<UsageBlock> Usage;
  static constexpr std::string_view kRecordName = "streamEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("error", s.Error);
    v("message", s.Message);
    v("index", s.Index);
    v("content_block", s.Block);
    v("delta", s.Delta);
    v("usage", s.Usage);
  }

  std::optional<llm::ToolCall> ToolCall;  // begun by this event
  int ToolOrdinal = -1;                   // of an argument fragment
  std::string RedactedData;               // of a redacted-thinking block begun by this event
};

using EventReader = pkg::sse::GenericReader<StreamEvent>;

inline constexpr std::string_view MetricsProvider = "custom_model_anthropic";
inline constexpr std::string_view MetricsAPI = "chat_api";
inline constexpr std::string_view LiveStreamCategory = "anthropic";

struct ReaderOptions {
  base::Context Ctx;  // the request's: its logger and cancellation
  std::string Model;
  std::string ProductName;
  std::string IntentionCode;
  std::string ResourceType;
  base::Time Start;
  std::shared_ptr<const llm::Tracer> Tracer;  // the no-op tracer when null
  std::string SceneAgent;
  std::string ScenePlan;
  const base::Clock* Clock = nullptr;  // the real clock when null
};

std::unique_ptr<EventReader> NewReader(std::unique_ptr<base::Reader> body, ReaderOptions opts);

// FinishReasonOf maps a stop reason to the model layer's finish reason ("stop" for unknown ones).
std::string FinishReasonOf(std::string_view stopReason);

// ChatStream is one answer. One consumer calls Delta until an error, then Close.
class ChatStream final : public llm::ChatStream {
 public:
  ChatStream(std::unique_ptr<EventReader> parser, std::shared_ptr<tracing::StreamInterceptor> span)
      : parser_(std::move(parser)), span_(std::move(span)) {}
  Piece Delta() override;
  // Close closes the reader (metrics, live-stream gauge), then ends the request's span.
  base::Error Close() override;

 private:
  base::Error finishError() const;

  std::unique_ptr<EventReader> parser_;
  std::shared_ptr<tracing::StreamInterceptor> span_;
  base::Error err_;
  std::string finishReason_;  // FinishReasonOf the last stop reason
  UsageBlock usage_;
  bool hasUsage_ = false;
  bool emitted_ = false;  // part of an answer was handed out
};

}  // namespace rer_over::ollmagent::llm::anthropic
