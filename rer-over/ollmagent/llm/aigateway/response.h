// The Responses dialect: a catalogue entry of API version "response_api" sends a call in the
// Responses form (POST "/api/v3/responses", typed server-sent events) when the call's model-name
// override is the entry's name followed by "-cache"; every other call goes out as chat v2.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::aigateway {

inline constexpr std::string_view ResponsesPath = "/api/v3/responses";

namespace internal {

// buildResponseRequest is the JSON body of a Responses call.
std::string buildResponseRequest(const llm::ModelConfig& entry, const std::vector<llm::Message>& messages,
                                 const llm::Parameters& params);

// The error parsers of Responses answers: one for non-2xx answers with a JSON or text body, one
// for answers that are not an event stream.
base::Error parseresponseCompletionHTTPError(const Header& header, int status, std::string_view body);
base::Error parseresponseCompletionSSEFallback(const Header& header, int status, std::string_view body);

// responseUsage is the usage of a final response.
struct responseUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  std::optional<int64_t> CachedTokens;     // input_tokens_details.cached_tokens
  std::optional<int64_t> ReasoningTokens;  // output_tokens_details.reasoning_tokens
};

// responseStreamMsg is one classified event.
struct responseStreamMsg {
  std::string TextDelta;
  std::string ReasoningDelta;
  std::vector<llm::ToolCall> ToolCalls;
  std::string FinishReason;
  std::optional<responseUsage> Usage;
  std::string ResponseID;
  base::Error FinishCause;
};

// ErrSkipEvent is what reading an event of a kind the stream skips returns.
extern const base::Error ErrSkipEvent;

struct ResponseReaderInput {
  std::string Model;
  std::string ProductName;
  std::string IntentionCode;
  std::string ResourceType;
  base::Time Start;
  TracerPtr Tracer;
  std::string SceneAgent;
  std::string ScenePlan;
  const base::Clock* Clock = nullptr;  // the real clock when null
};

// ResponseReader reads the classified events of one answer and does its accounting; an answer that
// ends before a final event ends with the premature-end error. Close runs the end-of-stream
// accounting once, then closes the body.
using ResponseReader = pkg::sse::GenericReader<responseStreamMsg>;

// NewResponseReader takes over the response's body.
std::unique_ptr<ResponseReader> NewResponseReader(const base::Context& ctx, Response resp,
                                                  ResponseReaderInput in);

// ResponseStream turns classified events into partial messages and the final FinishError.
class ResponseStream final : public llm::ChatStream {
 public:
  explicit ResponseStream(std::unique_ptr<ResponseReader> reader) : reader_(std::move(reader)) {}
  llm::Piece Delta() override;
  base::Error Close() override;

 private:
  std::unique_ptr<ResponseReader> reader_;
  base::Error err_;
};

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
