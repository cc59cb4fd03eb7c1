// The answer of a chat-completions endpoint read as a model stream: NewReader decodes each
// server-sent event into a ChatResponse and reports the call's streaming metrics; ChatStream turns
// the chunks into partial assistant messages and ends with a FinishError. An answer that produced
// nothing may be replaced once by a second request through the chat model's after-finish hook.
//
// The stream ends at "[DONE]" or at the end of the body; events without data (an "event: ping")
// are skipped, so a cut answer is never mistaken for a finished one. Only the choice with index 0
// is the answer (a chunk may carry any of the choices, in any order); the others are dropped and
// counted in a debug line when the reader closes. A refusal is part of the answer's text. A call
// needs only its index: one streamed without a type or an id is handed out as a function with an id
// made for it, and the deprecated function_call delta is the answer's call at index 0 (its finish
// reason "function_call" is "tool_calls"). An answer given whole ("chat.completion") reads as one
// chunk whose message is the delta; an answer that says more than userendpoint::MaxAnswerBytes
// cannot be read. An error object
// ends the answer; one that refuses the request, the key or the permission is not worth repeating
// (llm::ErrNotWorthRepeating), nor is an answer that cannot be read (a record not of the form, an
// event over the bound of one event) or that finished with nothing in it ("the model returned an
// empty answer", quoting the body's start when nothing in it was of the form).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/openai/convert.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::openai {

struct ChunkFunction {
  std::string Name;
  std::string Arguments;
  static constexpr std::string_view kRecordName = "FunctionCall";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("arguments", s.Arguments);
  }
};

struct ChunkToolCall {
  std::string Type;
  std::string ID;
  int64_t Index = 0;
  ChunkFunction Function;
  std::string ThoughtSignature;
  static constexpr std::string_view kRecordName = "ToolCall";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("id", s.ID);
    v("index", s.Index);
    v("function", s.Function);
    v("thought_signature", s.ThoughtSignature, base::record::OmitEmpty);
  }
};

struct ChunkDelta {
  std::string Content;
  std::string Refusal;  // the model's own words when it declines; read as the answer's text
  std::string ReasoningContent;
  std::string EncryptedContent;
  std::vector<ChunkToolCall> ToolCalls;
  // FunctionCall is the one call of the deprecated form, read as the answer's call at index 0.
  std::optional<ChunkFunction> FunctionCall;
  static constexpr std::string_view kRecordName = "delta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content);
    v("refusal", s.Refusal);
    v("reasoning_content", s.ReasoningContent);
    v("encrypted_content", s.EncryptedContent);
    v("tool_calls", s.ToolCalls);
    v("function_call", s.FunctionCall);
  }
};

struct ChunkChoice {
  int64_t Index = 0;
  std::string Role;
  ChunkDelta Delta;
  std::string FinishReason;
  ChunkDelta Message;  // of a whole answer ("chat.completion"), which the reader makes the delta
  static constexpr std::string_view kRecordName = "choice";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("role", s.Role);
    v("delta", s.Delta);
    v("finish_reason", s.FinishReason);
    v("message", s.Message, base::record::ReadOnly);
  }
};

struct APIError {
  std::string Message;
  std::string Type;
  std::string Code;  // the encoded JSON value: a text, a number, or empty for none or null
  static constexpr std::string_view kRecordName = "openAIError";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
    v("type", s.Type);
    v("code", s.Code, base::record::AnyValue);
  }
  // CodeText is the code as a text: a JSON text unquoted, another value as it is encoded.
  std::string CodeText() const;
};

struct CompletionTokensDetails {
  int64_t ReasoningTokens = 0;
  int64_t AcceptedPredictionTokens = 0;
  int64_t RejectedPredictionTokens = 0;
  int64_t AudioTokens = 0;
  static constexpr std::string_view kRecordName = "completionTokensDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("reasoning_tokens", s.ReasoningTokens);
    v("accepted_prediction_tokens", s.AcceptedPredictionTokens);
    v("rejected_prediction_tokens", s.RejectedPredictionTokens);
    v("audio_tokens", s.AudioTokens);
  }
};

struct PromptTokensDetails {
  int64_t CachedTokens = 0;
  int64_t CreateCacheTokens = 0;
  int64_t AudioTokens = 0;
  static constexpr std::string_view kRecordName = "promptTokensDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cached_tokens", s.CachedTokens);
    v("create_cache_tokens", s.CreateCacheTokens);
    v("audio_tokens", s.AudioTokens);
  }
};

struct APIUsage {
  int64_t CompletionTokens = 0;
  int64_t PromptTokens = 0;
  int64_t TotalTokens = 0;
  double Credits = 0;
  std::string TaskID;
  int64_t CachedTokens = 0;
  int64_t CreateCacheTokens = 0;
  CompletionTokensDetails CompletionDetails;
  PromptTokensDetails PromptDetails;
  static constexpr std::string_view kRecordName = "openAIUsage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("completion_tokens", s.CompletionTokens);
    v("prompt_tokens", s.PromptTokens);
    v("total_tokens", s.TotalTokens);
    v("credits", s.Credits);
    v("task_id", s.TaskID);
    v("cached_tokens", s.CachedTokens);
    v("create_cache_tokens", s.CreateCacheTokens);
    v("completion_tokens_details", s.CompletionDetails);
    v("prompt_tokens_details", s.PromptDetails);
  }

  // ToLLM is the model layer's usage, or none when every count, the credits and the task id are
  // empty. Cache counts of "prompt_tokens_details" win over the top-level ones.
  std::optional<llm::Usage> ToLLM() const;
};

