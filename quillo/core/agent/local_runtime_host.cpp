// LocalSessionRuntime as the host of an agent: the kit's execution-context host and context
// manager over the session's context manager and session context.
#include "adk/extagent/hostops/exec_context.h"
#include "quillo/core/agent/local_runtime.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::agent {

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

base::Result<std::unique_ptr<common::Operation>> LocalSessionRuntime::NewOperation(const base::Context& ctx,
                                                                                   const common::OperationType& kind) {
  return manager_->Session()->NewOperation(ctx, kind);
}
base::Error LocalSessionRuntime::AddPage(const base::Context& ctx, const std::string& path,
                                         const std::string& content) {
  return manager_->AddPage(ctx, path, content);
}
base::Result<common::PageListing> LocalSessionRuntime::ListPages(const base::Context& ctx) {
  return manager_->ListPages(ctx);
}
base::Error LocalSessionRuntime::PatchPage(const base::Context& ctx, const std::string& path,
                                           const std::string& oldText, const std::string& newText,
                                           const std::vector<bool>& flags) {
  return manager_->PatchPage(ctx, path, oldText, newText, flags);
}
base::Result<common::PageContent> LocalSessionRuntime::ReadPage(const base::Context& ctx, const std::string& path,
                                                                const std::vector<bool>& flags) {
  return manager_->ReadPage(ctx, path, flags);
}
base::Result<common::PageContent> LocalSessionRuntime::RemovePage(const base::Context& ctx, const std::string& path) {
  return manager_->RemovePage(ctx, path);
}
base::Result<std::vector<common::PageMeta>> LocalSessionRuntime::SearchPages(const base::Context& ctx,
                                                                             const std::string& query, int64_t limit) {
  return manager_->SearchPages(ctx, query, limit);
}
std::string LocalSessionRuntime::GetParentID() { return manager_->GetParentID(); }

std::string LocalSessionRuntime::ClientType() { return manager_->Session()->ClientType(); }
std::string LocalSessionRuntime::GetObjectKey(const std::string& name) { return manager_->GetObjectKey(name); }
std::string LocalSessionRuntime::ID() { return manager_->Session()->ID(); }
std::string LocalSessionRuntime::Language() { return manager_->Session()->Language(); }
std::string LocalSessionRuntime::Mode() { return manager_->Session()->Mode(); }
std::string LocalSessionRuntime::SessionID() { return manager_->Session()->SessionID(); }
std::string LocalSessionRuntime::SourceType() { return manager_->Session()->SourceType(); }

common::URLContents LocalSessionRuntime::URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) {
  common::URLContents out;
  for (auto& c : manager_->URLFetch(ctx, urls)) out.push_back(std::make_shared<common::URLContent>(std::move(c)));
  return out;
}

credentials::CredentialPtr LocalSessionRuntime::GetCredential() {
  auto c = manager_->Session()->GetCredential();
  if (!c) return nullptr;
  return std::make_shared<hostCredential>(std::move(c));
}

std::optional<common::HostUser> LocalSessionRuntime::CurrentUser() {
  auto u = manager_->Session()->CurrentUser();
  if (!u) return std::nullopt;
  return common::HostUser{.ID = u->ID, .Name = u->Name, .CorpID = u->CorpID()};
}

base::Result<common::HostModelConfig> LocalSessionRuntime::GetModelConfig(const base::Context& ctx,
                                                                          const std::string& agent,
                                                                          const std::string& scene) {
  auto got = manager_->GetModelConfig(ctx, agent, scene);
  if (!got) return std::unexpected(got.error());
  return common::HostModelConfig{
      .Config = std::move(got->Config), .Thinking = std::move(got->Thinking), .Tier = std::move(got->ModelName)};
}

rer_over::ollmagent::llm::GatewayParameters LocalSessionRuntime::GetGatewayParams(const base::Context& ctx,
                                                                                  const std::string& product,
                                                                                  const std::string& intention,
                                                                                  const std::string& extra) {
  return manager_->GetGatewayParams(ctx, product, intention, extra);
}

rer_over::ollmagent::agents::RetrierPtr LocalSessionRuntime::NewRetrier() { return manager_->NewRetrier(); }

