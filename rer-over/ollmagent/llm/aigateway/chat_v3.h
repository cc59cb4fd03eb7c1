// The chat v3 dialect: the gateway's chat-completions interface, one POST to
// "/api/v3/chat/completions" answered with chunk events ended by a data line "[DONE]". An answer
// that ends before any finish reason is a failure, as in every gateway dialect.
//
// Package-private: callers reach the dialect through Client::ChatModel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::aigateway {

inline constexpr std::string_view ChatV3Path = "/api/v3/chat/completions";

namespace internal {

// chatV3ModelID is provider "/" (override or name), then "/" version when the entry has one.
std::string chatV3ModelID(const llm::ModelConfig& entry, const llm::Parameters& params);
// buildRequestV3 is the JSON body of a chat v3 call.
std::string buildRequestV3(const llm::ModelConfig& entry, const std::vector<llm::Message>& messages,
                           const llm::Parameters& params);
// parseV3HTTPError turns an error answer into a gateway error: its "error" object when it has one,
// else "GatewayError" with the body as message; the body's "task_id" replaces the header's. A zero
// retry delay is read from "Retry-After" against clock.
base::Error parseV3HTTPError(const Header& header, int status, std::string_view body,
                             const base::Clock& clock = base::RealClock());
// v3ErrorParser is parseV3HTTPError as post options take it, reading delays against clock (which
// must outlive the parser).
ParseHTTPErrorFunc v3ErrorParser(const base::Clock& clock);

struct usageV3 {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  double Credits = 0;
  std::string TaskID;
  int64_t CachedTokens = 0;       // prompt_tokens_details.cached_tokens
  int64_t CreateCacheTokens = 0;  // prompt_tokens_details.create_cache_tokens
  int64_t ReasoningTokens = 0;    // completion_tokens_details.reasoning_tokens
};

// deltaV3 is what a chunk's first choice adds to the answer.
struct deltaV3 {
  std::optional<std::string> Content;  // only a string content is taken
  std::optional<std::string> ReasoningContent;
  std::vector<llm::ToolCall> ToolCalls;
};

struct choiceV3 {
  int64_t Index = 0;
  std::optional<deltaV3> Delta;
  std::string FinishReason;
};

// chatResponseV3 is one chunk of the answer (the fields the dialect uses).
struct chatResponseV3 {
  std::string ID;
  std::string TaskID;
  std::vector<choiceV3> Choices;
  std::optional<usageV3> Usage;
};

struct errorV3 {
  std::string Code;
  std::string Message;
};
// decodeChatResponseV3 reads a chunk and the error object it may carry.
base::Result<std::pair<chatResponseV3, std::optional<errorV3>>> decodeChatResponseV3(std::string_view data);

struct ReaderV3Options {
  // Response is the answer; the reader takes its body.
  Response* Resp = nullptr;
  // Ctx is the request's context: its logger.
  base::Context Ctx;
  std::string Model;  // display name
  std::string ProductName;
  std::string IntentionCode;
  std::string ResourceType;
  base::Time Start;
  TracerPtr Tracer;  // the no-op sink when null
  std::string SceneAgent;
  std::string ScenePlan;
  const base::Clock* Clock = nullptr;  // the real clock when null
};

using ChatReaderV3 = pkg::sse::GenericReader<chatResponseV3>;

// NewReaderV3 reads the chunks of one answer with its accounting; Close runs the end-of-stream
// accounting once, then closes the body.
std::unique_ptr<ChatReaderV3> NewReaderV3(ReaderV3Options opts);

// StreamV3 turns chunks into partial messages and the finish chunk into the stream's FinishError.
class StreamV3 final : public llm::ChatStream {
 public:
  explicit StreamV3(std::unique_ptr<ChatReaderV3> reader) : reader_(std::move(reader)) {}
  llm::Piece Delta() override;
  base::Error Close() override;

 private:
  std::unique_ptr<ChatReaderV3> reader_;
  base::Error err_;
};

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
