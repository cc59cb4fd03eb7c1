// The enterprise business runtime: every run's main agent is built over manager, which stands in
// front of the session's local runtime and sends the agent's web search, vision, picture
// preparation and image generation to the enterprise assistant service (Parley) and offers no
// academic or macro-economic search; every other
// operation is the local runtime's own. The agent's profile gets the enterprise identity, and
// every enterprise operation is written to the operation log (component "tob").
//
//   auto construct = tob::NewConstructor(cfg.RuntimeAPI.ToBBaseUrl, quilloperch::NewLocalPerchAgentWith(deps));
#pragma once

#include <memory>
#include <string>

#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "adk/extagent/toolpack/media/image_context.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "adk/runtime/desktop/host.h"
#include "quillo/business/tob/client.h"
#include "quillo/core/agent/local_runtime.h"

namespace quillo::business::tob {

using adk::quillo_harness::agents::quilloperch::PerchAgentConstructor;
using adk::quillo_harness::agents::quilloperch::PerchAgentParams;

// EnterpriseIdentity is the instruction every profile without a built-in agent starts with.
extern const std::string EnterpriseIdentity;

// withEnterpriseIdentity: a copy of params whose profile starts with the identity, unless the
// profile names a built-in agent; applying it twice changes nothing.
PerchAgentParams withEnterpriseIdentity(const PerchAgentParams& params);

// NewConstructor is the per-run constructor of the enterprise agent over the Parley service at
// baseURL (empty: the default one); build makes the main agent over the run's manager.
PerchAgentConstructor NewConstructor(std::string baseURL, PerchAgentConstructor build);

namespace ec = adk::extagent::common;
namespace desktop = adk::runtime::desktop;
namespace media = adk::extagent::toolpack::media;

// manager is one run's enterprise context manager over the session's local runtime.
class manager final : public ec::LocalExecutionContextManager,
                      public ec::ContextManager,
                      public ec::ImageEditTaskResolver,
                      public ec::SandboxStatusProvider,
                      public desktop::URLFetcherWithBrief,
                      public desktop::AcademicMacroSearcher,
                      public desktop::PptxTemplateAssetsProvider,
                      public media::ImageKeyUploader,
                      public media::ImageUploader,
                      public media::ShortLinkOriginProvider,
                      public media::VisionDataURLProvider,
                      public media::MainModelImagePreparer,
                      public media::VisionQueryProvider,
                      public media::ImageGenerationProvider,
                      public ec::ProjectInsightStore {
 public:
  manager(std::shared_ptr<core::agent::LocalSessionRuntime> local, client c)
      : LocalContextManager(std::move(local)), client_(std::move(c)) {}

  // ---- the enterprise operations
  base::Result<std::vector<desktop::Reference>> WebSearch(const base::Context& ctx,
                                                          const desktop::WebSearchReq& req) override;
  base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                        const std::string& question, const std::string& systemPrompt,
                                        const std::string& model) override;
  base::Result<std::vector<rer_over::ollmagent::llm::ContentPtr>> PrepareViewImages(
      const base::Context& ctx, const std::vector<std::string>& images) override;
  base::Result<media::GeneratedImage> GenerateImage(const base::Context& ctx, const std::string& prompt,
                                                    const std::string& planKey, const std::string& aspectRatio,
                                                    const std::vector<std::string>& references) override;
  // The vision path takes images as data URLs: no image short links are made for it.
  bool VisionUsesDataURL() override { return true; }
  bool HasAcademicSources() override { return false; }
  bool HasMacroSources() override { return false; }
  base::Result<desktop::SourcedSearchResult> SearchAcademic(const base::Context& ctx, const std::string& query,
                                                            const desktop::AcademicSearchArgs* args) override;
  base::Result<desktop::SourcedSearchResult> SearchMacro(const base::Context& ctx, const std::string& query,
                                                         const desktop::MacroSearchArgs* args) override;

  // ---- what the host offers the agent's adapter
  ec::FileExecutor* Files() override { return LocalContextManager->Files(); }
  ec::ShellExecutor* Shell() override { return LocalContextManager->Shell(); }
  ec::PythonCodeExecutor* Python() override { return LocalContextManager->Python(); }
  ec::ClientRequestExecutor* ClientRequests() override { return LocalContextManager->ClientRequests(); }
  ec::ConnectorExecutor* Connectors() override { return LocalContextManager->Connectors(); }
  ec::SkillsExecutor* Skills() override { return LocalContextManager->Skills(); }
  ec::ContextManager* ContextManagerOf() override { return this; }
  ec::ProjectInsightStore* ProjectInsightsOf() override { return this; }
  ec::SandboxStatusProvider* SandboxStatusOf() override { return this; }
  desktop::PptxTemplateAssetsProvider* PptxTemplateAssetsOf() override { return this; }