// ChatResponse is the data of one event.
struct ChatResponse {
  std::string ID;
  std::string Model;
  std::string Object;
  std::optional<APIError> Error;
  std::vector<ChunkChoice> Choices;
  APIUsage Usage;
  static constexpr std::string_view kRecordName = "ChatResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("model", s.Model);
    v("object", s.Object);
    v("error", s.Error);
    v("choices", s.Choices);
    v("usage", s.Usage);
  }
};

// IsAnswerRecord: the record is one of the form: a chunk or a whole answer (by its object or its
// choices), or usage alone.
bool IsAnswerRecord(const ChatResponse& r);

// Chunk is what the reader hands out per event: a decoded response (its choices cut to the one with
// index 0, when it has one), or an event to skip.
struct Chunk {
  ChatResponse Response;
  bool Skip = false;
};
using ChunkReader = pkg::sse::GenericReader<Chunk>;

// KeepChoiceZero cuts a chunk's choices to the first one with index 0 and counts what it drops:
// the answer is choice 0, and a chunk may carry any of the choices in any order. Every reader of
// this stream form uses it, whatever its choice record.
template <class Choice>
void KeepChoiceZero(std::vector<Choice>& choices, int64_t& dropped) {
  auto zero = std::find_if(choices.begin(), choices.end(), [](const Choice& c) { return c.Index == 0; });
  if (zero == choices.end()) {
    dropped += static_cast<int64_t>(choices.size());
    choices.clear();
    return;
  }
  dropped += static_cast<int64_t>(choices.size()) - 1;
  if (zero != choices.begin()) choices.front() = std::move(*zero);
  choices.resize(1);
}

// The metrics labels of this adapter.
inline constexpr std::string_view MetricsProvider = "custom_model_openai";
inline constexpr std::string_view MetricsAPI = "chat_api";
inline constexpr std::string_view LiveStreamCategory = "openai";

// ReaderOptions are the fixed inputs of one answer's reader.
struct ReaderOptions {
  base::Context Ctx;  // the request's: its logger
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

// NewReader reads body. Its Close reports the call's metrics once (tokens, request count, duration)
// and takes back the live-stream count the chat model raised, then closes the body.
std::unique_ptr<ChunkReader> NewReader(std::unique_ptr<base::Reader> body, ReaderOptions opts);

class ChatCompletion;

// AfterFinish is what the after-finish hook is shown of an answer that produced nothing.
struct AfterFinish {
  std::vector<Message> Messages;
  Parameters Params;
  std::string Text;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  FinishReason Finish = FinishReason::None;
};
// AfterFinishRetry is the input of the one second request the hook may ask for.
struct AfterFinishRetry {
  std::vector<Message> Messages;
  Parameters Params;
};
// AfterFinishFunc: a retry to send, none to finish as the answer did, or an error that ends the stream.
using AfterFinishFunc =
    std::function<base::Result<std::optional<AfterFinishRetry>>(const base::Context&, const AfterFinish&)>;

// ChatStream is one streamed answer (or a failed request). One consumer calls Delta until an error,
// then Close.
class ChatStream final : public llm::ChatStream {
 public:
  // Failed is a stream whose every Delta returns err.
  static std::unique_ptr<ChatStream> Failed(base::Error err);
  // head holds the first bytes of the body as they are read (userendpoint::NewHeadRecorder), for
  // the message of an answer that turns out empty; none quotes nothing. whole: the body is one
  // JSON answer, whose end marker the reader adds (so it tells nothing of the body's form).
  ChatStream(std::shared_ptr<const ChatCompletion> model, base::Context ctx, std::vector<Message> messages,
             Parameters params, int attempt, std::unique_ptr<ChunkReader> parser,
             std::shared_ptr<tracing::StreamInterceptor> span, std::shared_ptr<const std::string> head = nullptr,
             bool whole = false);

  Piece Delta() override;
  // Close closes the reader (its metrics and live count) and ends the request's span.
  base::Error Close() override;

 private:
  ChatStream() = default;
  base::Error afterFinish(std::string_view reasonText);
  base::Error closeRequest();

  std::shared_ptr<const ChatCompletion> model_;
  base::Context ctx_;
  std::vector<Message> messages_;
  Parameters params_;
  int attempt_ = 0;
  std::unique_ptr<ChunkReader> parser_;
  std::shared_ptr<tracing::StreamInterceptor> span_;
  std::shared_ptr<const std::string> head_;
  bool whole_ = false;
  bool formSeen_ = false;  // a record of the answer's form came (a chunk, a whole answer, usage, "[DONE]")
  base::Error err_;
  std::string responseID_;
  std::string responseModel_;
  llm::Usage usage_;
  bool emitted_ = false;
  std::string pendingReason_;  // the last choice's finish_reason, as sent
  std::set<int64_t> callsStarted_;  // the indices of the calls handed out
  size_t said_ = 0;                 // the bytes of text, reasoning and arguments handed out
};

}  // namespace rer_over::ollmagent::llm::openai
