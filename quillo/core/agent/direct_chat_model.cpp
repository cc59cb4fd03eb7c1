#include "quillo/core/agent/direct_chat_model.h"

#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/agent/network_errors.h"

namespace quillo::core::agent {

namespace {

// vendorScopedClient reports the configured vendor and leaves everything else to the client it wraps.
class vendorScopedClient final : public modelkit::ForwardingClientOf<models::ModelClient> {
 public:
  vendorScopedClient(modelkit::ClientPtr inner, std::string vendor)
      : ForwardingClientOf(std::move(inner)), vendor_(std::move(vendor)) {}
  std::string Vendor() const override { return vendor_; }

 private:
  std::string vendor_;
};

// withNoopTracer gives a new adapter client the no-op metrics tracer.
modelkit::ClientPtr withNoopTracer(modelkit::ClientPtr c) {
  c->SetTracer(std::make_shared<llm::NoopTracer>());
  return c;
}

base::Result<std::shared_ptr<DirectChatModel>> newDirect(modelkit::ClientPtr client, const std::string& endpoint,
                                                         const llm::ModelConfig* config) {
  if (endpoint.empty()) return std::unexpected(base::New("endpoint is required for direct mode"));
  if (!config) return std::unexpected(base::New("model config is required for direct mode"));
  auto chat = client->ChatModel(*config);
  return std::make_shared<DirectChatModel>(std::move(client), std::move(chat), *config,
                                           llm::NewReasoningContentProcessor(config->ReasoningContentMode()));
}

}  // namespace

bool internal::isOpenRouterEndpoint(std::string_view endpoint) {
  auto u = base::ParseURL(base::TrimSpace(endpoint));
  if (!u) return false;
  return base::EqualFold(u->scheme, "https") && base::EqualFold(u->host, OpenRouterHost) && !u->user &&
         (u->path.empty() || u->path == "/") && u->raw_query.empty() && !u->force_query && u->fragment.empty() &&
         u->raw_fragment.empty();
}

modelkit::ClientPtr NewDirectClient(const std::string& vendor, const std::string& endpoint, const std::string& token) {
  const auto make = modelkit::GetClientConstructors();
  if (internal::isOpenRouterEndpoint(endpoint)) {
    auto inner = make.NewOpenRouterClient ? make.NewOpenRouterClient(endpoint, token)
                                          : modelkit::internal::newUnservedClient(std::string(modelkit::OpenRouterVendor));
    return std::make_shared<vendorScopedClient>(withNoopTracer(std::move(inner)), vendor);
  }
  auto c = make.NewOpenAICompatibleClient ? make.NewOpenAICompatibleClient(vendor, endpoint, token)
                                          : modelkit::internal::newUnservedClient(vendor);
  return withNoopTracer(std::move(c));
}

std::shared_ptr<models::ModelClient> NewAnthropicClient(const std::string& vendor,
                                                        const std::string& endpoint,
                                                        const std::string& token) {
  const auto make = modelkit::GetClientConstructors();
  auto inner = make.NewAnthropicClient ? make.NewAnthropicClient(vendor, endpoint, token)
                                       : modelkit::internal::newUnservedClient(vendor);
  return std::make_shared<vendorScopedClient>(withNoopTracer(std::move(inner)), vendor);
}

base::Result<std::shared_ptr<DirectChatModel>> NewDirectChatModel(const std::string& vendor,
                                                                  const std::string& endpoint,
                                                                  const std::string& token,
                                                                  const llm::ModelConfig* config) {
  if (endpoint.empty()) return std::unexpected(base::New("endpoint is required for direct mode"));
  if (!config) return std::unexpected(base::New("model config is required for direct mode"));
  return newDirect(NewDirectClient(vendor, endpoint, token), endpoint, config);
}

base::Result<std::shared_ptr<DirectChatModel>> NewAnthropicChatModel(const std::string& vendor,
                                                                     const std::string& endpoint,
                                                                     const std::string& token,
                                                                     const llm::ModelConfig* config) {
  if (endpoint.empty()) return std::unexpected(base::New("endpoint is required for direct mode"));
  if (!config) return std::unexpected(base::New("model config is required for direct mode"));
  return newDirect(NewAnthropicClient(vendor, endpoint, token), endpoint, config);
}

llm::ChatStreamPtr DirectChatModel::Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                             const llm::Parameters& params) {
  const auto processor =
      params.Thinking == "disabled" ? llm::NewReasoningContentProcessor("discard_all") : reasoningProcessor_;
  const std::vector<llm::Message> processed = processor ? processor->Process(messages) : messages;
  return normalizeModelNetworkStream(inner_->Generate(ctx, processed, params));
}

}  // namespace quillo::core::agent
