// Resolving a run's model reference into a configurer, and registering the client that serves it.
#include <cstdio>

#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/core/models/models.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::core::models {

namespace {

constexpr std::string_view backendVendor = "quillo_backend";
constexpr std::string_view chatCompletionsPath = "/api/public/v1/agent-runtime/chat/completions";

std::shared_ptr<telemetry::Recorder> noopRecorder() {
  static const auto r = std::make_shared<telemetry::NoopRecorder>();
  return r;
}

}  // namespace

std::string customVendor(const ModelRef& ref) {
  std::string joined;
  for (const std::string* part : {&ref.Provider, &ref.ModelName, &ref.Endpoint, &ref.APIKey}) {
    joined += *part;
    joined += '\0';
  }
  joined += ref.APIFormat;
  const std::string digest = rer_over::pkg::encrypt::SHA256(joined);
  std::string out = "quillo_custom_";
  char hex[3];
  for (size_t i = 0; i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<unsigned char>(digest[i])));
    out += hex;
  }
  return out;
}

void ModelCatalog::SetCredentialProvider(CredentialProvider credentials) {
  std::unique_lock g(mu_);
  credentials_ = std::move(credentials);
}

void ModelCatalog::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  std::unique_lock g(mu_);
  recorder_ = std::move(recorder);
}

void ModelCatalog::SetBackendIdentity(GatewayIdentity identity) {
  std::unique_lock g(mu_);
  backendIdentity_ = std::move(identity);
}

void ModelCatalog::SetBackendRequestDumper(std::shared_ptr<BackendRequestDumper> dumper) {
  std::unique_lock g(mu_);
  dumper_ = std::move(dumper);
}

void ModelCatalog::SetClients(ClientTable* table, ClientConstructors constructors) {
  std::unique_lock g(mu_);
  clients_ = table ? table : &Clients();
  constructors_ = internal::completeConstructors(std::move(constructors));
}

std::string ModelCatalog::backendEndpoint() const {
  std::shared_lock g(mu_);
  std::string endpoint(base::TrimSpace(cfg_->LLM.Backend.Endpoint));
  if (endpoint.empty()) endpoint = quillo::internal::buildinfo::PublicAPIOrigin() + std::string(chatCompletionsPath);
  return endpoint;
}

std::string ModelCatalog::backendXCCRegion() const {
  std::shared_lock g(mu_);
  return std::string(base::TrimSpace(cfg_->BackendAPI.XCCRegion));
}

std::optional<CustomModelConfig> ModelCatalog::customModelByProviderAndName(std::string_view provider,
                                                                            std::string_view modelName) const {
  std::shared_lock g(mu_);
  for (const auto& m : core::CustomModelsOf(*cfg_)) {
    if (m.Provider == provider && m.ModelName == modelName) return m;
  }
  return std::nullopt;
}

std::shared_ptr<LocalModelConfiger> ModelCatalog::resolveDirect(const std::shared_ptr<telemetry::Recorder>& recorder,
                                                                const ModelRef& ref, int64_t streamIdleTimeoutSeconds) {
  const std::string vendor = customVendor(ref);
  LLMConfig c;
  c.Mode = "direct";
  c.ModelName = ref.ModelName;
  c.SupportMultimodal = ref.SupportMultimodal;
  c.DirectEndpoint = ref.Endpoint;
  c.DirectToken = ref.APIKey;
  c.DirectVendor = vendor;
  c.Reasoning = ref.Reasoning.value_or(true);
  c.ReasoningContentMode = ref.ReasoningContentMode;
  c.DirectAPIFormat = ref.APIFormat;
  c.DirectStreamIdleTimeoutSeconds = streamIdleTimeoutSeconds;
  auto configer = std::make_shared<LocalModelConfiger>(std::move(c), nullptr, recorder);

  ClientTable* table;
  ClientConstructors make;
  {
    std::shared_lock g(mu_);
    table = clients_;
    make = constructors_;
  }
  // The catalog's lock is not held while the table's is.
  // Every call of the model waits for its endpoint within the model's idle bound.
  auto bounded = [&](std::shared_ptr<ModelClient> client) {
    return make.WithIdleBound(std::move(client), streamIdleTimeoutSeconds, ref.APIFormat);
  };
  if (ref.APIFormat == "anthropic") {
    table->Register(vendor, [&] { return bounded(make.WithMetrics(make.Anthropic(vendor, ref.Endpoint, ref.APIKey), recorder, true)); });
  } else if (ref.APIFormat == "responses") {
    table->Register(vendor, [&] { return bounded(make.WithMetrics(make.Responses(vendor, ref.Endpoint, ref.APIKey), recorder, false)); });
  } else {
    table->RegisterAsReported([&] { return bounded(make.TelemetryDirect(vendor, ref.Endpoint, ref.APIKey, recorder)); });
  }
  return configer;
}

