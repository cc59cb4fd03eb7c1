#include "rer-over/ollmagent/modelkit/modelkit.h"

#include <shared_mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/credit/credit.h"
#include "rer-over/ollmagent/llm/catalog/catalog.h"
#include "rer-over/pkg/aerror/aerror.h"

namespace rer_over::ollmagent::modelkit {

namespace {

// settings holds the constructors and middlewares: written at start-up, read by every resolution.
struct settings {
  std::shared_mutex mu;
  ClientConstructors constructors;
  ChatModelMiddleware chat;
  ImageModelMiddleware image;
  VideoModelMiddleware video;
  ClientPtr defaultGateway;
};

settings& kit() {
  static settings s;
  return s;
}

ClientConstructors constructors() {
  std::shared_lock g(kit().mu);
  return kit().constructors;
}

llm::ChatModelPtr wrapChat(llm::ChatModelPtr m) {
  ChatModelMiddleware mw;
  {
    std::shared_lock g(kit().mu);
    mw = kit().chat;
  }
  return mw ? mw(std::move(m)) : m;
}

std::shared_ptr<llm::ImageModel> wrapImage(std::shared_ptr<llm::ImageModel> m) {
  ImageModelMiddleware mw;
  {
    std::shared_lock g(kit().mu);
    mw = kit().image;
  }
  return mw ? mw(std::move(m)) : m;
}

std::string orDefaultVendor(std::string_view vendor) {
  return vendor.empty() ? std::string(DefaultVendor) : std::string(vendor);
}

}  // namespace

std::shared_ptr<llm::ASRFileModel> ChatClient::ASRFileModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidASRFileModel(cfg.Name());
}
std::shared_ptr<llm::ASRModel> ChatClient::ASRModel(const llm::ModelConfig&) { return llm::NewInvalidASRModel(); }
std::shared_ptr<llm::EmbeddingModel> ChatClient::EmbeddingModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidEmbeddingModel(cfg.Name());
}
std::shared_ptr<llm::ImageEditModel> ChatClient::ImageEditModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidImageEditModel(cfg.Name());
}
std::shared_ptr<llm::ImageModel> ChatClient::ImageModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidImageModel(cfg.Name());
}
std::shared_ptr<llm::ImageSearchModel> ChatClient::ImageSearchModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidImageSearchModel(cfg.Name());
}
std::shared_ptr<llm::SearchModel> ChatClient::SearchModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidSearchModel(cfg.Name());
}
std::shared_ptr<llm::TTSModel> ChatClient::TTSModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidTTSModel(cfg.Name());
}
std::shared_ptr<llm::VideoModel> ChatClient::VideoModel(const llm::ModelConfig& cfg) {
  return llm::NewInvalidVideoModel(cfg.Name());
}

ProviderClient::ProviderClient() : tracer_(std::make_shared<llm::NoopTracer>()) {}

TracerPtr ProviderClient::GetTracer() const {
  std::lock_guard g(mu_);
  return tracer_;
}

void ProviderClient::SetTracer(TracerPtr tracer) {
  std::lock_guard g(mu_);
  tracer_ = tracer ? std::move(tracer) : std::make_shared<llm::NoopTracer>();
}

namespace internal {

llm::ChatModelPtr UnservedClient::ChatModel(const llm::ModelConfig& c) { return llm::NewInvalidChatModel(c.Name()); }

TracerPtr UnservedClient::GetTracer() const {
  std::lock_guard g(mu_);
  return tracer_;
}

void UnservedClient::SetTracer(TracerPtr t) {
  std::lock_guard g(mu_);
  tracer_ = std::move(t);
}

ClientPtr newUnservedClient(std::string vendor) { return std::make_shared<UnservedClient>(std::move(vendor)); }

TracerPtr newCustomModelTracer(const std::vector<CustomChatModelOption>& opts) {
  customChatModelOptions o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  auto t = std::make_shared<llm::metrics::MetricsTracer>(llm::metrics::NewMetricsTracer());
  if (o.parseErrFunc) t->WithParseErrFunc(o.parseErrFunc);
  return t;
}

void resetForTest() {
  {
    std::lock_guard t(Clients().mu_);
    Clients().clients_.clear();
  }
  std::unique_lock g(kit().mu);
  kit().constructors = {};
  kit().chat = nullptr;
  kit().image = nullptr;
  kit().video = nullptr;
  kit().defaultGateway = nullptr;
}

}  // namespace internal

void ClientTable::Register(const std::string& name, const std::function<ClientPtr()>& make) {
  std::lock_guard g(mu_);
  clients_.insert_or_assign(name, make());
}

void ClientTable::RegisterAsReported(const std::function<ClientPtr()>& make) {
  std::lock_guard g(mu_);
  auto client = make();
  if (!client) return;
  clients_.insert_or_assign(client->Vender(), std::move(client));
}

