#include "quillo/core/agent/model_configer.h"

#include "base/intern_table.h"
#include "base/strings.h"
#include "quillo/core/agent/backend_client.h"
#include "quillo/core/agent/direct_chat_model.h"
#include "quillo/core/agent/idle_bound.h"
#include "adk/extagent/images/image_policy.h"
#include "quillo/core/agent/responses_chat_model.h"
#include "quillo/core/models/models.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/ollmagent/oteltracing/oteltracing.h"

namespace quillo::core::agent {

namespace {
// noopRecorder is the one recorder of no telemetry, which every part without a recorder shares: it
// holds nothing, and a part of every kept session made one of its own.
const std::shared_ptr<telemetry::Recorder>& noopRecorder() {
  static const auto& noop =
      *new std::shared_ptr<telemetry::Recorder>(std::make_shared<telemetry::NoopRecorder>());
  return noop;
}
}  // namespace

// shared holds what the setters change after the backend model is built; the model reads it
// through forwarders, so a setter never writes a field a running call reads.
struct LocalModelConfiger::shared {
  std::mutex mu;
  std::shared_ptr<telemetry::Recorder> recorder = noopRecorder();
  TokenProvider credentialProvider;

  std::shared_ptr<telemetry::Recorder> Recorder() {
    std::lock_guard g(mu);
    return recorder;
  }
};

namespace {

// forwardingRecorder hands every observation to the configer's current recorder.
class forwardingRecorder final : public telemetry::Recorder {
 public:
  using Source = std::function<std::shared_ptr<telemetry::Recorder>()>;
  explicit forwardingRecorder(Source source) : source_(std::move(source)) {}
  void AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) override {
    source_()->AddCounter(name, value, labels);
  }
  void ObserveHistogram(std::string_view name, double value, const std::vector<std::string>& labels) override {
    source_()->ObserveHistogram(name, value, labels);
  }
  void SetGauge(std::string_view name, double value, const std::vector<std::string>& labels) override {
    source_()->SetGauge(name, value, labels);
  }

 private:
  Source source_;
};

// sameSettings: the two records are alike in every member (the request dumper by identity).
bool sameSettings(const LLMConfig& a, const LLMConfig& b) {
  return a.Mode == b.Mode && a.ModelName == b.ModelName && a.SupportMultimodal == b.SupportMultimodal &&
         a.BackendEndpoint == b.BackendEndpoint && a.BackendToken == b.BackendToken &&
         a.BackendClientType == b.BackendClientType && a.BackendProductName == b.BackendProductName &&
         a.BackendIntentionCode == b.BackendIntentionCode && a.BackendXCCRegion == b.BackendXCCRegion &&
         a.BackendRequestDumper == b.BackendRequestDumper && a.DirectEndpoint == b.DirectEndpoint &&
         a.DirectToken == b.DirectToken && a.DirectVendor == b.DirectVendor && a.Reasoning == b.Reasoning &&
         a.ReasoningContentMode == b.ReasoningContentMode && a.DirectAPIFormat == b.DirectAPIFormat &&
         a.DirectStreamIdleTimeoutSeconds == b.DirectStreamIdleTimeoutSeconds &&
         a.MaxNewTokens == b.MaxNewTokens && a.MaxContextTokens == b.MaxContextTokens &&
         a.MaxInputTokens == b.MaxInputTokens;
}
// A member added to the record must be compared above, or two settings that differ in it would
// share one record.
static_assert(sizeof(LLMConfig) == 480, "compare the new member of LLMConfig in sameSettings");

// sharedSettings is the one live record of a model's settings: every session's configer of that
// model holds it (each run of each kept session made a copy of its own, some 600 bytes in a few
// blocks). A record goes with its last configer.
std::shared_ptr<const LLMConfig> sharedSettings(const LLMConfig& cfg) {
  static auto& t = *new base::InternTable<LLMConfig>;  // never destroyed: configers may outlive it
  if (auto kept = t.Find([&cfg](const LLMConfig& held) { return sameSettings(held, cfg); })) return kept;
  return t.Keep(std::shared_ptr<const LLMConfig>(new LLMConfig(cfg)), sameSettings);
}

std::string backendModelName(const LLMConfig* cfg) {
  std::string name = cfg ? std::string(base::TrimSpace(cfg->ModelName)) : std::string();
  return name.empty() ? std::string("pro") : name;
}

}  // namespace

