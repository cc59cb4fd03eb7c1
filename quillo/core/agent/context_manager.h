// LocalContextManager is the host side of one session as an agent run uses it: the session
// context, the agent-runtime API of the backend (every request through callRuntimeAPI, with the
// identity headers, region, signature, one resend after a refreshed runtime credential, the
// answer envelope and the outbound metrics), local object storage, the wiki and project insight
// stores, gateway parameters and the sandbox status. It is itself most of the agent kit's
// capabilities a host names in its record (the templates, the object storage, web, academic and
// macro search, project insights, the wiki pages, the sandbox's state, the image services) and the
// host's parent ids; the host's parts offer the others over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/images/image_edit.h"
#include "adk/extagent/pptxtemplate/pptx_template.h"
#include "adk/extagent/retry/retry.h"
#include "adk/extagent/toolpack/media/image_context.h"
#include "adk/runtime/desktop/host.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/agent/session_context.h"
#include "quillo/core/toolruntime/runtime_parts.h"
#include "rer-over/ollmagent/agents/retrier.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::telemetry {
class Recorder;
}
namespace quillo::core::sandbox {
class SandboxLifecycle;
}

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;

// ErrInvalidRuntimeAPIResponse: "invalid runtime API response".
extern const base::Error ErrInvalidRuntimeAPIResponse;
// ErrRuntimeAPIRequestFailed: "runtime API request failed".
extern const base::Error ErrRuntimeAPIRequestFailed;
// ErrProjectInsightStoreUnavailable: "project insight store unavailable".
extern const base::Error ErrProjectInsightStoreUnavailable;
// ErrRuntimeAPIBaseURLNotConfigured: "runtime API base URL is not configured".
extern const base::Error ErrRuntimeAPIBaseURLNotConfigured;

// RuntimeAuthRefreshFunc asks the desktop client for a fresh runtime credential.
using RuntimeAuthRefreshFunc = std::function<base::Result<std::string>(
    const base::Context&, const std::string& sessionID, uint64_t generation)>;

// ModelConfigAnswer is the model configuration of a model call.
struct ModelConfigAnswer {
  llm::ModelConfig Config;
  std::string Thinking;  // the thinking type
  std::string ModelName;
};

// ModelConfigSource is what the manager needs of the session's model configuration.
class ModelConfigSource {
 public:
  virtual ~ModelConfigSource() = default;
  virtual base::Result<ModelConfigAnswer> GetModelConfig(const base::Context& ctx,
                                                         const std::string& agentName,
                                                         const std::string& sceneName) = 0;
  // Mode is "direct" or "backend".
  virtual std::string Mode() const = 0;
  virtual llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& scene,
                                                  const std::string& text, const std::string& uiPosition) = 0;
};

// The records of the agent-runtime services are the agent kit's.
using adk::runtime::desktop::AcademicSearchArgs;
using adk::runtime::desktop::ImageSearchFilter;
using adk::runtime::desktop::ImageSearchReq;
using adk::runtime::desktop::ImageSearchResult;
using adk::runtime::desktop::MacroSearchArgs;
using adk::runtime::desktop::PPTTemplateInfo;
using adk::runtime::desktop::PPTTemplatePage;
using adk::runtime::desktop::Reference;
using adk::runtime::desktop::SourcedSearchResult;
using adk::runtime::desktop::URLContent;
using adk::runtime::desktop::WebSearchReq;

