// LocalAgentHost, the host of an agent: the kit's execution-context host and context manager over
// the session's context manager and session context, and the session's services it names.
#include "adk/extagent/hostops/exec_context.h"
#include "quillo/core/agent/local_runtime.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::agent {

namespace desktop = adk::runtime::desktop;

namespace {

namespace common = adk::extagent::common;
namespace credentials = rer_over::qvoclients::credentials;

// hostCredential shows the session's backend credential to the agent kit's clients.
class hostCredential final : public credentials::Credential {
 public:
  explicit hostCredential(std::shared_ptr<const serverapi::Credential> inner) : inner_(std::move(inner)) {}
  void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override { inner_->AttachToRequest(req); }
  std::string GetLanguage() const override { return inner_->GetLanguage(); }
  credentials::QueryValues GetQueryParams() const override {
    credentials::QueryValues out;
    for (const auto& [k, v] : inner_->GetQueryParams()) out[k] = {v};
    return out;
  }
  std::string GetXForwardedFor() const override { return inner_->GetXForwardedFor(); }
  credentials::HeaderMap GetXHeaders() const override {
    credentials::HeaderMap out;
    for (const auto& [k, v] : inner_->GetXHeaders()) out[k].push_back(v);
    return out;
  }
  std::string GetXUserIP() const override { return inner_->GetXUserIP(); }

 private:
  std::shared_ptr<const serverapi::Credential> inner_;
};

}  // namespace

LocalAgentHost::LocalAgentHost(std::shared_ptr<LocalContextManager> manager)
    : LocalAgentHost(std::move(manager), [](desktop::HostCapabilities own) { return own; }, nullptr) {}

LocalAgentHost::LocalAgentHost(std::shared_ptr<LocalContextManager> manager,
                               const std::function<desktop::HostCapabilities(desktop::HostCapabilities)>& replace,
                               std::shared_ptr<const void> owner)
                               : manager_(std::move(manager)), owner_(std::move(owner)) {
  LocalContextManager* m = manager_.get();
  OfferCapabilities(replace({.Manager = this,
                             .Retriers = this,
                             .Web = m,
                             .FetcherWithBrief = &fetcher_,
                             .Wiki = m,
                             .ProjectInsights = m,
                             .Sandbox = m,
                             .AcademicMacro = m,
                             .PptxTemplateAssets = &workspace_,
                             .ImageEditTasks = &workspace_,
                             .Vision = m,
                             .ImageKeys = m,
                             .ImageLinks = m,
                             .ShortLinkOrigins = m,
                             .ImageGeneration = m,
                             .Templates = m,
                             .Storage = m}));
}

base::Result<std::unique_ptr<common::Operation>> LocalAgentHost::NewOperation(const base::Context& ctx,
                                                                              const common::OperationType& kind) {
  return manager_->Session()->NewOperation(ctx, kind);
}
std::string LocalAgentHost::ClientType() { return manager_->Session()->ClientType(); }
std::string LocalAgentHost::GetObjectKey(const std::string& name) { return manager_->GetObjectKey(name); }
std::string LocalAgentHost::ID() { return manager_->Session()->ID(); }
std::string LocalAgentHost::Language() { return manager_->Session()->Language(); }
std::string LocalAgentHost::Mode() { return manager_->Session()->Mode(); }
std::string LocalAgentHost::SessionID() { return manager_->Session()->SessionID(); }
std::string LocalAgentHost::SourceType() { return manager_->Session()->SourceType(); }

common::URLContents LocalAgentHost::URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) {
  common::URLContents out;
  for (auto& c : manager_->URLFetch(ctx, urls)) out.push_back(std::make_shared<common::URLContent>(std::move(c)));
  return out;
}

credentials::CredentialPtr LocalAgentHost::GetCredential() {
  auto c = manager_->Session()->GetCredential();
  if (!c) return nullptr;
  return std::make_shared<hostCredential>(std::move(c));
}

std::optional<common::HostUser> LocalAgentHost::CurrentUser() {
  auto u = manager_->Session()->CurrentUser();
  if (!u) return std::nullopt;
  return common::HostUser{.ID = u->ID, .Name = u->Name, .CorpID = u->CorpID()};
}

base::Result<common::HostModelConfig> LocalAgentHost::GetModelConfig(const base::Context& ctx,
                                                                     const std::string& agent,
                                                                     const std::string& scene) {
  auto got = manager_->GetModelConfig(ctx, agent, scene);
  if (!got) return std::unexpected(got.error());
  return common::HostModelConfig{
      .Config = std::move(got->Config), .Thinking = std::move(got->Thinking), .Tier = std::move(got->ModelName)};
}

rer_over::ollmagent::llm::GatewayParameters LocalAgentHost::GetGatewayParams(const base::Context& ctx,
                                                                             const std::string& product,
                                                                             const std::string& intention,
                                                                             const std::string& extra) {
  return manager_->GetGatewayParams(ctx, product, intention, extra);
}

rer_over::ollmagent::agents::RetrierPtr LocalAgentHost::NewRetrier() { return manager_->NewRetrier(); }

base::Result<std::vector<desktop::Reference>> LocalAgentHost::WebSearch(const base::Context& ctx,
                                                                        const desktop::WebSearchReq& req) {
  if (auto* web = Capabilities().Web) return web->WebSearch(ctx, req);
  return manager_->WebSearch(ctx, req);
}
base::Result<desktop::ImageSearchResult> LocalAgentHost::ImageSearch(const base::Context& ctx,
                                                                     const desktop::ImageSearchReq& req) {
  return manager_->ImageSearch(ctx, req);
}
base::Result<std::string> LocalAgentHost::GetArtifact(const base::Context& ctx, const std::string& a,
                                                      const std::string& b) {
  return std::unexpected(manager_->GetArtifact(ctx, a, b));
}
base::Error LocalAgentHost::DeleteArtifact(const base::Context& ctx, const std::string& a, const std::string& b) {
  return manager_->DeleteArtifact(ctx, a, b);
}

// ---- the session's services

desktop::URLContents SessionBriefFetcher::URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                                            const std::vector<std::string>& urls) {
  desktop::URLContents out;
  for (auto& c : manager_.URLFetchWithBrief(ctx, brief, urls))
    out.push_back(std::make_shared<desktop::URLContent>(std::move(c)));
  return out;
}

base::Result<std::optional<desktop::PptxTemplateAssets>> SessionWorkspaceServices::GetPptxTemplateAssets(
    const base::Context& ctx, const std::string& source, const std::string& themeID) {
  auto got = manager_.GetPptxTemplateAssets(ctx, source, themeID);
  if (!got) return std::unexpected(got.error());
  return std::optional(std::move(*got));
}
base::Result<std::optional<common::ImageEditDelivery>> SessionWorkspaceServices::ResolveImageEditTask(
    const base::Context& ctx, const std::string& taskID) {
  auto got = manager_.ResolveImageEditTask(ctx, taskID);
  if (!got) return std::unexpected(got.error());
  return std::optional<common::ImageEditDelivery>(std::move(*got));
}

}  // namespace quillo::core::agent
