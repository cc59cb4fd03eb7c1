// The GenAI span tracer the agent runtime starts its exported spans through: typed starts for an
// agent invocation, an agent's creation, a chat call and a tool execution, their span handles with
// their Complete operations, start and end options, and the content pipeline that encodes
// conversation content on spans.
//
// Two implementations live here: NoopTracer (spans that never record, no content pipeline, the
// empty stage set) and RecordingTracer (recording.h), the double tests read back. The process-wide
// tracer is reached through sdktracer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/otel/otel.h"
#include "unified-tracing/sdk/tracer/tracer.h"

namespace rer_over::ollmagent::sdktracer {

// Attributes, status codes and span contexts are the span layer's; the end options are the SDK
// tracer's.
namespace otel = ::unified_tracing::sdk::otel;
using otel::Attribute;
using otel::AttributeValue;
using otel::BoolAttribute;
using otel::BoolSliceAttribute;
using otel::Float64Attribute;
using otel::Float64SliceAttribute;
using otel::Int64Attribute;
using otel::Int64SliceAttribute;
using otel::SpanContext;
using otel::StatusCode;
using otel::StringAttribute;
using otel::StringSliceAttribute;

// Start options.
struct StartConfig {
  std::vector<Attribute> Attributes;
};
using StartOption = std::function<void(StartConfig&)>;
// WithAttributes adds attributes to the span at its start.
StartOption WithAttributes(std::vector<Attribute> attrs);

// End options: WithError(err) ends a span failed with err; an error type given with it becomes the
// span's "error.type".
using EndConfig = ::unified_tracing::sdk::tracer::endConfig;
using EndOption = ::unified_tracing::sdk::tracer::EndOption;
using ::unified_tracing::sdk::tracer::WithError;
// ApplyEndOptions folds the options, in order, into one EndConfig.
EndConfig ApplyEndOptions(const std::vector<EndOption>& opts);

// The GenAI message form of span content.
struct MessagePart {
  std::string Type;       // "text", "reasoning" or "tool_call"
  std::string Content;    // text and reasoning parts
  std::string ID;         // tool_call parts
  std::string Name;       // tool_call parts
  std::string Arguments;  // tool_call parts; empty when absent
  friend bool operator==(const MessagePart&, const MessagePart&) = default;
};

struct Message {
  std::string Role;
  std::vector<MessagePart> Parts;
  std::string FinishReason;
  std::string ID;
  std::string Name;
  friend bool operator==(const Message&, const Message&) = default;
};

using FinishReason = std::string;

struct InvokeAgentOptions {
  std::string Name;
  std::string AgentID;
  std::string Role;
  std::string Model;
  std::string Provider;
  std::string UserID;
  std::string ConversationID;
};

struct CreateAgentOptions {
  std::string Name;  // the agent's name
  std::string AgentID;
  std::string Role;
  std::string Provider;
  std::string UserID;
  std::string Topology;
};

struct ChatOptions {
  std::string Model;
  std::string Provider;
  std::string Operation;  // "chat" when empty
  std::string UserID;
  std::string AgentName;
  std::string ConversationID;
  std::string RequestID;
  std::string InputType;
  std::string OutputType;
  std::vector<Message> InputMessages;
  std::vector<MessagePart> SystemInstructions;
  std::string ToolDefinitions;  // JSON text
};

struct ChatResult {
  std::string ResponseModel;
  std::string ResponseID;
  std::vector<Message> OutputMessages;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t OutputImages = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  double Cost = 0;
  std::string CostCurrency;
  std::vector<FinishReason> FinishReasons;
  double DurationSeconds = 0;
  double StreamDurationSeconds = 0;
};

struct ExecuteToolOptions {
  std::string Name;
  std::string CallID;
  std::string Type;
  std::string Description;
  std::string InputJSON;
  std::string UserID;
  std::string AgentName;
  std::string ConversationID;
  std::string Model;
  bool InputNonPII = false;
};

struct ExecuteToolResult {
  std::string OutputJSON;
  std::string ResultMessage;
  int64_t OutputEstimateTokens = 0;
  bool OutputEstimateTokensSet = false;
  std::string Model;
  double DurationSeconds = 0;
  bool OutputNonPII = false;
};

// Span is a started GenAI span; every operation may be called from any thread.
class Span {
 public:
  virtual ~Span() = default;
  virtual bool IsRecording() const = 0;
  virtual sdktracer::SpanContext SpanContext() const = 0;
  virtual void SetAttributes(std::vector<Attribute> attrs) = 0;
  virtual void SetStatus(StatusCode code, std::string description) = 0;
  // RecordError marks the span failed: error status with the error's text, and the error recorded
  // with its "error.type".
  virtual void RecordError(const base::Error& err) = 0;
  virtual void End(std::vector<EndOption> opts = {}) = 0;
};

class InvokeAgentSpan : public virtual Span {
 public:
  // Complete ends the span, first marking it failed with the WithError error when one is given.
  virtual void Complete(std::vector<EndOption> opts = {}) = 0;
};

class CreateAgentSpan : public virtual Span {
 public:
  // Complete applies the end options and ends the span.
  virtual void Complete(std::vector<EndOption> opts = {}) = 0;
};

class ChatSpan : public virtual Span {
 public:
  // SetTTFT records the time to the first token; values not above 0 are ignored.
  virtual void SetTTFT(double seconds) = 0;
  // SetStreamComplete records how a stream ended; an empty status is ignored.
  virtual void SetStreamComplete(std::string status) = 0;
  // Complete records the response and usage of result and ends the span.
  virtual void Complete(std::vector<EndOption> opts, const ChatResult& result) = 0;
};

class ExecuteToolSpan : public virtual Span {
 public:
  // Complete records result and ends the span; with WithError it ends failed with that error.
  virtual void Complete(const ExecuteToolResult& result, std::vector<EndOption> opts = {}) = 0;
};

using SpanPtr = std::shared_ptr<Span>;
using InvokeAgentSpanPtr = std::shared_ptr<InvokeAgentSpan>;
using CreateAgentSpanPtr = std::shared_ptr<CreateAgentSpan>;
using ChatSpanPtr = std::shared_ptr<ChatSpan>;
using ExecuteToolSpanPtr = std::shared_ptr<ExecuteToolSpan>;

// StageSet is the content processor's stage bits.
using StageSet = ::unified_tracing::sdk::pipeline::Stage;
inline constexpr StageSet StageSanitize = ::unified_tracing::sdk::pipeline::StageSanitize;
inline constexpr StageSet StageCompress = ::unified_tracing::sdk::pipeline::StageCompress;
inline constexpr StageSet StageEncrypt = ::unified_tracing::sdk::pipeline::StageEncrypt;

// PipelineInfo is a tracer's content processor (null when it has none) and its stage set.
struct PipelineInfo {
  ::unified_tracing::sdk::pipeline::ProcessorPtr Pipeline;
  StageSet Stages = 0;
};

// GenAITracer starts GenAI spans. Each Start returns the context carrying the new span.
class GenAITracer {
 public:
  virtual ~GenAITracer() = default;
  virtual std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, std::string name,
                                                  std::vector<StartOption> opts = {}) const = 0;
  virtual std::pair<base::Context, InvokeAgentSpanPtr> StartInvokeAgent(const base::Context& ctx,
                                                                        InvokeAgentOptions opts) const = 0;
  virtual std::pair<base::Context, CreateAgentSpanPtr> StartCreateAgent(const base::Context& ctx,
                                                                        std::vector<StartOption> startOpts,
                                                                        CreateAgentOptions opts) const = 0;
  virtual std::pair<base::Context, ChatSpanPtr> StartChat(const base::Context& ctx,
                                                          std::vector<StartOption> startOpts,
                                                          ChatOptions opts) const = 0;
  virtual std::pair<base::Context, ExecuteToolSpanPtr> StartExecuteTool(const base::Context& ctx,
                                                                        ExecuteToolOptions opts) const = 0;
  virtual PipelineInfo Pipeline() const = 0;
};
using GenAITracerPtr = std::shared_ptr<const GenAITracer>;

// NoopTracer's spans never record; Start returns the context unchanged. It has no content pipeline
// and the empty stage set.
class NoopTracer final : public GenAITracer {
 public:
  std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, std::string name,
                                          std::vector<StartOption> opts = {}) const override;
  std::pair<base::Context, InvokeAgentSpanPtr> StartInvokeAgent(const base::Context& ctx,
                                                                InvokeAgentOptions opts) const override;
  std::pair<base::Context, CreateAgentSpanPtr> StartCreateAgent(const base::Context& ctx,
                                                                std::vector<StartOption> startOpts,
                                                                CreateAgentOptions opts) const override;
  std::pair<base::Context, ChatSpanPtr> StartChat(const base::Context& ctx,
                                                  std::vector<StartOption> startOpts,
                                                  ChatOptions opts) const override;
  std::pair<base::Context, ExecuteToolSpanPtr> StartExecuteTool(const base::Context& ctx,
                                                                ExecuteToolOptions opts) const override;
  PipelineInfo Pipeline() const override { return {}; }
};

}  // namespace rer_over::ollmagent::sdktracer
