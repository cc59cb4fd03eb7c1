// The start options and results of the typed GenAI spans (genai.h), passed by value. Texts are
// optional: empty means absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unified-tracing/sdk/conventions/conventions.h"

namespace unified_tracing::sdk::tracer {

struct StartChatOpts {
  std::string Model;
  std::string Provider;
  std::string Operation;  // empty: "chat"
  std::string UserID;
  std::string AgentName;
  std::string ConversationID;
  std::string RequestID;
  std::string InputType;
  std::string OutputType;
  conventions::InputMessages InputMessages;
  conventions::SystemInstructions SystemInstructions;
  conventions::ToolDefinitions ToolDefinitions;
};

struct ChatResult {
  std::string ResponseModel;
  std::string ResponseID;
  conventions::OutputMessages OutputMessages;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t OutputImages = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  double Cost = 0;
  std::string CostCurrency;
  std::vector<std::string> FinishReasons;
  double DurationSeconds = 0;
  double StreamDurationSeconds = 0;  // 0: not streamed
};

struct StartExecuteToolOpts {
  std::string Name;
  std::string CallID;
  std::string Type;
  std::string Description;
  std::string InputJSON;
  std::string UserID;
  std::string AgentName;
  std::string ConversationID;
  std::string Model;
  bool InputNonPII = false;  // the arguments hold no personal data: not masked
};

struct ExecuteToolResult {
  std::string OutputJSON;
  conventions::ChatMessage ResultMessage;  // the tool-result message that goes back to the model
  int64_t OutputEstimateTokens = 0;
  bool OutputEstimateTokensSet = false;  // OutputEstimateTokens is used as given
  std::string Model;                     // whose tokenizer the estimate follows
  double DurationSeconds = 0;
  bool OutputNonPII = false;
};

struct StartRetrievalOpts {
  std::string DataSourceID;
  std::string UserID;
  std::string AgentName;
  std::string ConversationID;
};

struct RetrievalResult {
  conventions::RetrievalDocuments Documents;
};

struct StartInvokeAgentOpts {
  std::string Name;
  std::string AgentID;
  std::string Role;
  std::string Model;
  std::string Provider;
  std::string UserID;
  std::string ConversationID;
  conventions::AgentTopologyOpts Topology;
};

struct StartCreateAgentOpts {
  std::string Name;
  std::string AgentID;
  std::string Role;
  std::string Provider;
  std::string UserID;
  conventions::AgentTopologyOpts Topology;
};

struct StartEmbeddingsOpts {
  std::string Model;
  std::string Provider;
  std::string UserID;
  std::string AgentName;
  std::string ConversationID;
};

struct EmbeddingsResult {
  std::string ResponseModel;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t OutputImages = 0;
};

}  // namespace unified_tracing::sdk::tracer
