// The host side of one session as an agent run uses it: the agent-runtime API of the backend
// (RuntimeAPIClient), and each capability of the host a part of its own over it (the templates, the
// object storage, web, academic and macro search, project insights, the wiki pages, page fetching,
// vision, the image services, the sandbox's state, the model questions), which the session context
// owns (SessionServices) and hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "quillo/core/agent/local_stores.h"
#include "quillo/core/agent/model_config_source.h"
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
namespace adk::sandbox::policy {
struct Policy;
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

// RuntimeAPIClient is the agent-runtime API of the backend as a session calls it: every request
// under the base URL with the session's identity headers, the region, the signature, one resend
// after a refreshed runtime credential, the answer envelope and the outbound metrics. The session
// context owns it with its capabilities, which call through it. Its settings are written before
// the session is shared.
class RuntimeAPIClient {
 public:
  explicit RuntimeAPIClient(const LocalSessionContext& session);

  void SetRuntimeAPIBaseURL(std::string_view url);
  const std::string& RuntimeAPIBaseURL() const { return runtimeAPIBaseURL_; }
  void SetRuntimeAPIXCCRegion(std::string_view region);
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> r);
  void SetRuntimeAuthRefreshFunc(RuntimeAuthRefreshFunc f) { runtimeAuthRefresh_ = std::move(f); }
  void SetHTTPClient(rer_over::pkg::httpclient::HTTPClientPtr c) { httpClient_ = std::move(c); }

  // Call sends one request (body: JSON text, or none) under the base URL; on success *data (when
  // given) receives the answer's data bytes.
  base::Error Call(const base::Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<std::string>& body, std::string* data, bool retryOnUnauthorized = false);

 private:
  struct sent;
  base::Result<sent> send(const base::Context& ctx, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body);
  base::Error callInner(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<std::string>& body, std::string* data, bool retry, int* status);

  const LocalSessionContext& session_;
  std::string runtimeAPIBaseURL_;
  std::string runtimeAPIXCCRegion_;
  rer_over::pkg::httpclient::HTTPClientPtr httpClient_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
  RuntimeAuthRefreshFunc runtimeAuthRefresh_;
};

// The capabilities of a session's host, each a part of its own over what it needs (the runtime
// API client, the session); the session context owns them (SessionServices) and hands them out.

// SessionTemplates are the presentation templates of the agent runtime: the catalogue and a
// template's assets.
class SessionTemplates final : public adk::runtime::desktop::PPTTemplateCatalog,
                               public adk::runtime::desktop::PptxTemplateAssetsProvider {
 public:
  explicit SessionTemplates(RuntimeAPIClient& api) : api_(api) {}
  base::Result<PPTTemplateInfo> GetTemplateById(const base::Context& ctx, const std::string& templateID) override;
  base::Result<std::string> GetTemplatesSummaryJSON(const base::Context& ctx,
                                                    const std::vector<std::string>& excludedFields) override;
  base::Result<std::string> GetRecommendedTemplatesSummaryJSON(
      const base::Context& ctx, const std::vector<std::string>& excludedFields) override;
  // GetPptxTemplateAssets always answers with assets or an error.
  base::Result<std::optional<adk::runtime::desktop::PptxTemplateAssets>> GetPptxTemplateAssets(
      const base::Context& ctx, const std::string& source, const std::string& themeID) override;

 private:
  base::Result<std::string> templatesSummary(const base::Context& ctx, std::string path,
                                             const std::vector<std::string>& excludedFields);
  RuntimeAPIClient& api_;
};

// SessionStorage is the local object storage: a key is a file inside the storage directory.
class SessionStorage final : public adk::runtime::desktop::ObjectStorage {
 public:
  void SetStorageDir(std::string dir) { storageDir_ = std::move(dir); }
  // GetObjectKey is a fresh key for a file name.
  std::string GetObjectKey(const std::string& fileName) const;
  base::Error UploadObject(const base::Context& ctx, const std::string& key, std::string_view bytes) override;
  base::Result<std::string> GetDownloadUrl(const base::Context& ctx, const std::string& key) override;

 private:
  base::Result<std::string> storagePath(const std::string& key) const;
  std::string storageDir_;
};