base::Result<Resolution> ModelCatalog::Resolve(const base::Context&, const ModelRef& requested) {
  std::shared_ptr<telemetry::Recorder> recorder;
  {
    std::shared_lock g(mu_);
    recorder = recorder_ ? recorder_ : noopRecorder();
  }

  if (!base::TrimSpace(requested.Endpoint).empty()) {
    refreshCustomModels();
    ModelRef ref = requested;
    int64_t idle = 0;
    if (auto stored = customModelByProviderAndName(requested.Provider, requested.ModelName)) {
      idle = stored->StreamIdleTimeoutSeconds;
      if (base::TrimSpace(ref.APIFormat).empty()) ref.APIFormat = stored->APIFormat;
      // The stored key was given for the stored endpoint: it goes nowhere else.
      if (base::TrimSpace(ref.APIKey).empty() &&
          normalizedEndpoint(ref.Endpoint) == normalizedEndpoint(stored->Endpoint)) {
        ref.APIKey = stored->APIKey;
      }
      if (!ref.SupportMultimodal) ref.SupportMultimodal = stored->SupportMultimodal;
    }
    auto n = normalizeDirectModel(ref);
    if (!n) return std::unexpected(n.error());
    auto configer = resolveDirect(recorder, *n, idle);
    return Resolution{std::move(configer), std::move(*n)};
  }

  auto validated = Validate(requested);
  if (!validated) return std::unexpected(validated.error());

  if (validated->Provider == BuiltinProvider) {
    const std::string endpoint = backendEndpoint();
    const std::string region = backendXCCRegion();
    GatewayIdentity identity;
    CredentialProvider credentials;
    std::shared_ptr<BackendRequestDumper> dumper;
    ClientTable* table;
    ClientConstructors make;
    {
      std::shared_lock g(mu_);
      identity = backendIdentity_;
      credentials = credentials_;
      dumper = dumper_;
      table = clients_;
      make = constructors_;
    }
    LLMConfig c;
    c.Mode = "backend";
    c.ModelName = validated->ModelName;
    c.SupportMultimodal = validated->SupportMultimodal;
    c.MaxNewTokens = validated->MaxNewTokens;
    c.MaxContextTokens = validated->MaxContextTokens;
    c.MaxInputTokens = validated->MaxInputTokens;
    c.BackendEndpoint = endpoint;
    c.BackendClientType = clientType_;
    c.BackendProductName = identity.ProductName;
    c.BackendIntentionCode = identity.IntentionCode;
    c.BackendXCCRegion = region;
    c.BackendRequestDumper = dumper;
    auto configer = std::make_shared<LocalModelConfiger>(std::move(c), credentials, recorder);
    table->Register(std::string(backendVendor), [&] {
      return make.Backend(BackendClientOptions{.Endpoint = endpoint,
                                               .Token = "",
                                               .Credentials = credentials,
                                               .ClientType = clientType_,
                                               .XCCRegion = region,
                                               .Dumper = dumper,
                                               .Recorder = recorder});
    });
    return Resolution{std::move(configer), std::move(*validated)};
  }

  auto stored = customModelByProviderAndName(validated->Provider, validated->ModelName);
  if (!stored) return std::unexpected(errModelNotFound);  // deleted since Validate
  ModelRef direct{.Provider = stored->Provider,
                  .ModelName = stored->ModelName,
                  .Endpoint = stored->Endpoint,
                  .APIKey = stored->APIKey,
                  .Reasoning = stored->Reasoning,
                  .ReasoningContentMode = stored->ReasoningContentMode,
                  .APIFormat = stored->APIFormat,
                  .SupportMultimodal = stored->SupportMultimodal || validated->SupportMultimodal};
  auto configer = resolveDirect(recorder, direct, stored->StreamIdleTimeoutSeconds);
  return Resolution{std::move(configer), std::move(*validated)};
}

}  // namespace quillo::core::models