llm::ModelConfig backendModelConfig(std::string_view name, bool multimodal, int64_t maxContextTokens,
                                    int64_t maxInputTokens, int64_t maxNewTokens) {
  return llm::NewChatModelConfigFromOptions({.Provider = std::string(BackendVendor),
                                             .Name = std::string(name),
                                             .SupportMultimodal = multimodal,
                                             .SupportReasoningInHistory = true,
                                             .ReasoningContentMode = std::string(llm::ReasoningContentModeKeepAll),
                                             .MaxContextTokens = maxContextTokens,
                                             .MaxInputTokens = maxInputTokens,
                                             .MaxNewTokens = maxNewTokens,
                                             .AlwaysSendReasoningContent = false})
      .WithVendor(BackendVendor);
}

llm::ModelConfig DirectModelConfig(std::string_view vendor, std::string_view modelName, bool reasoning,
                                   std::string_view reasoningContentMode, bool multimodal) {
  return models::DirectModelConfig(vendor, modelName, reasoning, reasoningContentMode, multimodal);
}

LocalModelConfiger::LocalModelConfiger(std::shared_ptr<const LLMConfig> cfg, std::string backendBaseURL)
    : cfg_(std::move(cfg)),
      backendBaseURL_(backendBaseURL.empty() ? ::quillo::internal::buildinfo::PublicAPIOrigin() : std::move(backendBaseURL)),
      shared_(std::make_shared<shared>()) {}

std::shared_ptr<LocalModelConfiger> NewLocalModelConfiger(const models::LocalModelConfiger& resolved,
                                                          std::string backendBaseURL) {
  auto c = std::make_shared<LocalModelConfiger>(sharedSettings(resolved.Config()), std::move(backendBaseURL));
  c->SetCredentialProvider(internal::sessionTokens(resolved.Credentials()));
  c->SetTelemetryRecorder(resolved.Recorder());
  return c;
}

void LocalModelConfiger::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  std::lock_guard g(shared_->mu);
  shared_->recorder = recorder ? std::move(recorder) : noopRecorder();
}

void LocalModelConfiger::SetCredentialProvider(TokenProvider provider) {
  std::lock_guard g(shared_->mu);
  shared_->credentialProvider = std::move(provider);
}

bool LocalModelConfiger::direct() const {
  return cfg_ && cfg_->Mode == LLMModeDirect && !base::TrimSpace(cfg_->ModelName).empty();
}

LLMMode LocalModelConfiger::Mode() const { return std::string(direct() ? LLMModeDirect : LLMModeBackend); }

base::Result<ModelConfigAnswer> LocalModelConfiger::GetModelConfig(const base::Context&, const std::string&,
                                                                   const std::string&) {
  return modelConfig();
}

ModelConfigAnswer LocalModelConfiger::modelConfig() const {
  if (!direct()) {
    const std::string name = backendModelName(cfg_.get());
    const LLMConfig none;
    const LLMConfig& c = cfg_ ? *cfg_ : none;
    return ModelConfigAnswer{.Config = backendModelConfig(name, c.SupportMultimodal, c.MaxContextTokens,
                                                          c.MaxInputTokens, c.MaxNewTokens),
                             .Thinking = "enabled",
                             .ModelName = name};
  }
  const std::string name(base::TrimSpace(cfg_->ModelName));
  llm::ModelConfig mc =
      DirectModelConfig(cfg_->DirectVendor, name, cfg_->Reasoning, cfg_->ReasoningContentMode, cfg_->SupportMultimodal);
  std::string mode = mc.Fields().reasoningContentMode;
  if (mode.empty()) {
    mode = mc.SupportReasoningInHistory() ? std::string(llm::ReasoningContentModeDiscardPreviousTurns)
                                          : std::string(llm::ReasoningContentModeDiscardAll);
  }
  return ModelConfigAnswer{.Config = std::move(mc),
                           .Thinking = mode == llm::ReasoningContentModeDiscardAll ? "disabled" : "enabled",
                           .ModelName = name};
}

llm::GatewayParameters LocalModelConfiger::GetGatewayParams(const base::Context&, const std::string& category,
                                                            const std::string& extraText,
                                                            const std::string& uiPosition) {
  return gatewayParams(category, extraText, uiPosition);
}