base::Result<ClientPtr> ClientTable::GetClient(std::string_view vendor) const {
  std::lock_guard g(mu_);
  auto it = clients_.find(vendor);
  if (it == clients_.end() || !it->second) {
    return std::unexpected(base::Error(pkg::aerror::New("LLMError", base::Sprintf("vendor %q not registered", vendor))));
  }
  return it->second;
}

ClientTable& Clients() {
  static ClientTable table;
  return table;
}

void RegisterClient(ClientPtr c) {
  Clients().RegisterAsReported([&c] { return std::move(c); });
}

base::Result<ClientPtr> GetClient(std::string_view vendor) { return Clients().GetClient(vendor); }

ClientPtr DefaultClient() {
  if (auto c = GetClient(DefaultVendor)) return *c;
  std::unique_lock g(kit().mu);
  if (!kit().defaultGateway) {
    const auto& make = kit().constructors.NewGatewayClient;
    kit().defaultGateway = make ? make("", "") : internal::newUnservedClient(std::string(DefaultVendor));
  }
  return kit().defaultGateway;
}

void SetClientConstructors(ClientConstructors c) {
  std::unique_lock g(kit().mu);
  kit().constructors = std::move(c);
  kit().defaultGateway = nullptr;
}

ClientConstructors GetClientConstructors() { return constructors(); }