  // ---- forwarded unchanged to the local runtime
  base::Result<std::unique_ptr<ec::Operation>> NewOperation(const base::Context& ctx,
                                                            const ec::OperationType& kind) override {
    return LocalContextManager->NewOperation(ctx, kind);
  }
  desktop::CachedPageSearcher* CachedSearch() override { return LocalContextManager->CachedSearch(); }
  base::Error AddPage(const base::Context& ctx, const std::string& path, const std::string& content) override {
    return LocalContextManager->AddPage(ctx, path, content);
  }
  base::Result<ec::PageListing> ListPages(const base::Context& ctx) override {
    return LocalContextManager->ListPages(ctx);
  }
  base::Error PatchPage(const base::Context& ctx, const std::string& path, const std::string& oldText,
                        const std::string& newText, const std::vector<bool>& flags) override {
    return LocalContextManager->PatchPage(ctx, path, oldText, newText, flags);
  }
  base::Result<ec::PageContent> ReadPage(const base::Context& ctx, const std::string& path,
                                         const std::vector<bool>& flags) override {
    return LocalContextManager->ReadPage(ctx, path, flags);
  }
  base::Result<ec::PageContent> RemovePage(const base::Context& ctx, const std::string& path) override {
    return LocalContextManager->RemovePage(ctx, path);
  }
  base::Result<std::vector<ec::PageMeta>> SearchPages(const base::Context& ctx, const std::string& query,
                                                      int64_t limit) override {
    return LocalContextManager->SearchPages(ctx, query, limit);
  }
  std::string GetParentID() override { return LocalContextManager->GetParentID(); }
  std::string ClientType() override { return LocalContextManager->ClientType(); }
  void Close() override { LocalContextManager->Close(); }
  base::Result<desktop::DocumentPtr> CreateDocument(const base::Context& ctx, const std::string& name,
                                                    const desktop::DocumentOrigin& origin) override {
    return LocalContextManager->CreateDocument(ctx, name, origin);
  }
  base::Result<desktop::SandboxPtr> CreateSandBox(const base::Context& ctx) override {
    return LocalContextManager->CreateSandBox(ctx);
  }
  std::optional<desktop::HostUser> CurrentUser() override { return LocalContextManager->CurrentUser(); }
  rer_over::qvoclients::credentials::CredentialPtr GetCredential() override {
    return LocalContextManager->GetCredential();
  }
  base::Result<desktop::DocumentPtr> GetDocumentByFullname(const base::Context& ctx,
                                                           const std::string& fullname) override {
    return LocalContextManager->GetDocumentByFullname(ctx, fullname);
  }
  base::Result<desktop::DocumentPtr> GetDocumentByID(const base::Context& ctx, const std::string& id) override {
    return LocalContextManager->GetDocumentByID(ctx, id);
  }
  base::Result<std::string> GetRecommendedTemplatesSummaryJSON(const base::Context& ctx,
                                                               const std::vector<std::string>& excluded) override {
    return LocalContextManager->GetRecommendedTemplatesSummaryJSON(ctx, excluded);
  }
  base::Result<desktop::PPTTemplateInfo> GetTemplateById(const base::Context& ctx,
                                                         const std::string& templateID) override {
    return LocalContextManager->GetTemplateById(ctx, templateID);
  }
  base::Result<std::string> GetTemplatesSummaryJSON(const base::Context& ctx,
                                                    const std::vector<std::string>& excluded) override {
    return LocalContextManager->GetTemplatesSummaryJSON(ctx, excluded);
  }
  ec::EventList HistoryMessages() override {
    return static_cast<desktop::SessionContext&>(*LocalContextManager).HistoryMessages();
  }
  std::shared_ptr<const ec::EventList> SharedHistoryMessages() override {
    return static_cast<desktop::SessionContext&>(*LocalContextManager).SharedHistoryMessages();
  }
  std::string ID() override { return LocalContextManager->ID(); }
  std::string Language() override { return LocalContextManager->Language(); }
  base::Result<std::vector<desktop::DocumentPtr>> ListDocuments(const base::Context& ctx) override {
    return LocalContextManager->ListDocuments(ctx);
  }
  std::string Mode() override { return LocalContextManager->Mode(); }
  std::string SessionID() override { return LocalContextManager->SessionID(); }
  std::string SourceType() override { return LocalContextManager->SourceType(); }
  ec::URLContents URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) override {
    return LocalContextManager->URLFetch(ctx, urls);
  }
  rer_over::ollmagent::agents::RetrierPtr NewRetrier() override { return LocalContextManager->NewRetrier(); }
  base::Error DeleteArtifact(const base::Context& ctx, const std::string& a, const std::string& b) override {
    return LocalContextManager->DeleteArtifact(ctx, a, b);
  }
  base::Result<std::string> GetArtifact(const base::Context& ctx, const std::string& a, const std::string& b) override {
    return LocalContextManager->GetArtifact(ctx, a, b);
  }
  base::Result<std::string> GetDownloadUrl(const base::Context& ctx, const std::string& key) override {
    return LocalContextManager->GetDownloadUrl(ctx, key);
  }
  rer_over::ollmagent::llm::GatewayParameters GetGatewayParameters(const base::Context& ctx, const std::string& scene,
                                                                   const std::string& text, const std::string& extra,
                                                                   const std::string& uiPosition) override {
    return LocalContextManager->GetGatewayParameters(ctx, scene, text, extra, uiPosition);
  }
  rer_over::ollmagent::llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& intention,
                                                               const std::string& text,
                                                               const std::string& extra) override {
    return LocalContextManager->GetGatewayParams(ctx, intention, text, extra);
  }
  base::Result<desktop::HostModelConfig> GetModelConfig(const base::Context& ctx, const desktop::AgentName& agent,
                                                        const desktop::SceneName& scene) override {
    return LocalContextManager->GetModelConfig(ctx, agent, scene);
  }
  std::string GetObjectKey(const std::string& name) override { return LocalContextManager->GetObjectKey(name); }
  base::Result<desktop::ImageSearchResult> ImageSearch(const base::Context& ctx,
                                                       const desktop::ImageSearchReq& req) override {
    return LocalContextManager->ImageSearch(ctx, req);
  }
  rer_over::ollmagent::agents::CacheControllerPtr NewCacheController(const base::Context& ctx,
                                                                     const std::string& vendor,
                                                                     const std::string& model) override {
    return LocalContextManager->NewCacheController(ctx, vendor, model);
  }
  base::Error UploadObject(const base::Context& ctx, const std::string& key, std::string_view bytes) override {
    return LocalContextManager->UploadObject(ctx, key, bytes);
  }
  base::Result<std::optional<ec::ImageEditDelivery>> ResolveImageEditTask(const base::Context& ctx,
                                                                          const std::string& taskID) override {
    return LocalContextManager->ResolveImageEditTask(ctx, taskID);
  }
  bool SandboxStatus(const base::Context& ctx) override { return LocalContextManager->SandboxStatus(ctx); }
  ec::SandboxReport SandboxStatusReport(const base::Context& ctx) override {
    return LocalContextManager->SandboxStatusReport(ctx);
  }
  desktop::URLContents URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                         const std::vector<std::string>& urls) override {
    return LocalContextManager->URLFetchWithBrief(ctx, brief, urls);
  }
  base::Result<std::optional<desktop::PptxTemplateAssets>> GetPptxTemplateAssets(const base::Context& ctx,
                                                                                 const std::string& source,
                                                                                 const std::string& themeID) override {
    return LocalContextManager->GetPptxTemplateAssets(ctx, source, themeID);
  }
  base::Result<std::map<std::string, std::string>> UploadImageKeys(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override {
    return LocalContextManager->UploadImageKeys(ctx, images);
  }
  base::Result<std::map<std::string, std::string>> UploadImages(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override {
    return LocalContextManager->UploadImages(ctx, images);
  }
  std::vector<std::string> ShortLinkOrigins() override { return LocalContextManager->ShortLinkOrigins(); }
  base::Result<ec::ProjectInsight> ReadProjectInsight(const base::Context& ctx, const std::string& projectID) override {
    return LocalContextManager->ReadProjectInsight(ctx, projectID);
  }
  base::Result<ec::ProjectInsight> UpdateProjectInsight(const base::Context& ctx, const std::string& projectID,
                                                        const std::string& content) override {
    return LocalContextManager->UpdateProjectInsight(ctx, projectID, content);
  }

  // LocalContextManager is the session's local runtime, shared, not copied.
  const std::shared_ptr<core::agent::LocalSessionRuntime> LocalContextManager;

 private:
  client client_;
};

}  // namespace quillo::business::tob