// SessionSourcedSearch is the academic and macro search of the agent runtime, and the account's
// data-source flags that say whether it has sources for them (as the run engine reads them too).
class SessionSourcedSearch final : public adk::runtime::desktop::AcademicMacroSearcher,
                                   public runs::SessionDataSources {
 public:
  // lifetime bounds the flags' question, which no caller's context reaches (a tool's signature
  // reads them): the session runner's.
  SessionSourcedSearch(RuntimeAPIClient& api, const LocalSessionContext& session, base::Context lifetime);
  // SetAccountDataSources: the account's flags, asked once for all its sessions; without them the
  // search asks the runtime API itself.
  void SetAccountDataSources(std::shared_ptr<runs::AccountDataSources> s) { accountDataSources_ = std::move(s); }
  // SetRunID names the run the flags' question is asked for.
  void SetRunID(const std::string& runID);

  bool HasAcademicSources() override;
  bool HasMacroSources() override;
  // DataSourcesKnown: the flags are answered without a call (this search or the account was told
  // them), or there is no runtime API to ask. ReadDataSources asks, as the first search would.
  bool DataSourcesKnown() const override;
  void ReadDataSources() override;
  // No arguments are the defaults.
  base::Result<SourcedSearchResult> SearchAcademic(const base::Context& ctx, const std::string& query,
                                                   const AcademicSearchArgs* args) override;
  base::Result<SourcedSearchResult> SearchMacro(const base::Context& ctx, const std::string& query,
                                                const MacroSearchArgs* args) override;

 private:
  bool dataSource(bool macro);
  std::string currentRunID() const;
  base::Result<SourcedSearchResult> sourcedSearch(const base::Context& ctx, std::string_view route,
                                                  std::string_view what, std::string body,
                                                  const char* itemsKey);

  RuntimeAPIClient& api_;
  const LocalSessionContext& session_;
  base::Context lifetime_;
  std::shared_ptr<runs::AccountDataSources> accountDataSources_;
  // The data-source flags, asked once: concurrent first questions share one request, and no lock
  // is held while it is out (runtime_services.cpp). The memo that shares it is made by the first
  // question and let go with the answer, which stands for the session's life: a kept session
  // holds two flags, not a cache.
  struct dataSourceMemo;
  struct knownFlags {
    bool Academic = false;
    bool Macro = false;
  };
  static std::shared_ptr<dataSourceMemo> newDataSourceMemo(SessionSourcedSearch& s);
  std::mutex flagsMu_;
  // Guarded by flagsMu_: the memo (none before a question and after the answer) and the answer.
  std::shared_ptr<dataSourceMemo> dataSources_;
  std::optional<knownFlags> answered_;
  std::atomic<bool> dataSourcesTold_{false};
  mutable std::mutex runMu_;
  std::string currentRunID_;
};

// SessionInsights are the project insights of the session's store, when it has one.
class SessionInsights final : public adk::runtime::desktop::ProjectInsightStore {
 public:
  void SetProjectInsightStore(std::shared_ptr<adk::extagent::common::ProjectInsightStore> s) {
    store_ = std::move(s);
  }
  base::Result<adk::extagent::common::ProjectInsight> ReadProjectInsight(const base::Context& ctx,
                                                                         const std::string& projectID) override;
  base::Result<adk::extagent::common::ProjectInsight> UpdateProjectInsight(const base::Context& ctx,
                                                                           const std::string& projectID,
                                                                           const std::string& content) override;

 private:
  std::shared_ptr<adk::extagent::common::ProjectInsightStore> store_;
};

// SessionWiki are the wiki pages of the store in force: the run's, set again for each run while
// the agents of the session hold this one part.
class SessionWiki final : public adk::runtime::desktop::WikiPageStore {
 public:
  void SetWikiStore(std::shared_ptr<adk::extagent::common::WikiPageStore> s) {
    std::lock_guard g(mu_);
    store_ = std::move(s);
  }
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

 private:
  std::shared_ptr<adk::extagent::common::WikiPageStore> store() const {
    std::lock_guard g(mu_);
    return store_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<adk::extagent::common::WikiPageStore> store_;
};

// SessionWebSearch is the web and image search of the agent runtime.
class SessionWebSearch final : public adk::runtime::desktop::WebSearcher {
 public:
  explicit SessionWebSearch(RuntimeAPIClient& api) : api_(api) {}
  base::Result<std::vector<Reference>> WebSearch(const base::Context& ctx, const WebSearchReq& req) override;
  base::Result<ImageSearchResult> ImageSearch(const base::Context& ctx, const ImageSearchReq& req);

 private:
  RuntimeAPIClient& api_;
};

// SessionPageFetcher fetches pages through the agent runtime, for a brief or without one.
class SessionPageFetcher final : public adk::runtime::desktop::URLFetcherWithBrief {
 public:
  explicit SessionPageFetcher(RuntimeAPIClient& api) : api_(api) {}
  // Fetch: a page that could not be fetched is its URL alone.
  std::vector<URLContent> Fetch(const base::Context& ctx, const std::string& brief,
                                const std::vector<std::string>& urls);
  std::vector<URLContent> URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) {
    return Fetch(ctx, "", urls);
  }
  adk::runtime::desktop::URLContents URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                                       const std::vector<std::string>& urls) override;

 private:
  RuntimeAPIClient& api_;
};

