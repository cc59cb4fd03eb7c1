#include "adk/extagent/toolpack/media/image_context.h"

namespace adk::extagent::toolpack::media {

namespace {

class adapterImageContext final : public ImageContext {
 public:
  explicit adapterImageContext(std::shared_ptr<common::ExecutionContextManager> m) : m_(std::move(m)) {}
  std::string ID() override { return m_->ID(); }
  std::optional<common::HostUser> CurrentUser() override { return m_->CurrentUser(); }
  llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& intention,
                                          const std::string& text, const std::string& extra) override {
    return m_->GetGatewayParams(ctx, intention, text, extra);
  }
  base::Result<desktop::DocumentPtr> CreateDocument(const base::Context& ctx, const std::string& name,
                                                    const desktop::DocumentOrigin& origin) override {
    return m_->CreateDocument(ctx, name, origin);
  }
  base::Result<common::ReadFileResult> ReadFile(const base::Context& ctx, const common::ReadFileParams& p) override {
    return m_->ReadFile(ctx, p);
  }
  common::VirtualOSFileSystem* Files() override { return m_.get(); }

 private:
  std::shared_ptr<common::ExecutionContextManager> m_;
};

// providerOn tests the value, then the hosts behind forwarders (a few hops at most).
template <class Provider>
Provider* providerOn(desktop::SessionContext* v) {
  for (int hops = 0; v && hops < 4; ++hops) {
    if (auto* p = dynamic_cast<Provider*>(v)) return p;
    auto* fwd = dynamic_cast<desktop::CapabilityForwarder*>(v);
    if (!fwd) return nullptr;
    v = fwd->CapabilityTarget();
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<ImageContext> ImageContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  if (!m) return nullptr;
  return std::make_shared<adapterImageContext>(std::move(m));
}

template <class Provider>
std::shared_ptr<Provider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>& m) {
  if (!m) return nullptr;
  Provider* p = providerOn<Provider>(static_cast<desktop::SessionContext*>(m.get()));
  if (!p) return nullptr;
  // The adapter owns the host it forwards to, so the provider lives as long as the adapter.
  return std::shared_ptr<Provider>(m, p);
}

template std::shared_ptr<VisionQueryProvider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ImageKeyUploader> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ImageUploader> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ShortLinkOriginProvider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ImageGenerationProvider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);

}  // namespace adk::extagent::toolpack::media
