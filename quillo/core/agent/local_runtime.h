// The session runtimes the run engine builds on this machine: a LocalSessionContext inside a
// LocalContextManager, seen by the engine as its SessionContextManager.
#pragma once

#include <functional>
#include <memory>

#include "adk/extagent/toolpack/media/image_context.h"
#include "adk/sandbox/exec/skill_manager.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "quillo/core/agent/context_manager.h"
#include "quillo/core/connectors/router.h"
#include "quillo/core/toolruntime/runtime_parts.h"

namespace quillo::core::agent {

class MacConnectorTable;
class PythonExecutionPolicy;
class SkillExecutor;

// SessionOperatorServices are the server-wide services every session's operator works with.
struct SessionOperatorServices {
  // Connectors is the server's connector router; none: connector calls answer "连接器运行时未配置".
  std::shared_ptr<connectors::ConnectorRouter> Connectors;
  // MacConnectors is the Mac local catalogue the connector tool checks calls with; none: every
  // local connector answers "不支持的 Mac 本地连接器".
  std::shared_ptr<MacConnectorTable> MacConnectors;
  // Protected is the server's policy of the files no read of a tool reaches (file reads and edits,
  // skill installation and inspection); none protects nothing.
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
};

struct LocalRuntimePartsOptions {
  // NewOperator builds the session's operator over the services below; none (or a null answer)
  // leaves the session without one: host operations then fail with "operator not configured:
  // <operation>".
  std::function<std::shared_ptr<SessionOperator>(const runs::SessionRuntimeSetup&,
                                                 const SessionOperatorServices&)>
      NewOperator;
  // NewProcessManager is the account's process manager; none gives null.
  std::function<std::shared_ptr<runs::ProcessManager>(const runs::ProcessManagerConfig&)> NewProcessManager;
  // Connectors is the server's connector router, shared by every session.
  std::shared_ptr<connectors::ConnectorRouter> Connectors;
  std::shared_ptr<MacConnectorTable> MacConnectors;
  // Protected is handed to every session's operator (SessionOperatorServices).
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
};

std::shared_ptr<runs::SessionRuntimeParts> NewLocalRuntimeParts(LocalRuntimePartsOptions opts = {});

// NewSessionLocalOperator is the session's local operator, configured from the runner's setup
// (its client providers, Python environment, time-outs and telemetry), with the session's shell
// executor over the runner's process manager and its browser sessions. The other executors it
// drives are the setup's; host operations without one answer that it is not configured.
std::shared_ptr<SessionOperator> NewSessionLocalOperator(const runs::SessionRuntimeSetup& setup,
                                                         const SessionOperatorServices& services = {});
// SandboxSkillExecutor is the sandbox's skill manager as an operator's skill executor.
std::shared_ptr<SkillExecutor> SandboxSkillExecutor(std::shared_ptr<adk::sandbox::exec::SkillExecutor> exec);
// SessionLocalOperatorsWith builds NewSessionLocalOperator's operators sharing the runner's one
// Python execution policy.
std::function<std::shared_ptr<SessionOperator>(const runs::SessionRuntimeSetup&,
                                               const SessionOperatorServices&)>
SessionLocalOperatorsWith(std::shared_ptr<PythonExecutionPolicy> pythonPolicy);

// LocalSessionRuntime is one session's runtime for the run engine, and the host an agent of the
// session is built over: the kit's execution-context host and context manager, the resolver of
// image-edit tasks, the image services of the agent runtime (vision questions, uploads, short-link
// origins, image generation), and the answer to whether the session's command sandbox is usable.
class LocalSessionRuntime final : public runs::SessionContextManager,
                                  public adk::extagent::common::LocalExecutionContextManager,
                                  public adk::extagent::common::ContextManager,
                                  public adk::extagent::common::ImageEditTaskResolver,
                                  public adk::extagent::common::SandboxStatusProvider,
                                  public adk::runtime::desktop::URLFetcherWithBrief,
                                  public adk::runtime::desktop::AcademicMacroSearcher,
                                  public adk::runtime::desktop::PptxTemplateAssetsProvider,
                                  public adk::extagent::toolpack::media::VisionQueryProvider,
                                  public adk::extagent::toolpack::media::ImageKeyUploader,
                                  public adk::extagent::toolpack::media::ImageUploader,
                                  public adk::extagent::toolpack::media::ShortLinkOriginProvider,
                                  public adk::extagent::toolpack::media::ImageGenerationProvider,
                                  public adk::extagent::common::ProjectInsightStore {
 public:
  explicit LocalSessionRuntime(std::shared_ptr<LocalContextManager> manager) : manager_(std::move(manager)) {}
  LocalContextManager* Manager() const { return manager_.get(); }

  adk::extagent::common::ContextManager* ContextManagerOf() override { return this; }
  adk::extagent::common::ProjectInsightStore* ProjectInsightsOf() override { return this; }
  adk::extagent::common::SandboxStatusProvider* SandboxStatusOf() override { return this; }
  adk::runtime::desktop::PptxTemplateAssetsProvider* PptxTemplateAssetsOf() override { return this; }
  adk::runtime::desktop::ImageEditTaskResolver* ImageEditTasks() override { return this; }
  adk::runtime::desktop::URLFetcherWithBrief* WithBrief() override { return this; }

  runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(runs::PythonChannel ch) override {
    return manager_->PythonWorkerSnapshotOf(ch);
  }
  runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time now, base::Duration idle,
                                                  runs::PythonChannel ch) override {
    return manager_->ReapIdlePythonWorker(now, idle, ch);
  }
  void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver o) override {
    manager_->SetPythonWorkerLifecycleObserver(std::move(o));
  }
  runs::PythonPingResult TryPingPythonWorker(const base::Context& ctx, runs::PythonChannel ch) override {
    return manager_->TryPingPythonWorker(ctx, ch);
  }
  // LoadHistory gives the session context the run's history events.
  void LoadHistory(const runs::ContinuationHistory& history) override;
  // HistoryMessages is the session context's history, the events rebuilt as the agent reads them.
  runapi::EventHistory HistoryMessages() override { return manager_->Session()->HistoryMessages(); }
  std::shared_ptr<const runapi::EventHistory> SharedHistoryMessages() override {
    return manager_->Session()->SharedHistoryMessages();
  }
  // The session operator's typed host operations (null: the operations go by kind and JSON).
  adk::extagent::common::FileExecutor* Files() override { return manager_->Session()->TypedExecutors(); }
  adk::extagent::common::ShellExecutor* Shell() override { return manager_->Session()->TypedExecutors(); }
  adk::extagent::common::PythonCodeExecutor* Python() override { return manager_->Session()->TypedExecutors(); }
  adk::extagent::common::ClientRequestExecutor* ClientRequests() override {
    return manager_->Session()->TypedExecutors();
  }
  adk::extagent::common::ConnectorExecutor* Connectors() override {
    return manager_->Session()->TypedExecutors();
  }
  adk::extagent::common::SkillsExecutor* Skills() override { return manager_->Session()->TypedExecutors(); }
  // RunOperation runs one operation on the session's operator and waits for its answer; an
  // answer whose "err" is not empty is that error.
  base::Error RunOperation(const base::Context& ctx, std::string_view operation,
                           std::string_view argumentsJSON) override;
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo> connectors) override;
  // The run's browser mode and application id, and the end of a run, reach the operator.
  void SetBrowserPluginEnabled(bool enabled) override { manager_->Session()->SetBrowserPluginEnabled(enabled); }
  void SetAppID(const std::string& id) override { manager_->Session()->SetAppID(id); }
  void CloseRun(const base::Context& ctx) override { (void)manager_->Session()->CloseRun(ctx); }  // its answer means nothing
  // CloseWithError closes the session context; what the history compile kept of its history goes.
  base::Error CloseWithError() override;
  std::vector<runs::CleanupHandle> TerminationHandles() override;
  bool SandboxStatus(const base::Context& ctx) override { return manager_->SandboxStatus(ctx); }
  adk::extagent::common::SandboxReport SandboxStatusReport(const base::Context& ctx) override {
    return manager_->SandboxStatusReport(ctx);
  }
  // The session's project insight, for the project-insight agent.
  base::Result<adk::extagent::common::ProjectInsight> ReadProjectInsight(const base::Context& ctx,
                                                                         const std::string& projectID) override {
    return manager_->ReadProjectInsight(ctx, projectID);
  }
  base::Result<adk::extagent::common::ProjectInsight> UpdateProjectInsight(const base::Context& ctx,
                                                                           const std::string& projectID,
                                                                           const std::string& content) override {
    return manager_->UpdateProjectInsight(ctx, projectID, content);
  }
  void SetRunID(const std::string& runID) override { manager_->SetRunID(runID); }
  bool DataSourcesKnown() override { return manager_->DataSourcesKnown(); }
  void ReadDataSources() override { (void)manager_->HasAcademicSources(); }
  // SetModelConfiger gives the context manager the run's resolved model (its configuration,
  // gateway parameters and mode); null takes it away.
  void SetModelConfiger(std::shared_ptr<models::LocalModelConfiger> resolved) override;
  // SetWikiStore makes the run's page store on the context manager: the backend's pages of the run's
  // agent, or a fresh store in memory.
  void SetWikiStore(std::shared_ptr<runs::WikiPageStore> choice) override;

  // ---- the agent's host (local_runtime_host.cpp)
  base::Result<std::unique_ptr<adk::extagent::common::Operation>> NewOperation(
      const base::Context& ctx, const adk::extagent::common::OperationType& kind) override;
  base::Error AddPage(const base::Context& ctx, const std::string& path, const std::string& content) override;
  base::Result<adk::extagent::common::PageListing> ListPages(const base::Context& ctx) override;
  base::Error PatchPage(const base::Context& ctx, const std::string& path, const std::string& oldText,
                        const std::string& newText, const std::vector<bool>& flags) override;
  base::Result<adk::extagent::common::PageContent> ReadPage(const base::Context& ctx, const std::string& path,
                                                            const std::vector<bool>& flags) override;
  base::Result<adk::extagent::common::PageContent> RemovePage(const base::Context& ctx,
                                                              const std::string& path) override;
  base::Result<std::vector<adk::extagent::common::PageMeta>> SearchPages(const base::Context& ctx,
                                                                         const std::string& query,
                                                                         int64_t limit) override;
  std::string GetParentID() override;

  std::string ClientType() override;
  // Close does nothing: the runner owns the session's lifetime (CloseWithError).
  void Close() override {}
  std::string GetObjectKey(const std::string& name) override;
  std::string ID() override;
  std::string Language() override;
  std::string Mode() override;
  std::string SessionID() override;
  std::string SourceType() override;
  adk::extagent::common::URLContents URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) override;
  rer_over::qvoclients::credentials::CredentialPtr GetCredential() override;
  std::optional<adk::extagent::common::HostUser> CurrentUser() override;
  base::Result<adk::extagent::common::HostModelConfig> GetModelConfig(const base::Context& ctx,
                                                                      const std::string& agent,
                                                                      const std::string& scene) override;
  rer_over::ollmagent::llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& product,
                                                               const std::string& intention,
                                                               const std::string& extra) override;
  rer_over::ollmagent::agents::RetrierPtr NewRetrier() override;
  base::Result<std::optional<adk::extagent::common::ImageEditDelivery>> ResolveImageEditTask(
      const base::Context& ctx, const std::string& taskID) override;
  // The agent-runtime services, object storage and templates of the context manager.
  adk::runtime::desktop::URLContents URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                                       const std::vector<std::string>& urls) override;
  base::Result<std::vector<adk::runtime::desktop::Reference>> WebSearch(
      const base::Context& ctx, const adk::runtime::desktop::WebSearchReq& req) override;
  base::Result<adk::runtime::desktop::ImageSearchResult> ImageSearch(
      const base::Context& ctx, const adk::runtime::desktop::ImageSearchReq& req) override;
  base::Result<adk::extagent::toolpack::media::GeneratedImage> GenerateImage(
      const base::Context& ctx, const std::string& prompt, const std::string& planKey, const std::string& aspectRatio,
      const std::vector<std::string>& references) override {
    return manager_->GenerateImage(ctx, prompt, planKey, aspectRatio, references);
  }
  bool HasAcademicSources() override { return manager_->HasAcademicSources(); }
  bool HasMacroSources() override { return manager_->HasMacroSources(); }
  base::Result<adk::runtime::desktop::SourcedSearchResult> SearchAcademic(
      const base::Context& ctx, const std::string& query, const adk::runtime::desktop::AcademicSearchArgs* args) override;
  base::Result<adk::runtime::desktop::SourcedSearchResult> SearchMacro(
      const base::Context& ctx, const std::string& query, const adk::runtime::desktop::MacroSearchArgs* args) override;
  // The image services.
  base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                        const std::string& question, const std::string& systemPrompt,
                                        const std::string& model) override {
    return manager_->QueryVision(ctx, images, question, systemPrompt, model);
  }
  base::Result<std::map<std::string, std::string>> UploadImageKeys(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override {
    return manager_->UploadImageKeys(ctx, images);
  }
  base::Result<std::map<std::string, std::string>> UploadImages(
      const base::Context& ctx, const std::map<std::string, std::string>& images) override {
    return manager_->UploadImages(ctx, images);
  }
  std::vector<std::string> ShortLinkOrigins() override { return manager_->ShortLinkOrigins(); }
  base::Result<std::optional<adk::runtime::desktop::PptxTemplateAssets>> GetPptxTemplateAssets(
      const base::Context& ctx, const std::string& source, const std::string& themeID) override;
  base::Result<adk::runtime::desktop::PPTTemplateInfo> GetTemplateById(const base::Context& ctx,
                                                                       const std::string& templateID) override;
  base::Result<std::string> GetTemplatesSummaryJSON(const base::Context& ctx,
                                                    const std::vector<std::string>& excluded) override;
  base::Result<std::string> GetRecommendedTemplatesSummaryJSON(const base::Context& ctx,
                                                               const std::vector<std::string>& excluded) override;
  base::Error UploadObject(const base::Context& ctx, const std::string& key, std::string_view bytes) override;
  base::Result<std::string> GetDownloadUrl(const base::Context& ctx, const std::string& key) override;
  base::Result<std::string> GetArtifact(const base::Context& ctx, const std::string& a, const std::string& b) override;
  base::Error DeleteArtifact(const base::Context& ctx, const std::string& a, const std::string& b) override;
  rer_over::ollmagent::llm::GatewayParameters GetGatewayParameters(const base::Context& ctx, const std::string& scene,
                                                                   const std::string& text, const std::string& extra,
                                                                   const std::string& uiPosition) override;

 private:
  std::shared_ptr<LocalContextManager> manager_;
};

}  // namespace quillo::core::agent