// SessionVision is the vision model and the speech transcription of the agent runtime.
class SessionVision final : public adk::runtime::desktop::VisionQueryProvider {
 public:
  explicit SessionVision(RuntimeAPIClient& api) : api_(api) {}
  base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                        const std::string& question, const std::string& systemPrompt,
                                        const std::string& model) override;
  base::Result<std::string> TranscribeAudio(const base::Context& ctx, const std::string& audio,
                                            const std::string& format, const std::string& sha1);

 private:
  RuntimeAPIClient& api_;
};

// SessionImageUploads store images through the agent runtime, named by key or by short link.
class SessionImageUploads final : public adk::runtime::desktop::ImageKeyUploader,
                                  public adk::runtime::desktop::ImageUploader {
 public:
  explicit SessionImageUploads(RuntimeAPIClient& api) : api_(api) {}
  base::Result<std::map<std::string, std::string>> UploadImageKeys(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override;
  base::Result<std::map<std::string, std::string>> UploadImages(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override;

 private:
  base::Result<std::map<std::string, std::string>> uploadImages(
      const base::Context& ctx, const std::map<std::string, std::string>& images, bool shortLink);
  RuntimeAPIClient& api_;
};

// SessionShortLinks name the HTTPS origin of the assistant's public web service, whose image short
// links the media tools recognise (a deployment setting).
class SessionShortLinks final : public adk::runtime::desktop::ShortLinkOriginProvider {
 public:
  std::vector<std::string> ShortLinkOrigins() override { return {origin_}; }
  void SetShortLinkOrigin(std::string origin) { origin_ = std::move(origin); }

 private:
  std::string origin_ = "https://quillo.app";
};

// SessionImageGeneration makes images through the agent runtime, for the session.
class SessionImageGeneration final : public adk::runtime::desktop::ImageGenerationProvider {
 public:
  SessionImageGeneration(RuntimeAPIClient& api, const LocalSessionContext& session) : api_(api), session_(session) {}
  using GeneratedImage = adk::extagent::toolpack::media::GeneratedImage;
  base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, const std::string& prompt,
                                             const std::string& plan, const std::string& aspectRatio,
                                             const std::vector<std::string>& inputImages) override;

 private:
  RuntimeAPIClient& api_;
  const LocalSessionContext& session_;
};

// SessionImageEdits resolve image-edit tasks of the agent runtime: a task delivers its images or
// the answer is an error.
class SessionImageEdits final : public adk::runtime::desktop::ImageEditTaskResolver {
 public:
  explicit SessionImageEdits(RuntimeAPIClient& api) : api_(api) {}
  base::Result<std::optional<adk::runtime::desktop::ImageEditDelivery>> ResolveImageEditTask(
      const base::Context& ctx, const std::string& taskID) override;

 private:
  RuntimeAPIClient& api_;
};

// SessionSandboxStatus tells what happens to the session's commands: confined, run directly (the
// configuration turned the sandbox off, or there is no sandbox lifecycle), or unavailable (the
// profile could not be built, or the sandbox cannot be set up on this machine), with the reason.
// The lifecycle is asked within 10 seconds.
class SessionSandboxStatus final : public adk::extagent::common::SandboxStatusProvider {
 public:
  void SetSandboxLifecycle(std::shared_ptr<core::sandbox::SandboxLifecycle> l) { lifecycle_ = std::move(l); }
  // MarkSandboxProfileUnavailable: the session's profile could not be built (reason says why), so
  // its sandbox is unavailable.
  void MarkSandboxProfileUnavailable(std::string reason = {}) {
    profileUnavailable_ = true;
    profileError_ = std::move(reason);
  }
  // SetSandboxDescription: what the session's sandbox policy hides and keeps read-only, as the
  // model is told it.
  void SetSandboxDescription(adk::extagent::common::SandboxDescription about) { about_ = about; }
  // SetSandboxPolicy is the session's sandbox policy: a report gives its writable roots (where the
  // confined commands may write) and its mounts (the sandbox's view of the host's paths), read
  // from it when the report is made. The policy is immutable and the session's profile holds it
  // for the runtime's life: a kept session held a copy of both lists beside it.
  void SetSandboxPolicy(std::shared_ptr<const adk::sandbox::policy::Policy> policy) {
    policy_ = std::move(policy);
  }
  // SetConfinedWrites says since when the session's confined commands may have written the
  // policy's writable roots, and what the sandbox held of their repositories.
  void SetConfinedWrites(std::chrono::system_clock::time_point since,
                         std::vector<adk::extagent::common::KeptGitMetadata> kept) {
    since_ = since;
    kept_ = std::move(kept);
  }
  // SetNamespaceNetwork: the session's sandboxes take the namespace form of the network
  // (sandbox.linux_network_namespace), whose open network is the server's proxy.
  void SetNamespaceNetwork(bool on) { namespaceNetwork_ = on; }
  bool SandboxStatus(const base::Context& ctx) override;
  adk::extagent::common::SandboxReport SandboxStatusReport(const base::Context& ctx) override;

 private:
  std::shared_ptr<core::sandbox::SandboxLifecycle> lifecycle_;
  bool profileUnavailable_ = false;
  std::string profileError_;
  adk::extagent::common::SandboxDescription about_;
  std::shared_ptr<const adk::sandbox::policy::Policy> policy_;  // none: no roots, no view
  std::chrono::system_clock::time_point since_;
  std::vector<adk::extagent::common::KeptGitMetadata> kept_;
  adk::extagent::common::ConfinedWrites writes() const;
  std::vector<adk::extagent::common::SeenFolder> view() const;
  bool namespaceNetwork_ = false;
};

// SessionModels answer the session's model questions: the run's model configuration and the
// gateway parameters of a call.
class SessionModels {
 public:
  explicit SessionModels(const LocalSessionContext& session) : session_(session) {}
  // SetModelConfiger is the run's resolved model; null takes it away.
  void SetModelConfiger(std::shared_ptr<ModelConfigSource> c) { configer_ = std::move(c); }
  // GetModelConfig is the configer's answer; without one an empty configuration, thinking
  // "disabled" and no model name.
  base::Result<ModelConfigAnswer> GetModelConfig(const base::Context& ctx, const std::string& agentName,
                                                 const std::string& sceneName);
  llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& scene,
                                          const std::string& text, const std::string& uiPosition);

 private:
  const LocalSessionContext& session_;
  std::shared_ptr<ModelConfigSource> configer_;
};

