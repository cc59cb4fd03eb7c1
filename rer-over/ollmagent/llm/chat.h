// The provider-neutral chat model, the stream of partial messages it returns, the draining of a
// stream into one message, and the policies a model declares: joining of streamed tool-call
// fragments, retention of earlier reasoning, and pre- and post-processing of messages.
//
//   auto stream = model->Generate(ctx, messages, params);
//   auto [msg, finish, err] = llm::ConsumeGenerate(std::move(stream));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/parameters.h"

namespace rer_over::ollmagent::llm {

// Piece is what one Delta returns. A message returned with an error is not part of the answer.
struct Piece {
  llm::Message Message;
  base::Error Err;
};

class ToolCallsProcessorStream;

// ChatStream: call Delta until it returns an error (a FinishError, base::ErrEOF or a failure), then
// Close once. Not safe for concurrent Delta calls.
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  virtual base::Error Close() = 0;
  virtual Piece Delta() = 0;
  // ToolCallsJoining is the side that takes its caller's joiner; null when the stream takes none.
  virtual ToolCallsProcessorStream* ToolCallsJoining() { return nullptr; }
};
using ChatStreamPtr = std::unique_ptr<ChatStream>;

// ToolCallsProcessor joins streamed tool-call fragments into whole calls. Stateless.
class ToolCallsProcessor {
 public:
  virtual ~ToolCallsProcessor() = default;
  virtual std::vector<ToolCall> Process(const base::Context& ctx,
                                        const std::vector<ToolCall>& fragments) const = 0;
};
using ToolCallsProcessorPtr = std::shared_ptr<const ToolCallsProcessor>;

// ToolCallsProcessorStream is offered by a stream that can use its caller's joiner, so that what it
// reports shows joined calls (the stream logger); such a stream answers ToolCallsJoining() with it. WithToolCallsProcessor sets it in place and returns
// the stream itself.
class ToolCallsProcessorStream {
 public:
  virtual ~ToolCallsProcessorStream() = default;
  virtual ChatStream* WithToolCallsProcessor(ToolCallsProcessorPtr p) = 0;
};

// The three joiners: by index (the default), by id, by name.
ToolCallsProcessorPtr IndexBasedToolCallsProcessor();
ToolCallsProcessorPtr IDBasedToolCallsProcessor();
ToolCallsProcessorPtr NameBasedToolCallsProcessor();

// ReasoningContentProcessor returns the list it is given, of the same length, with the reasoning
// its mode drops cleared: a caller that keeps its list passes a copy, one that is done with it
// moves it in and no message is copied.
class ReasoningContentProcessor {
 public:
  virtual ~ReasoningContentProcessor() = default;
  virtual std::vector<Message> Process(std::vector<Message> messages) const = 0;
};
using ReasoningContentProcessorPtr = std::shared_ptr<const ReasoningContentProcessor>;
// NewReasoningContentProcessor: "keep_all", "discard_all", anything else discards previous turns.
ReasoningContentProcessorPtr NewReasoningContentProcessor(std::string_view mode);

// ProcessedMessages is the result of a MessageProcessor: the messages, and an error that ends the
// model call (the messages are then the ones given).
struct ProcessedMessages {
  std::vector<llm::Message> Messages;
  base::Error Err;
};

class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual ProcessedMessages PostProcess(const base::Context& ctx, std::vector<Message> messages) const = 0;
  virtual ProcessedMessages PreProcess(const base::Context& ctx, std::vector<Message> messages) const = 0;
};
using MessageProcessorPtr = std::shared_ptr<const MessageProcessor>;

class MessageProcessorSource;

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual ChatStreamPtr Generate(const base::Context& ctx, const std::vector<Message>& messages,
                                 const Parameters& params) = 0;
  // Null: the caller uses the index-based processor.
  virtual ToolCallsProcessorPtr GetToolCallsProcessor() const = 0;
  virtual int64_t MaxContextTokens() const = 0;
  virtual int64_t MaxNewTokens() const = 0;
  virtual std::string Name() const = 0;
  virtual llm::ReasoningContentMode ReasoningContentMode() const = 0;
  virtual bool SupportMultimodal() const = 0;
  virtual bool SupportReasoningInHistory() const = 0;
  virtual std::string Vender() const = 0;
  // SkipClientChatSpan is true for a model that opens its own span around each call (its calls
  // are traced on the server's side): the client's chat tracing leaves it unwrapped. A wrapper
  // does not inherit it.
  virtual bool SkipClientChatSpan() const { return false; }
  // MessageProcessors is the side that hands out the model's message processor; null when the
  // model has none. A wrapper does not inherit it.
  virtual const MessageProcessorSource* MessageProcessors() const { return nullptr; }
  // ReportsToObserver is true for a model that already tells an observer of each call (the agent's
  // observing wrapper): the agent does not wrap it again. A wrapper does not inherit it.
  virtual bool ReportsToObserver() const { return false; }
};
using ChatModelPtr = std::shared_ptr<ChatModel>;

// ForwardingChatModel wraps another model: all but Generate is the inner model's. A wrapper
// derives from it, writes Generate and overrides what else it changes.
class ForwardingChatModel : public ChatModel {
 public:
  explicit ForwardingChatModel(ChatModelPtr inner) : inner_(std::move(inner)) {}
  ToolCallsProcessorPtr GetToolCallsProcessor() const override { return inner_->GetToolCallsProcessor(); }
  int64_t MaxContextTokens() const override { return inner_->MaxContextTokens(); }
  int64_t MaxNewTokens() const override { return inner_->MaxNewTokens(); }
  std::string Name() const override { return inner_->Name(); }
  llm::ReasoningContentMode ReasoningContentMode() const override { return inner_->ReasoningContentMode(); }
  bool SupportMultimodal() const override { return inner_->SupportMultimodal(); }
  bool SupportReasoningInHistory() const override { return inner_->SupportReasoningInHistory(); }
  std::string Vender() const override { return inner_->Vender(); }

 protected:
  ChatModelPtr inner_;
};

// MessageProcessorSource is offered by models that have a message processor; callers ask the
// model's MessageProcessors().
class MessageProcessorSource {
 public:
  virtual ~MessageProcessorSource() = default;
  virtual MessageProcessorPtr GetMessageProcessor() const = 0;
};

struct ConsumeResult {
  llm::Message Message;
  // Finish is the FinishError that ended the stream, or null.
  std::shared_ptr<const FinishError> Finish;
  base::Error Err;
};

// ConsumeGenerate drains and closes the stream. A stream ending in a FinishError, or in end of
// stream after a finish reason, is a normal end; any other error is returned unchanged.
ConsumeResult ConsumeGenerate(ChatStreamPtr stream);

// WithLogicalMessages stores the conversation as the agent sees it (before cache decoration) for
// the model client; LogicalMessagesFromContext reads it back, null when none was stored or the
// list is gone. The context refers to the list without holding it: it is the model call's, and
// lives while the call that stored it holds it (so that the call can hand the list on afterwards
// without a copy); nobody changes it while it is readable.
base::Context WithLogicalMessages(const base::Context& ctx, const std::shared_ptr<const std::vector<Message>>& messages);
const std::vector<Message>* LogicalMessagesFromContext(const base::Context& ctx);

// NewErrorMessageStream returns a stream whose every Delta is an empty message and err.
ChatStreamPtr NewErrorMessageStream(base::Error err);
// NewInvalidChatModel is the placeholder for a model a configuration cannot serve: its streams fail
// with "invalid model: NAME".
ChatModelPtr NewInvalidChatModel(std::string name);

}  // namespace rer_over::ollmagent::llm