std::pair<std::string, std::string> ParseVendorPrefix(std::string_view name) {
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

std::optional<llm::ModelConfig> ResolveModelConfig(std::string_view vendor, std::string_view model) {
  if (vendor == XiaomiVendor) return llm::catalog::GetXiaomiModelConfig(model);
  if (vendor == OpenRouterVendor) return llm::catalog::GetOpenRouterModelConfig(model);
  return llm::catalog::GetModelConfig(model);
}

std::optional<llm::ModelConfig> GetModelConfig(std::string_view name) {
  auto [vendor, model] = ParseVendorPrefix(name);
  return ResolveModelConfig(orDefaultVendor(vendor), model);
}

llm::ChatModelPtr ChatModel(std::string_view name) {
  auto [vendor, model] = ParseVendorPrefix(name);
  auto client = GetClient(orDefaultVendor(vendor));
  if (!client) return llm::NewInvalidChatModel(std::string(name));
  auto cfg = ResolveModelConfig(vendor, model);
  if (!cfg) return llm::NewInvalidChatModel(std::string(name));
  return wrapChat((*client)->ChatModel(*cfg));
}

std::shared_ptr<llm::ImageModel> ImageModel(std::string_view name) {
  auto [vendor, model] = ParseVendorPrefix(name);
  auto client = GetClient(orDefaultVendor(vendor));
  if (!client) return llm::NewInvalidImageModel(std::string(name));
  auto cfg = ResolveModelConfig(vendor, model);
  if (!cfg) return llm::NewInvalidImageModel(std::string(name));
  return wrapImage((*client)->ImageModel(*cfg));
}

llm::ChatModelPtr ChatModelFromConfig(const llm::ModelConfig* cfg) {
  if (!cfg) return llm::NewInvalidChatModel("nil");
  auto client = GetClient(orDefaultVendor(cfg->Vendor()));
  if (!client) return llm::NewInvalidChatModel(cfg->Name());
  return wrapChat((*client)->ChatModel(*cfg));
}

void SetChatModelMiddleware(ChatModelMiddleware m) {
  std::unique_lock g(kit().mu);
  kit().chat = std::move(m);
}

void SetImageModelMiddleware(ImageModelMiddleware m) {
  std::unique_lock g(kit().mu);
  kit().image = std::move(m);
}

void SetVideoModelMiddleware(VideoModelMiddleware m) {
  std::unique_lock g(kit().mu);
  kit().video = std::move(m);
}

llm::ChatModelPtr WrapChatModel(llm::ChatModelPtr m) { return wrapChat(std::move(m)); }

std::shared_ptr<llm::VideoModel> WrapVideoModel(std::shared_ptr<llm::VideoModel> m) {
  VideoModelMiddleware mw;
  {
    std::shared_lock g(kit().mu);
    mw = kit().video;
  }
  return mw ? mw(std::move(m)) : m;
}

llm::ThinkingType CustomModel::ThinkingType() const {
  return std::string(Reasoning ? llm::ThinkingEnabled : llm::ThinkingDisabled);
}

base::Result<llm::ReasoningEffortType> CustomModel::ResolveReasoningEffort() const {
  const std::string v = base::ToLower(base::TrimSpace(ReasoningEffort));
  if (v.empty() || v == "default") return std::string();
  for (std::string_view known : {"minimal", "low", "medium", "high", "xhigh", "max"}) {
    if (v == known) return v;
  }
  return std::unexpected(base::Errorf("invalid reasoning_effort %q", ReasoningEffort));
}

llm::ModelConfig CustomModel::ToModelConfig() const {
  return llm::NewChatModelConfigFromOptions({.Provider = Provider,
                                             .Name = ModelName,
                                             .SupportMultimodal = SupportMultimodal,
                                             .SupportReasoningInHistory = Reasoning,
                                             .ReasoningContentMode = ReasoningContentMode,
                                             .MaxContextTokens = 0,
                                             .MaxInputTokens = 0,
                                             .MaxNewTokens = 0,
                                             .AlwaysSendReasoningContent = AlwaysSendReasoningContent});
}

void CustomModel::AppendJSON(std::string& out) const { out += base::record::Marshal(*this).value(); }

base::Error CustomModel::DecodeJSON(std::string_view raw) {
  CustomModel next = *this;
  if (base::Error err = base::record::Unmarshal(raw, next)) return err;
  *this = std::move(next);
  return {};
}

llm::ThinkingType ThinkingType(const CustomModel* m) {
  return m ? m->ThinkingType() : std::string(llm::ThinkingDisabled);
}

base::Result<llm::ReasoningEffortType> ResolveReasoningEffort(const CustomModel* m) {
  if (!m) return std::string();
  return m->ResolveReasoningEffort();
}

CustomChatModelOption WithParseErrFunc(llm::metrics::ParseErrFunc f) {
  return [f = std::move(f)](customChatModelOptions& o) { o.parseErrFunc = f; };
}

llm::ChatModelPtr CustomChatModel(const CustomModel& m, const std::vector<CustomChatModelOption>& opts) {
  const llm::ModelConfig cfg = m.ToModelConfig();
  auto format = llm::NormalizeAPIFormat(m.APIFormat);
  if (!format) return llm::NewInvalidChatModel(m.ModelName);
  const ClientConstructors make = constructors();
  ClientPtr client;
  if (*format == llm::APIFormatAnthropic) {
    if (make.NewAnthropicClient) client = make.NewAnthropicClient(m.ModelName, m.EndPoint, m.APIKey);
  } else if (m.EndPoint == OpenRouterBaseURL) {
    if (make.NewOpenRouterClient) client = make.NewOpenRouterClient(m.EndPoint, m.APIKey);
  } else if (make.NewOpenAICompatibleClient) {
    client = make.NewOpenAICompatibleClient(m.ModelName, m.EndPoint, m.APIKey);
  }
  if (!client) client = internal::newUnservedClient(m.ModelName);
  client->SetTracer(internal::newCustomModelTracer(opts));
  return wrapChat(client->ChatModel(cfg));
}

namespace {

// creditCatalog shows the built-in catalogue to credit pricing.
class creditCatalog final : public credit::ModelCatalog {
 public:
  std::optional<credit::CatalogEntry> GetModelConfig(std::string_view name) const override {
    return entry(modelkit::GetModelConfig(name));
  }
  std::optional<credit::CatalogEntry> GetAnyModelConfig(std::string_view model) const override {
    return entry(llm::catalog::GetAnyModelConfig(model));
  }

 private:
  static std::optional<credit::CatalogEntry> entry(const std::optional<llm::ModelConfig>& cfg) {
    if (!cfg) return std::nullopt;
    credit::CatalogEntry e{.Kind = cfg->Kind(), .Pricing = std::nullopt};
    if (auto p = cfg->Pricing()) {
      credit::configs::ModelPricingConfig c;
      for (const auto& t : p->Tiers) {
        c.Tiers.push_back({.MinKTokens = t.MinKTokens,
                           .MaxKTokens = t.MaxKTokens,
                           .MinInclusive = t.MinInclusive,
                           .MaxInclusive = t.MaxInclusive,
                           .InputPriceCents = t.InputPriceCents,
                           .OutputPriceCents = t.OutputPriceCents,
                           .CachedPriceCents = t.CachedPriceCents});
      }
      c.InputPriceCents = p->InputPriceCents;
      c.OutputPriceCents = p->OutputPriceCents;
      c.CachedPriceCents = p->CachedPriceCents;
      c.ImagePriceCents = p->ImagePriceCents;
      c.ImageSearchPriceCents = p->ImageSearchPriceCents;
      for (const auto& v : p->VideoPrices) {
        c.VideoPrices.push_back(
            {.Size = v.Size, .InputHasVideo = v.InputHasVideo, .PriceCentsPerMillionTokens = v.PriceCentsPerMillionTokens});
      }
      c.TTSPriceCentsPer10KChars = p->TTSPriceCentsPer10KChars;
      c.ASRFilePriceCentsPerHour = p->ASRFilePriceCentsPerHour;
      e.Pricing = std::move(c);
    }
    return e;
  }
};

}  // namespace

base::Error InitModelLayer() {
  if (base::Error err = llm::catalog::InitModelCatalog()) return err;
  credit::SetModelCatalog(std::make_shared<const creditCatalog>());
  return {};
}

}  // namespace rer_over::ollmagent::modelkit