// SessionServices are the host's capabilities of one session, each a part of its own, owned by the
// session context (LocalSessionContext::Services) and handed out by it. Their settings are written
// before the session is shared; the wiki store and the model may change for each run.
class SessionServices {
 public:
  SessionServices(LocalSessionContext& session, base::Context lifetime);
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  RuntimeAPIClient& API() { return api_; }
  SessionTemplates& Templates() { return templates_; }
  SessionStorage& Storage() { return storage_; }
  SessionSourcedSearch& SourcedSearch() { return sourcedSearch_; }
  SessionInsights& Insights() { return insights_; }
  SessionWiki& Wiki() { return wiki_; }
  SessionWebSearch& Web() { return web_; }
  SessionPageFetcher& Pages() { return pages_; }
  SessionVision& Vision() { return vision_; }
  SessionImageUploads& ImageUploads() { return imageUploads_; }
  SessionShortLinks& ShortLinks() { return shortLinks_; }
  SessionImageGeneration& ImageGeneration() { return imageGeneration_; }
  SessionImageEdits& ImageEdits() { return imageEdits_; }
  SessionSandboxStatus& Sandbox() { return sandbox_; }
  SessionModels& Models() { return models_; }
  // Parent is the session's parent component id (none set: an empty id).
  LocalParentIDProvider& Parent() { return parent_; }

  // Capabilities is the record of these parts, as a host of the session offers them (its Manager
  // and Retriers are the host's own).
  adk::runtime::desktop::HostCapabilities Capabilities();

 private:
  LocalSessionContext& session_;
  RuntimeAPIClient api_;
  SessionTemplates templates_{api_};
  SessionStorage storage_;
  SessionSourcedSearch sourcedSearch_;
  SessionInsights insights_;
  SessionWiki wiki_;
  SessionWebSearch web_{api_};
  SessionPageFetcher pages_{api_};
  SessionVision vision_{api_};
  SessionImageUploads imageUploads_{api_};
  SessionShortLinks shortLinks_;
  SessionImageGeneration imageGeneration_;
  SessionImageEdits imageEdits_{api_};
  SessionSandboxStatus sandbox_;
  SessionModels models_;
  LocalParentIDProvider parent_;
};

// NewSessionRetrier is a new back-off channel retrier for model calls, classified by the code lists
// of SessionRetryConfig; its retry notices get fresh message ids of the session.
std::shared_ptr<adk::extagent::retry::BackoffChannelRetrier> NewSessionRetrier(
    std::shared_ptr<const LocalSessionContext> session);
// SessionRetryConfig is the model-call retry configuration NewSessionRetrier uses.
rer_over::ollmagent::agents::BackoffRetryConfig SessionRetryConfig();

namespace internal {
// runtimeAPIURI is the route label of an agent-runtime path for metrics.
std::string runtimeAPIURI(std::string_view path);
// SharedCloudClient is the first-party client of exit with timeout over the base transport of the
// moment (cloudhttp::NewClient): one instance for every session that asks for the same, made
// again once the base changed. Nothing changes a client once made: each kept session made its own.
rer_over::pkg::httpclient::HTTPClientPtr SharedCloudClient(std::string_view exit, base::Duration timeout);
}  // namespace internal

}  // namespace quillo::core::agent
