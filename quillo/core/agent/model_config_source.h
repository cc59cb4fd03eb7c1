// What the session's host asks of its model configuration: the configuration and thinking setting
// of a model call, the mode, and the gateway parameters of a scene. The resolved model's configer
// (model_configer.h) answers them itself.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/model_config.h"

namespace quillo::core::agent {

// ModelConfigAnswer is the model configuration of a model call.
struct ModelConfigAnswer {
  rer_over::ollmagent::llm::ModelConfig Config;
  std::string Thinking;  // the thinking type: "enabled" or "disabled"
  std::string ModelName;
};

// ModelConfigSource is what the host's context manager needs of the session's model configuration.
class ModelConfigSource {
 public:
  virtual ~ModelConfigSource() = default;
  virtual base::Result<ModelConfigAnswer> GetModelConfig(const base::Context& ctx,
                                                         const std::string& agentName,
                                                         const std::string& sceneName) = 0;
  // Mode is "direct" or "backend".
  virtual std::string Mode() const = 0;
  virtual rer_over::ollmagent::llm::GatewayParameters GetGatewayParams(const base::Context& ctx,
                                                                       const std::string& scene,
                                                                       const std::string& text,
                                                                       const std::string& uiPosition) = 0;
};

}  // namespace quillo::core::agent
