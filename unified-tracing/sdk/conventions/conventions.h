// The GenAI vocabulary the tracer, the typed spans and the content pipeline share: the records in
// which conversation content travels (input and output messages, system instructions, tool
// definitions, retrieval documents and their parts) with their canonical JSON form, and the span
// attributes of an agent's place in a multi-agent run.
//
//   conventions::InputMessages in{{.Role = "user", .Parts = {conventions::TextPart{.Content = "hi"}}}};
//   conventions::Marshal(in);  // [{"role":"user","parts":[{"type":"text","content":"hi"}]}]
//
// The canonical JSON is compact, members in record order (empty ones left out where a record
// says so), <, > and & written \u003c, \u003e, \u0026, U+2028/U+2029 escaped and invalid UTF-8
// replaced by U+FFFD. Message ids and the pipeline's size estimates depend on exactly this form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "unified-tracing/sdk/otel/otel.h"

namespace unified_tracing::sdk::conventions {

// RawJSON is one JSON value already encoded; it is written compacted, its tokens as they are.
struct RawJSON {
  std::string Text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// JSONValue is a free JSON member of a part: absent, a text (written as a JSON string) or encoded
// JSON. Only a text is ever sanitized; structured values pass as they are.
using JSONValue = std::variant<std::monostate, std::string, RawJSON>;

struct TextPart {
  std::string Type = "text";
  std::string Content;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};

struct ReasoningPart {
  std::string Type = "reasoning";
  std::string Content;
  friend bool operator==(const ReasoningPart&, const ReasoningPart&) = default;
};

struct ToolCallRequestPart {
  std::string Type = "tool_call";
  std::string ID;  // left out when empty
  std::string Name;
  JSONValue Arguments;  // left out when absent
  friend bool operator==(const ToolCallRequestPart&, const ToolCallRequestPart&) = default;
};

struct ToolCallResponsePart {
  std::string Type = "tool_call_response";
  std::string ID;      // left out when empty
  JSONValue Response;  // always written; null when absent
  friend bool operator==(const ToolCallResponsePart&, const ToolCallResponsePart&) = default;
};

struct ServerToolCallPart {
  std::string Type = "server_tool_call";
  std::string ID;  // left out when empty
  std::string Name;
  RawJSON ServerToolCall;  // empty text: null
  friend bool operator==(const ServerToolCallPart&, const ServerToolCallPart&) = default;
};

struct ServerToolCallResponsePart {
  std::string Type = "server_tool_call_response";
  std::string ID;                  // left out when empty
  RawJSON ServerToolCallResponse;  // empty text: null
  friend bool operator==(const ServerToolCallResponsePart&, const ServerToolCallResponsePart&) = default;
};

struct BlobPart {
  std::string Type = "blob";
  std::string MimeType;  // left out when empty
  std::string Modality;  // "image" for images
  std::string Content;
  friend bool operator==(const BlobPart&, const BlobPart&) = default;
};

struct FilePart {
  std::string Type;
  std::string MimeType;  // left out when empty
  std::string Modality;
  std::string FileID;
  friend bool operator==(const FilePart&, const FilePart&) = default;
};

struct UriPart {
  std::string Type = "uri";
  std::string MimeType;  // left out when empty
  std::string Modality;
  std::string Uri;
  friend bool operator==(const UriPart&, const UriPart&) = default;
};

// GenericPart is a part held as raw JSON text, written exactly as held.
struct GenericPart {
  std::string Raw;
  friend bool operator==(const GenericPart&, const GenericPart&) = default;
};

// Part is one part of a message; the empty part is written as null.
using Part = std::variant<std::monostate, TextPart, ReasoningPart, ToolCallRequestPart, ToolCallResponsePart,
                          ServerToolCallPart, ServerToolCallResponsePart, BlobPart, FilePart, UriPart, GenericPart>;

struct ChatMessage {
  std::string ID;  // left out when empty
  std::string Role;
  std::optional<std::vector<Part>> Parts;  // absent: null
  std::string Name;                        // left out when empty
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct OutputMessage {
  std::string ID;  // left out when empty
  std::string Role;
  std::optional<std::vector<Part>> Parts;  // absent: null
  std::string Name;                        // left out when empty
  std::string FinishReason;                // always written
  friend bool operator==(const OutputMessage&, const OutputMessage&) = default;
};

struct RetrievalDocument {
  std::string ID;
  double Score = 0;
  friend bool operator==(const RetrievalDocument&, const RetrievalDocument&) = default;
};

struct FunctionToolDefinition {
  std::string Type;
  std::string Name;
  std::string Description;  // left out when empty
  JSONValue Parameters;     // left out when absent
  friend bool operator==(const FunctionToolDefinition&, const FunctionToolDefinition&) = default;
};

using InputMessages = std::vector<ChatMessage>;
using OutputMessages = std::vector<OutputMessage>;
using SystemInstructions = std::vector<Part>;
using ToolDefinitions = std::vector<FunctionToolDefinition>;
using RetrievalDocuments = std::vector<RetrievalDocument>;

// Marshal writes the canonical JSON of a record or list. It fails only when a raw JSON value (or a
// GenericPart) is not one valid JSON value, or a score is not a finite number.
base::Result<std::string> Marshal(const Part& part);
base::Result<std::string> Marshal(const ChatMessage& m);
base::Result<std::string> Marshal(const OutputMessage& m);
base::Result<std::string> Marshal(const InputMessages& list);
base::Result<std::string> Marshal(const OutputMessages& list);
base::Result<std::string> Marshal(const SystemInstructions& list);
base::Result<std::string> Marshal(const ToolDefinitions& list);
base::Result<std::string> Marshal(const RetrievalDocuments& list);

// Unmarshal reads records back from JSON. A part of a masked kind (text, reasoning, tool call, tool
// call response) that holds only its own members comes back as its record; any other part as a
// GenericPart of its compact JSON, keys in byte order.
base::Result<InputMessages> UnmarshalInputMessages(std::string_view text);
base::Result<OutputMessages> UnmarshalOutputMessages(std::string_view text);
base::Result<ChatMessage> UnmarshalChatMessage(std::string_view text);
base::Result<Part> UnmarshalPart(std::string_view text);

// Span names of the typed spans: the operation, then one blank and the qualifier when it is not empty.
std::string spanLabel(std::string_view operation, std::string_view qualifier);
std::string ChatSpanName(std::string_view model);
std::string ExecuteToolSpanName(std::string_view tool);
std::string RetrievalSpanName(std::string_view dataSourceID);
std::string InvokeAgentSpanName(std::string_view agent);
std::string CreateAgentSpanName(std::string_view agent);
std::string EmbeddingsSpanName(std::string_view model);

// AgentTopologyOpts is an agent's place in a multi-agent run.
struct AgentTopologyOpts {
  std::string Parent;
  std::string ParallelGroup;
  std::optional<int64_t> Iteration;
  std::string GraphType;
  std::optional<int64_t> NodeCount;
};

// AgentTopologyAttrs: "gen_ai.agent.parent", "gen_ai.agent.parallel_group",
// "gen_ai.agent.iteration" (whenever given), "gen_ai.agent.graph_type", "gen_ai.agent.node_count"
// (when above 0), in this order, each only when set.
std::vector<otel::Attribute> AgentTopologyAttrs(const AgentTopologyOpts& opts);

}  // namespace unified_tracing::sdk::conventions
