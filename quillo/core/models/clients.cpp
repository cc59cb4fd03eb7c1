#include "quillo/core/models/clients.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::core::models {

std::string LocalModelConfiger::Mode() const {
  if (cfg_.Mode == "direct" && !base::TrimSpace(cfg_.ModelName).empty()) return "direct";
  return "backend";
}

namespace llm = rer_over::ollmagent::llm;

std::shared_ptr<llm::ASRFileModel> ModelClient::ASRFileModel(const ModelConfig& cfg) {
  return llm::NewInvalidASRFileModel(cfg.Name());
}
std::shared_ptr<llm::ASRModel> ModelClient::ASRModel(const ModelConfig&) { return llm::NewInvalidASRModel(); }
llm::ChatModelPtr ModelClient::ChatModel(const ModelConfig& cfg) { return llm::NewInvalidChatModel(cfg.Name()); }
std::shared_ptr<llm::EmbeddingModel> ModelClient::EmbeddingModel(const ModelConfig& cfg) {
  return llm::NewInvalidEmbeddingModel(cfg.Name());
}
rer_over::ollmagent::modelkit::TracerPtr ModelClient::GetTracer() const {
  std::lock_guard g(tracerMu_);
  return tracer_;
}
std::shared_ptr<llm::ImageEditModel> ModelClient::ImageEditModel(const ModelConfig& cfg) {
  return llm::NewInvalidImageEditModel(cfg.Name());
}
std::shared_ptr<llm::ImageModel> ModelClient::ImageModel(const ModelConfig& cfg) {
  return llm::NewInvalidImageModel(cfg.Name());
}
std::shared_ptr<llm::ImageSearchModel> ModelClient::ImageSearchModel(const ModelConfig& cfg) {
  return llm::NewInvalidImageSearchModel(cfg.Name());
}
std::shared_ptr<llm::SearchModel> ModelClient::SearchModel(const ModelConfig& cfg) {
  return llm::NewInvalidSearchModel(cfg.Name());
}
void ModelClient::SetTracer(rer_over::ollmagent::modelkit::TracerPtr tracer) {
  std::lock_guard g(tracerMu_);
  tracer_ = std::move(tracer);
}
std::shared_ptr<llm::TTSModel> ModelClient::TTSModel(const ModelConfig& cfg) {
  return llm::NewInvalidTTSModel(cfg.Name());
}
std::shared_ptr<llm::VideoModel> ModelClient::VideoModel(const ModelConfig& cfg) {
  return llm::NewInvalidVideoModel(cfg.Name());
}

namespace internal {

namespace {

// settingsClient stands in for a client the model layer has not supplied: it knows its name only.
class settingsClient final : public ModelClient {
 public:
  explicit settingsClient(std::string vendor) : vendor_(std::move(vendor)) {}
  std::string Vendor() const override { return vendor_; }

 private:
  std::string vendor_;
};

}  // namespace

ClientConstructors completeConstructors(ClientConstructors c) {
  if (!c.Backend) {
    c.Backend = [](const BackendClientOptions&) { return std::make_shared<settingsClient>("quillo_backend"); };
  }
  auto direct = [](const std::string& vendor, const std::string&, const std::string&) -> std::shared_ptr<ModelClient> {
    return std::make_shared<settingsClient>(vendor);
  };
  if (!c.Anthropic) c.Anthropic = direct;
  if (!c.Responses) c.Responses = direct;
  if (!c.WithMetrics) {
    c.WithMetrics = [](std::shared_ptr<ModelClient> inner, std::shared_ptr<telemetry::Recorder>, bool) { return inner; };
  }
  if (!c.WithIdleBound) {
    c.WithIdleBound = [](std::shared_ptr<ModelClient> inner, int64_t, const std::string&) { return inner; };
  }
  if (!c.TelemetryDirect) {
    c.TelemetryDirect = [](const std::string& vendor, const std::string&, const std::string&,
                           std::shared_ptr<telemetry::Recorder>) -> std::shared_ptr<ModelClient> {
      return std::make_shared<settingsClient>(vendor);
    };
  }
  return c;
}

}  // namespace internal

}  // namespace quillo::core::models