class LocalContextManager : public adk::runtime::desktop::PPTTemplateCatalog,
                            public adk::runtime::desktop::ObjectStorage,
                            public adk::runtime::desktop::AcademicMacroSearcher,
                            public adk::runtime::desktop::ProjectInsightStore,
                            public adk::runtime::desktop::WikiPageStore,
                            public adk::runtime::desktop::WebSearcher,
                            public adk::runtime::desktop::VisionQueryProvider,
                            public adk::runtime::desktop::ImageKeyUploader,
                            public adk::runtime::desktop::ImageUploader,
                            public adk::runtime::desktop::ShortLinkOriginProvider,
                            public adk::runtime::desktop::ImageGenerationProvider,
                            public adk::extagent::common::ParentIDProvider,
                            public adk::extagent::common::SandboxStatusProvider {
 public:
  // lifetime bounds the calls no caller's context reaches (the data-source flags a tool's
  // signature reads): the session runner's.
  LocalContextManager(std::shared_ptr<LocalSessionContext> session, base::Context lifetime);
  LocalSessionContext* Session() const { return session_.get(); }

  // Settings, written before the manager is shared.
  void SetRuntimeAPIBaseURL(std::string_view url);
  void SetWebSearchURL(std::string_view url) { SetRuntimeAPIBaseURL(url); }
  void SetImageSearchURL(std::string_view url) { SetRuntimeAPIBaseURL(url); }
  void SetRuntimeAPIXCCRegion(std::string_view region);
  void SetStorageDir(std::string dir) { storageDir_ = std::move(dir); }
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> r);
  void SetRuntimeAuthRefreshFunc(RuntimeAuthRefreshFunc f) { runtimeAuthRefresh_ = std::move(f); }
  void SetModelConfiger(std::shared_ptr<ModelConfigSource> c) { modelConfiger_ = std::move(c); }
  // SetWikiStore may be called again for each run: the page operations take the store in force.
  void SetWikiStore(std::shared_ptr<adk::extagent::common::WikiPageStore> s) {
    std::lock_guard g(wikiMu_);
    wikiStore_ = std::move(s);
  }
  void SetProjectInsightStore(std::shared_ptr<adk::extagent::common::ProjectInsightStore> s) {
    projectInsightStore_ = std::move(s);
  }
  void SetParentProvider(std::shared_ptr<adk::extagent::common::ParentIDProvider> p) {
    parentProvider_ = std::move(p);
  }
  void SetSandboxLifecycle(std::shared_ptr<core::sandbox::SandboxLifecycle> l) {
    sandboxLifecycle_ = std::move(l);
  }
  // MarkSandboxProfileUnavailable: the session's profile could not be built (reason says why), so
  // its sandbox is unavailable.
  void MarkSandboxProfileUnavailable(std::string reason = {}) {
    sandboxProfileUnavailable_ = true;
    sandboxProfileError_ = std::move(reason);
  }
  // SetSandboxDescription: what the session's sandbox policy hides and keeps read-only, as the
  // model is told it.
  void SetSandboxDescription(adk::extagent::common::SandboxDescription about) { sandboxAbout_ = about; }
  // SetConfinedWrites says where the session's confined commands may write, and since when.
  void SetConfinedWrites(adk::extagent::common::ConfinedWrites writes) { confinedWrites_ = std::move(writes); }
  void SetHTTPClient(rer_over::pkg::httpclient::HTTPClientPtr c) { httpClient_ = std::move(c); }
  // SetAccountDataSources: the account's flags, asked once for all its sessions; without them the
  // manager asks the runtime API itself.
  void SetAccountDataSources(std::shared_ptr<runs::AccountDataSources> s) { accountDataSources_ = std::move(s); }
  // SetRunID names the current run; it is also the group id of the session's host operations.
  void SetRunID(const std::string& runID);
  const std::string& RuntimeAPIBaseURL() const { return runtimeAPIBaseURL_; }

  // ShortLinkOrigins is the HTTPS origin of the assistant's public web service, whose image short
  // links the media tools recognise (a deployment setting).
  std::vector<std::string> ShortLinkOrigins() override { return {shortLinkOrigin_}; }
  void SetShortLinkOrigin(std::string origin) { shortLinkOrigin_ = std::move(origin); }
  // SandboxStatus: the session's commands run confined. SandboxStatusReport says what happens to
  // them: confined, run directly (the configuration turned the sandbox off, or there is no
  // sandbox lifecycle), or unavailable (the profile could not be built, or the sandbox cannot be
  // set up on this machine), with the reason. The lifecycle is asked within 10 seconds.
  bool SandboxStatus(const base::Context& ctx) override;
  adk::extagent::common::SandboxReport SandboxStatusReport(const base::Context& ctx) override;
  llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& scene,
                                          const std::string& text, const std::string& uiPosition);
  llm::GatewayParameters GetGatewayParameters(const base::Context& ctx, const std::string& scene,
                                              const std::string& text, const std::string& /*ignored*/,
                                              const std::string& uiPosition) {
    return GetGatewayParams(ctx, scene, text, uiPosition);
  }
  // GetModelConfig is the configer's answer; without one an empty configuration, thinking
  // "disabled" and no model name.
  base::Result<ModelConfigAnswer> GetModelConfig(const base::Context& ctx, const std::string& agentName,
                                                 const std::string& sceneName) {
    if (modelConfiger_) return modelConfiger_->GetModelConfig(ctx, agentName, sceneName);
    return ModelConfigAnswer{.Thinking = "disabled"};
  }
  base::Error CloseWithError() { return session_ ? session_->CloseWithError() : base::Error(); }
  void Close() { (void)CloseWithError(); }  // the error is CloseWithError's to report

  // ---- services of the agent-runtime API (runtime_services.cpp)
  base::Result<std::vector<Reference>> WebSearch(const base::Context& ctx, const WebSearchReq& req) override;
  base::Result<SourcedSearchResult> SearchAcademic(const base::Context& ctx, const std::string& query,
                                                   const std::optional<AcademicSearchArgs>& args);
  base::Result<SourcedSearchResult> SearchMacro(const base::Context& ctx, const std::string& query,
                                                const std::optional<MacroSearchArgs>& args);
  // As the kit's searcher: no arguments are the defaults.
  base::Result<SourcedSearchResult> SearchAcademic(const base::Context& ctx, const std::string& query,
                                                   const AcademicSearchArgs* args) override {
    return SearchAcademic(ctx, query, args ? std::optional(*args) : std::nullopt);
  }
  base::Result<SourcedSearchResult> SearchMacro(const base::Context& ctx, const std::string& query,
                                                const MacroSearchArgs* args) override {
    return SearchMacro(ctx, query, args ? std::optional(*args) : std::nullopt);
  }
  base::Result<ImageSearchResult> ImageSearch(const base::Context& ctx, const ImageSearchReq& req);
  base::Result<PPTTemplateInfo> GetTemplateById(const base::Context& ctx, const std::string& templateID) override;
  base::Result<adk::extagent::common::PptxTemplateAssets> GetPptxTemplateAssets(const base::Context& ctx,
                                                                                const std::string& source,
                                                                                const std::string& themeID);
  bool HasAcademicSources() override;
  bool HasMacroSources() override;
  // DataSourcesKnown: the flags are answered without a call (this manager or the account was told
  // them), or there is no runtime API to ask.
  bool DataSourcesKnown() const;
  base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                        const std::string& question, const std::string& systemPrompt,
                                        const std::string& model) override;
  base::Result<std::string> TranscribeAudio(const base::Context& ctx, const std::string& audio,
                                            const std::string& format, const std::string& sha1);
  base::Result<std::map<std::string, std::string>> UploadImageKeys(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override;
  base::Result<std::map<std::string, std::string>> UploadImages(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override;
  using GeneratedImage = adk::extagent::toolpack::media::GeneratedImage;
  base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, const std::string& prompt,
                                             const std::string& plan, const std::string& aspectRatio,
                                             const std::vector<std::string>& inputImages) override;
  base::Result<adk::extagent::common::ImageEditDelivery> ResolveImageEditTask(const base::Context& ctx,
                                                                              const std::string& taskID);
  std::vector<URLContent> URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) {
    return URLFetchWithBrief(ctx, "", urls);
  }
  std::vector<URLContent> URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                            const std::vector<std::string>& urls);
  base::Result<std::string> GetTemplatesSummaryJSON(const base::Context& ctx,
                                                    const std::vector<std::string>& excludedFields) override;
  base::Result<std::string> GetRecommendedTemplatesSummaryJSON(
      const base::Context& ctx, const std::vector<std::string>& excludedFields) override;

  // Local object storage.
  std::string GetObjectKey(const std::string& fileName) const;
  base::Error UploadObject(const base::Context& ctx, const std::string& key, std::string_view bytes) override;
  base::Result<std::string> GetDownloadUrl(const base::Context& ctx, const std::string& key) override;
  base::Error GetArtifact(const base::Context& ctx, const std::string&, const std::string&);
  base::Error DeleteArtifact(const base::Context& ctx, const std::string&, const std::string&);

  // The stores.
  base::Error AddPage(const base::Context& ctx, const std::string& path, const std::string& document) override;
  base::Result<adk::extagent::common::PageContent> ReadPage(const base::Context& ctx, const std::string& path,
                                                            const std::vector<bool>& flags = {}) override;
  base::Error PatchPage(const base::Context& ctx, const std::string& path, const std::string& oldText,
                        const std::string& newText, const std::vector<bool>& flags = {}) override;
  base::Result<adk::extagent::common::PageContent> RemovePage(const base::Context& ctx,
                                                              const std::string& path) override;
  base::Result<std::vector<adk::extagent::common::PageMeta>> SearchPages(const base::Context& ctx,
                                                                         const std::string& query,
                                                                         int64_t limit) override;
  base::Result<adk::extagent::common::PageListing> ListPages(const base::Context& ctx) override;
  base::Result<adk::extagent::common::ProjectInsight> ReadProjectInsight(const base::Context& ctx,
                                                                         const std::string& projectID) override;
  base::Result<adk::extagent::common::ProjectInsight> UpdateProjectInsight(const base::Context& ctx,
                                                                           const std::string& projectID,
                                                                           const std::string& content) override;
  std::string GetParentID() override;

  // NewRetrier is a new back-off channel retrier for model calls, classified by this configuration's
  // code lists; its retry notices get fresh message ids of the session.
  std::shared_ptr<adk::extagent::retry::BackoffChannelRetrier> NewRetrier();
  // RetryConfig is the model-call retry configuration NewRetrier uses.
  static rer_over::ollmagent::agents::BackoffRetryConfig RetryConfig();

  // callRuntimeAPI sends one request (body: JSON text, or none) under the base URL; on success
  // *data (when given) receives the answer's data bytes.
  base::Error callRuntimeAPI(const base::Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<std::string>& body, std::string* data,
                             bool retryOnUnauthorized = false);

 private:
  std::string currentRunIDValue() const;
  struct sent;
  base::Result<sent> sendRuntimeAPI(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body);
  base::Error callRuntimeAPIInner(const base::Context& ctx, std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body, std::string* data, bool retry,
                                  int* status);
  base::Result<std::map<std::string, std::string>> uploadImages(
      const base::Context& ctx, const std::map<std::string, std::string>& images, bool shortLink);
  bool dataSource(bool macro);
  base::Result<std::string> templatesSummary(const base::Context& ctx, std::string path,
                                             const std::vector<std::string>& excludedFields);
  base::Result<std::string> storagePath(const std::string& key) const;
  base::Result<SourcedSearchResult> sourcedSearch(const base::Context& ctx, std::string_view route,
                                                  std::string_view what, std::string body,
                                                  const char* itemsKey);

  std::shared_ptr<LocalSessionContext> session_;
  base::Context lifetime_;
  std::string runtimeAPIBaseURL_;
  std::string runtimeAPIXCCRegion_;
  std::string storageDir_;
  std::shared_ptr<ModelConfigSource> modelConfiger_;
  rer_over::pkg::httpclient::HTTPClientPtr httpClient_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
  std::shared_ptr<adk::extagent::common::WikiPageStore> wikiStore() const {
    std::lock_guard g(wikiMu_);
    return wikiStore_;
  }
  mutable std::mutex wikiMu_;
  std::shared_ptr<adk::extagent::common::WikiPageStore> wikiStore_;
  std::shared_ptr<adk::extagent::common::ProjectInsightStore> projectInsightStore_;
  std::shared_ptr<adk::extagent::common::ParentIDProvider> parentProvider_;
  RuntimeAuthRefreshFunc runtimeAuthRefresh_;
  // The data-source flags, asked once: concurrent first questions share one request, and no lock
  // is held while it is out (runtime_services.cpp).
  struct dataSourceMemo;
  static std::shared_ptr<dataSourceMemo> newDataSourceMemo(LocalContextManager& m);
  std::shared_ptr<dataSourceMemo> dataSources_;
  std::atomic<bool> dataSourcesTold_{false};
  std::shared_ptr<runs::AccountDataSources> accountDataSources_;
  mutable std::shared_mutex runMetaMu_;
  std::string currentRunID_;
  std::shared_ptr<core::sandbox::SandboxLifecycle> sandboxLifecycle_;
  bool sandboxProfileUnavailable_ = false;
  std::string sandboxProfileError_;
  adk::extagent::common::SandboxDescription sandboxAbout_;
  adk::extagent::common::ConfinedWrites confinedWrites_;
  std::string shortLinkOrigin_ = "https://quillo.app";
};

namespace internal {
// runtimeAPIURI is the route label of an agent-runtime path for metrics.
std::string runtimeAPIURI(std::string_view path);
}  // namespace internal

}  // namespace quillo::core::agent
