// The model configer: for one resolved model of the app-server, which mode it runs in (the
// backend's own models or a user-configured endpoint), the model configuration and thinking
// setting the agent uses, the gateway identity of its calls and the chat model that serves them.
//
//   agent::LocalModelConfiger configer(std::make_shared<agent::LLMConfig>(cfg));
//   auto [modelCfg, thinking, name] = *configer.GetModelConfig(ctx, "", "");
//   auto model = configer.GetChatModel();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/agent/backend_chat_model.h"
#include "quillo/core/agent/model_config_source.h"
#include "quillo/core/custom_models.h"
#include "quillo/core/models/clients.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/model_config.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::agent {

using LLMMode = std::string;
inline constexpr std::string_view LLMModeBackend = "backend";
inline constexpr std::string_view LLMModeDirect = "direct";
using APIFormat = std::string;

// NormalizeAPIFormat trims and lower-cases a wire format: "" gives "chat_completions";
// "chat_completions", "responses" and "anthropic" pass; anything else fails with
// `invalid api_format "..." (want chat_completions, responses or anthropic)`. One function serves
// the configuration, the model catalogue and the configer.
using core::NormalizeAPIFormat;

// LLMConfig is what the model catalogue fills for one resolved model (Mode "backend" or
// "direct"; in backend mode a blank ModelName means "pro", a blank BackendEndpoint the backend
// base address + BackendChatPath, a blank BackendClientType "quillo_perch"; DirectAPIFormat is
// already normalised; limits of 0 or less mean the defaults).
using LLMConfig = models::LLMConfig;

// BackendChatPath is the backend's chat-completions path under its base address.
inline constexpr std::string_view BackendChatPath = "/api/public/v1/agent-runtime/chat/completions";
// DefaultClientType is the gateway client type when none is configured.
inline constexpr std::string_view DefaultClientType = "quillo_perch";

// LocalModelConfiger answers the model questions of one resolved model. The chat models are built
// once, on first use, under the configer's lock, so runs asking at once share one; the setters
// may be called at any time: the kept backend model reads the current recorder and credential
// provider through the configer.
class LocalModelConfiger final : public ModelConfigSource {
 public:
  // cfg may be null: backend mode with all defaults. backendBaseURL is the backend's base address
  // (the default endpoint's and the image short links' origin); empty means the built-in origin.
  explicit LocalModelConfiger(std::shared_ptr<const LLMConfig> cfg, std::string backendBaseURL = {});

  // SetTelemetryRecorder: null installs the no-op recorder.
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);
  void SetCredentialProvider(TokenProvider provider);

  // Mode is "direct" only for settings in direct mode with a non-blank model name.
  LLMMode Mode() const override;
  base::Result<ModelConfigAnswer> GetModelConfig(const base::Context& ctx, const std::string& agentName,
                                                 const std::string& sceneName) override;
  llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& category,
                                          const std::string& extraText,
                                          const std::string& uiPosition) override;
  // GetGatewayParameters ignores its third text.
  llm::GatewayParameters GetGatewayParameters(const base::Context& ctx, std::string_view category,
                                              std::string_view extraText, std::string_view unused,
                                              std::string_view uiPosition) const;
  // GetChatModel: the kept backend model as it is; in direct mode the kept model behind a fresh
  // image adapter (and the tracing chat model when a tracer is installed). A failed build is not
  // kept: the next call tries again.
  base::Result<llm::ChatModelPtr> GetChatModel();

  const std::string& BackendBaseURL() const { return backendBaseURL_; }
  // Settings is the record the configer answers from (null: all defaults); the configers
  // NewLocalModelConfiger makes of equal settings share one.
  const LLMConfig* Settings() const { return cfg_.get(); }

 private:
  bool direct() const;
  // modelConfig is GetModelConfig's answer, which depends on the configuration alone.
  ModelConfigAnswer modelConfig() const;
  llm::GatewayParameters gatewayParams(std::string_view category, std::string_view extraText,
                                       std::string_view uiPosition) const;
  base::Result<llm::ChatModelPtr> directModel();

  struct shared;  // the recorder and credential provider, read by the kept backend model
  std::shared_ptr<const LLMConfig> cfg_;
  std::string backendBaseURL_;
  std::shared_ptr<shared> shared_;
  std::mutex buildMu_;  // held while a kept model is built
  std::shared_ptr<BackendChatModel> backendModel_;
  llm::ChatModelPtr directModel_;
};

// NewLocalModelConfiger is the configer of a model the catalogue resolved: its settings (one
// record for every configer of equal settings), its session credential and its recorder.
std::shared_ptr<LocalModelConfiger> NewLocalModelConfiger(const models::LocalModelConfiger& resolved,
                                                          std::string backendBaseURL = {});

// backendModelConfig is the configuration of a backend model: provider and vendor
// "quillo_backend", reasoning kept ("keep_all").
llm::ModelConfig backendModelConfig(std::string_view name, bool multimodal, int64_t maxContextTokens,
                                    int64_t maxInputTokens, int64_t maxNewTokens);
// DirectModelConfig is the configuration of a user's endpoint: the vendor as provider (and
// vendor when not empty), default limits. The model catalogue's test builds the same one.
llm::ModelConfig DirectModelConfig(std::string_view vendor, std::string_view modelName, bool reasoning,
                                   std::string_view reasoningContentMode, bool multimodal);

}  // namespace quillo::core::agent
