// The parameters of one model call. The parameter builders and the clients interpret them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rer-over/ollmagent/llm/gateway.h"
#include "base/json_box.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::llm {

// ArgumentMap holds free arguments by name, written in key order; each value is any JSON.
using ArgumentMap = std::map<std::string, base::json::Box<nlohmann::ordered_json>, std::less<>>;

struct Parameters : GatewayParameters, SceneParameters {
  std::string AgentType;
  double TopP = 0;
  int TopK = 0;
  int MaxTokens = 0;
  double Temperature = 0;
  std::vector<std::string> Stop;
  ArgumentMap ExtendedArguments;  // "extended_llm_arguments": vendor-specific extras
  int AnswerFlag = 0;
  std::string ToolChoice;
  std::vector<FunctionTool> Tools;
  ThinkingType Thinking;
  ReasoningEffortType ReasoningEffort;
  std::string ContextID;
  ArgumentMap LLMArguments;  // raw arguments merged into the provider request
  std::optional<bool> ParallelToolCalls;
  std::string Version;
  bool DoSample = false;
  std::string OverwriteRequestModelName;
  bool NonStream = false;
  std::vector<Message> ObserveMessages;

  // Built, copied, moved and destroyed in message.cpp: inlined, the members' code was compiled
  // again in every unit that hands parameters on.
  Parameters();
  Parameters(const Parameters&);
  Parameters(Parameters&&) noexcept;
  Parameters& operator=(const Parameters&);
  Parameters& operator=(Parameters&&) noexcept;
  ~Parameters();

  // GetResourceType is ExtendedArguments["resource_type"] when it is a string, else empty.
  std::string GetResourceType() const;
};

}  // namespace rer_over::ollmagent::llm