base::Result<std::optional<common::ImageEditDelivery>> LocalSessionRuntime::ResolveImageEditTask(
    const base::Context& ctx, const std::string& taskID) {
  auto got = manager_->ResolveImageEditTask(ctx, taskID);
  if (!got) return std::unexpected(got.error());
  return std::optional<common::ImageEditDelivery>(std::move(*got));
}

namespace desktop = adk::runtime::desktop;

desktop::URLContents LocalSessionRuntime::URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                                            const std::vector<std::string>& urls) {
  desktop::URLContents out;
  for (auto& c : manager_->URLFetchWithBrief(ctx, brief, urls))
    out.push_back(std::make_shared<desktop::URLContent>(std::move(c)));
  return out;
}
base::Result<std::vector<desktop::Reference>> LocalSessionRuntime::WebSearch(const base::Context& ctx,
                                                                             const desktop::WebSearchReq& req) {
  return manager_->WebSearch(ctx, req);
}
base::Result<desktop::ImageSearchResult> LocalSessionRuntime::ImageSearch(const base::Context& ctx,
                                                                          const desktop::ImageSearchReq& req) {
  return manager_->ImageSearch(ctx, req);
}
base::Result<desktop::SourcedSearchResult> LocalSessionRuntime::SearchAcademic(const base::Context& ctx,
                                                                               const std::string& query,
                                                                               const desktop::AcademicSearchArgs* args) {
  return manager_->SearchAcademic(ctx, query, args ? std::optional(*args) : std::nullopt);
}
base::Result<desktop::SourcedSearchResult> LocalSessionRuntime::SearchMacro(const base::Context& ctx,
                                                                            const std::string& query,
                                                                            const desktop::MacroSearchArgs* args) {
  return manager_->SearchMacro(ctx, query, args ? std::optional(*args) : std::nullopt);
}
base::Result<std::optional<desktop::PptxTemplateAssets>> LocalSessionRuntime::GetPptxTemplateAssets(
    const base::Context& ctx, const std::string& source, const std::string& themeID) {
  auto got = manager_->GetPptxTemplateAssets(ctx, source, themeID);
  if (!got) return std::unexpected(got.error());
  return std::optional(std::move(*got));
}
base::Result<desktop::PPTTemplateInfo> LocalSessionRuntime::GetTemplateById(const base::Context& ctx,
                                                                            const std::string& templateID) {
  return manager_->GetTemplateById(ctx, templateID);
}
base::Result<std::string> LocalSessionRuntime::GetTemplatesSummaryJSON(const base::Context& ctx,
                                                                       const std::vector<std::string>& excluded) {
  return manager_->GetTemplatesSummaryJSON(ctx, excluded);
}
base::Result<std::string> LocalSessionRuntime::GetRecommendedTemplatesSummaryJSON(
    const base::Context& ctx, const std::vector<std::string>& excluded) {
  return manager_->GetRecommendedTemplatesSummaryJSON(ctx, excluded);
}
base::Error LocalSessionRuntime::UploadObject(const base::Context& ctx, const std::string& key,
                                              std::string_view bytes) {
  return manager_->UploadObject(ctx, key, bytes);
}
base::Result<std::string> LocalSessionRuntime::GetDownloadUrl(const base::Context& ctx, const std::string& key) {
  return manager_->GetDownloadUrl(ctx, key);
}
base::Result<std::string> LocalSessionRuntime::GetArtifact(const base::Context& ctx, const std::string& a,
                                                           const std::string& b) {
  return std::unexpected(manager_->GetArtifact(ctx, a, b));
}
base::Error LocalSessionRuntime::DeleteArtifact(const base::Context& ctx, const std::string& a, const std::string& b) {
  return manager_->DeleteArtifact(ctx, a, b);
}
rer_over::ollmagent::llm::GatewayParameters LocalSessionRuntime::GetGatewayParameters(
    const base::Context& ctx, const std::string& scene, const std::string& text, const std::string& extra,
    const std::string& uiPosition) {
  return manager_->GetGatewayParameters(ctx, scene, text, extra, uiPosition);
}

}  // namespace quillo::core::agent