llm::GatewayParameters LocalModelConfiger::gatewayParams(std::string_view category,
                                                         std::string_view extraText,
                                                         std::string_view uiPosition) const {
  const bool backend = !direct();
  std::string clientType;
  if (backend && cfg_) clientType = std::string(base::TrimSpace(cfg_->BackendClientType));
  if (clientType.empty()) clientType = std::string(DefaultClientType);
  llm::GatewayParameters p = llm::BuildGatewayParameters({.ClientType = clientType,
                                                          .Category = std::string(category),
                                                          .ExtraText = std::string(extraText),
                                                          .Mode = "expert",
                                                          .UIPosition = std::string(uiPosition)});
  if (backend) {
    p.ProductName = cfg_ ? cfg_->BackendProductName : std::string();
    p.IntentionCode = cfg_ ? cfg_->BackendIntentionCode : std::string();
  }
  return p;
}

llm::GatewayParameters LocalModelConfiger::GetGatewayParameters(const base::Context&,
                                                                std::string_view category,
                                                                std::string_view extraText, std::string_view,
                                                                std::string_view uiPosition) const {
  return gatewayParams(category, extraText, uiPosition);
}

base::Result<llm::ChatModelPtr> LocalModelConfiger::GetChatModel() {
  if (direct()) return directModel();
  std::lock_guard g(buildMu_);
  if (!backendModel_) {
    const LLMConfig none;
    const LLMConfig& c = cfg_ ? *cfg_ : none;
    std::string endpoint(base::TrimSpace(c.BackendEndpoint));
    if (endpoint.empty()) endpoint = std::string(base::TrimRight(backendBaseURL_, "/")) + std::string(BackendChatPath);
    auto model = NewBackendChatModel(endpoint, c.BackendToken, backendModelName(cfg_.get()));
    model->SetSupportMultimodal(c.SupportMultimodal);
    // The model asks the configer for the provider and the recorder on every call, so a later
    // setter reaches it without writing into a model that runs.
    model->SetCredentialProvider([s = shared_]() -> credentials::TokenPtr {
      TokenProvider provider;
      {
        std::lock_guard g(s->mu);
        provider = s->credentialProvider;
      }
      return provider ? provider() : nullptr;
    });
    std::string clientType(base::TrimSpace(c.BackendClientType));
    if (clientType.empty()) clientType = std::string(DefaultClientType);
    model->SetClientType(base::TrimSpace(clientType));
    model->SetXCCRegion(c.BackendXCCRegion);
    model->SetRequestDumper(c.BackendRequestDumper);
    model->SetMaxTokens(c.MaxNewTokens, c.MaxContextTokens);
    model->SetTelemetryRecorder(std::make_shared<forwardingRecorder>([s = shared_] { return s->Recorder(); }));
    backendModel_ = std::move(model);
  }
  return llm::ChatModelPtr(backendModel_);
}

base::Result<llm::ChatModelPtr> LocalModelConfiger::directModel() {
  llm::ChatModelPtr kept;
  {
    std::lock_guard g(buildMu_);
    if (!directModel_) {
      const ModelConfigAnswer mc = modelConfig();
      const LLMConfig& c = *cfg_;
      if (c.DirectAPIFormat == "anthropic") {
        auto m = NewAnthropicChatModel(c.DirectVendor, c.DirectEndpoint, c.DirectToken, &mc.Config);
        if (!m) return std::unexpected(base::Errorf("create anthropic chat model: %w", m.error()));
        directModel_ = std::move(*m);
      } else if (c.DirectAPIFormat == "responses") {
        auto m = NewResponsesChatModel(c.DirectVendor, c.DirectEndpoint, c.DirectToken, &mc.Config);
        if (!m) return std::unexpected(base::Errorf("create responses chat model: %w", m.error()));
        directModel_ = std::move(*m);
      } else {
        auto m = NewDirectChatModel(c.DirectVendor, c.DirectEndpoint, c.DirectToken, &mc.Config);
        if (!m) return std::unexpected(base::Errorf("create direct chat model: %w", m.error()));
        directModel_ = std::move(*m);
      }
      directModel_ = NewIdleBoundChatModel(std::move(directModel_), StreamIdleBound(c.DirectStreamIdleTimeoutSeconds),
                                           IdleErrorCode(c.DirectAPIFormat));
    }
    kept = directModel_;
  }
  // A fresh adapter each time: it holds no state. The chat middleware makes each call a chat span
  // while client tracing is on.
  auto adapter = adk::extagent::common::WithImageURLAdapterFetcher(std::move(kept), adk::extagent::common::Fetcher{.Origins = {backendBaseURL_}});
  return rer_over::ollmagent::modelkit::WrapChatModel(std::move(adapter));
}

}  // namespace quillo::core::agent
