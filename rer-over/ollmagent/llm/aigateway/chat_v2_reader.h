// The chat v2 answer of the AI gateway read as a model stream: NewReader turns the server-sent
// events of one answer into ChatResponse records (with the call's metrics and logs), NewStream
// turns those into partial assistant messages ending in a FinishError. The end-of-stream rule
// (an answer that ends before any finish reason is a failure) is shared by every dialect's reader.
//
//   auto reader = aigateway::NewReader({.Response = &resp, .Model = "pro", .Start = start, .Tracer = tracer});
//   auto stream = aigateway::NewStream(std::move(reader));
//   for (;;) { auto p = stream->Delta(); ... }   // then stream->Close()
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/pkg/httpclient/core/http.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::aigateway {

namespace http = ::rer_over::pkg::httpclient::core;

// The debug copy of the raw events stops growing at this size.
inline constexpr size_t MaxDebugEventData = 262144;

struct ChatUsage {
  int64_t CompletionTokens = 0;
  int64_t PromptTokens = 0;
  int64_t TotalTokens = 0;
  double Credits = 0;
  std::string TaskID;
  int64_t CreateCacheTokens = 0;
  int64_t CachedTokens = 0;
};

struct ExtendedRespFields {
  std::string Type;
};

struct ImageCard {
  std::string ID, Title, ImageURL;
  int64_t Height = 0, Width = 0;
};
struct Card {
  std::string CardType;
  aigateway::ImageCard ImageCard;
};

struct ChatChoice {
  int64_t Index = 0;
  std::string FinishReason;
  std::string Text;
  std::string ReasoningContent;
  std::vector<ToolCall> ToolCalls;
  std::vector<SearchReference> References;
  std::vector<Card> Cards;
};

// ChatResponse is the data of one stream event (and the body of a non-streaming answer).
struct ChatResponse {
  std::string Code;
  std::string Message;
  ChatUsage Usage;
  aigateway::ExtendedRespFields ExtendedRespFields;
  std::vector<ChatChoice> Choices;
  std::string ExternalID;
  std::optional<int64_t> RetryAfterMs;
};

// DecodeChatResponse decodes one record; a body that is not such a record fails with the
// decoder's error.
base::Result<ChatResponse> DecodeChatResponse(std::string_view body);

// ParseResponse decodes a record and checks its code: "GatewayError" for an undecodable body,
// "NoChoices" for a successful record without choices, else the record's own code and message.
// Every error carries the answer's task and request ids; a zero retry delay is read from
// "Retry-After" against clock.
base::Result<ChatResponse> ParseResponse(const http::Header& header, std::string_view body,
                                         const base::Clock& clock = base::RealClock());

// SetRetryAfterFromHeader fills a record's RetryAfterMs from "Retry-After" (llm::RetryAfterMsFromHeader)
// when it is 0.
void SetRetryAfterFromHeader(Error* e, const http::Header& header,
                             const base::Clock& clock = base::RealClock());

// ReaderOptions are the fixed inputs of one answer's reader.
struct ReaderOptions {
  // Response is the answer; the reader takes its body. Only its header and body are used.
  http::Response* Response = nullptr;
  // Ctx is the request's context: its logger and redactor.
  base::Context Ctx;
  std::string Model;  // display name
  std::string ProductName;
  std::string IntentionCode;
  std::string ResourceType;
  base::Time Start;
  const llm::Tracer* Tracer = nullptr;  // the no-op tracer when null
  // Keep is held as long as the reader: what Tracer points to, when the reader may outlive the
  // model that made it.
  std::shared_ptr<const void> Keep;
  std::string SceneAgent;
  std::string ScenePlan;
  // Clock times the events; the real clock when null.
  const base::Clock* Clock = nullptr;
};

using ChatReader = pkg::sse::GenericReader<ChatResponse>;

// NewReader builds the reader of one chat v2 answer. Close runs the end-of-stream accounting
// (debug log, "AIGCFailed", token and duration metrics) once, then closes the body.
std::unique_ptr<ChatReader> NewReader(ReaderOptions opts);

// Stream is the chat v2 stream over a reader.
class Stream final : public ChatStream {
 public:
  explicit Stream(std::unique_ptr<ChatReader> parser) : parser_(std::move(parser)) {}
  Piece Delta() override;
  base::Error Close() override;

 private:
  base::Error err_;
  std::unique_ptr<ChatReader> parser_;
};

std::unique_ptr<Stream> NewStream(std::unique_ptr<ChatReader> reader);

// FinishErrorFromChatResponse is the FinishError of a finish record.
base::Error FinishErrorFromChatResponse(const ChatResponse& r, std::string_view finishReason);

// The end-of-stream rule shared by the dialects' readers.
namespace internal {

using PrematureEOFFunc = std::function<base::Error()>;

// newPrematureEOFErr: "GatewayError" / "stream closed before finish_reason" with the answer's ids.
base::Error newPrematureEOFErr(const http::Header& header);

// normalizeStreamEndErr is the outcome of a finished stream given its last error and finish reason.
base::Error normalizeStreamEndErr(const base::Error& last, std::string_view finishReason,
                                  const PrematureEOFFunc& prematureEOF);

// finishAwareReader turns the end of input before any finish reason into the premature-end error.
template <class T>
class finishAwareReader final : public pkg::sse::GenericReader<T> {
 public:
  finishAwareReader(std::unique_ptr<pkg::sse::GenericReader<T>> inner, std::shared_ptr<const std::string> finishReason,
                    PrematureEOFFunc prematureEOF)
      : inner_(std::move(inner)), finishReason_(std::move(finishReason)), prematureEOF_(std::move(prematureEOF)) {}
  base::Result<T> Read() override {
    auto r = inner_->Read();
    if (!r && base::Is(r.error(), base::ErrEOF) && finishReason_->empty()) return std::unexpected(prematureEOF_());
    return r;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<pkg::sse::GenericReader<T>> inner_;
  std::shared_ptr<const std::string> finishReason_;
  PrematureEOFFunc prematureEOF_;
};

template <class T>
std::unique_ptr<pkg::sse::GenericReader<T>> newFinishAwareReader(std::unique_ptr<pkg::sse::GenericReader<T>> inner,
                                                                 std::shared_ptr<const std::string> finishReason,
                                                                 PrematureEOFFunc prematureEOF) {
  return std::make_unique<finishAwareReader<T>>(std::move(inner), std::move(finishReason), std::move(prematureEOF));
}

// extractMetricProvider is the provider label: "Aigc-Gateway-Api-Provider", or "default".
std::string extractMetricProvider(const http::Header& header);

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
