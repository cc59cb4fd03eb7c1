// The session runtimes the run engine builds on this machine: a LocalSessionContext with its
// services, seen by the engine as its SessionContextManager and by its agents as their host.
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
namespace internal {
// HeldServerSettings is the number of distinct server settings (the shell's programs and folders,
// the preview worker's, the operator's) that operators not made yet hold now, each one instance for
// every session that has it; for diagnostics and tests.
size_t HeldServerSettings();
}  // namespace internal
// SandboxSkillExecutor is the sandbox's skill manager as an operator's skill executor.
std::shared_ptr<SkillExecutor> SandboxSkillExecutor(std::shared_ptr<adk::sandbox::exec::SkillExecutor> exec);
// SessionLocalOperatorsWith builds NewSessionLocalOperator's operators sharing the runner's one
// Python execution policy.
std::function<std::shared_ptr<SessionOperator>(const runs::SessionRuntimeSetup&,
                                               const SessionOperatorServices&)>
SessionLocalOperatorsWith(std::shared_ptr<PythonExecutionPolicy> pythonPolicy);

// LocalAgentHost is the host an agent of a session is built over: the kit's execution-context host
// and context manager over the session context. Its capabilities record names the session's
// services (SessionServices), which the session context owns; a host over the same session may be
// made with some of them replaced (the enterprise runtime's).
class LocalAgentHost : public adk::extagent::common::LocalExecutionContextManager,
                       public adk::extagent::common::ContextManager {
 public:
  explicit LocalAgentHost(std::shared_ptr<LocalSessionContext> session);
  // Replaced: the record is what `replace` makes of the session's own; owner keeps the parts the
  // new record names alive as long as the host.
  LocalAgentHost(std::shared_ptr<LocalSessionContext> session,
                 const std::function<adk::runtime::desktop::HostCapabilities(adk::runtime::desktop::HostCapabilities)>&
                     replace,
                 std::shared_ptr<const void> owner);
  LocalSessionContext* Session() const { return session_.get(); }
  const std::shared_ptr<LocalSessionContext>& SharedSession() const { return session_; }

  adk::extagent::common::ContextManager* ContextManagerOf() override { return this; }
  adk::runtime::desktop::URLFetcherWithBrief* WithBrief() override { return Capabilities().FetcherWithBrief; }
  // The session operator's typed host operations (null: the operations go by kind and JSON).
  adk::extagent::common::FileExecutor* Files() override { return typed<adk::extagent::common::FileExecutor>(); }
  adk::extagent::common::ShellExecutor* Shell() override { return typed<adk::extagent::common::ShellExecutor>(); }
  adk::extagent::common::PythonCodeExecutor* Python() override {
    return typed<adk::extagent::common::PythonCodeExecutor>();
  }
  adk::extagent::common::ClientRequestExecutor* ClientRequests() override {
    return typed<adk::extagent::common::ClientRequestExecutor>();
  }
  adk::extagent::common::ConnectorExecutor* Connectors() override {
    return typed<adk::extagent::common::ConnectorExecutor>();
  }
  adk::extagent::common::SkillsExecutor* Skills() override { return typed<adk::extagent::common::SkillsExecutor>(); }
  // HistoryMessages is the session context's history, the events rebuilt as the agent reads them.
  adk::runtime::desktop::EventList HistoryMessages() override { return session_->HistoryMessages(); }
  std::shared_ptr<const adk::runtime::desktop::EventList> SharedHistoryMessages() override {
    return session_->SharedHistoryMessages();
  }

  // ---- the agent's host (local_runtime_host.cpp)
  base::Result<std::unique_ptr<adk::extagent::common::Operation>> NewOperation(
      const base::Context& ctx, const adk::extagent::common::OperationType& kind) override;
  // The wiki pages and the parent ids are the session's services.
  adk::extagent::common::WikiPageStore& Wiki() override { return wiki_; }
  adk::extagent::common::ParentIDProvider& Parent() override { return parent_; }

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
  // WebSearch is the record's web search (the session's own unless replaced).
  base::Result<std::vector<adk::runtime::desktop::Reference>> WebSearch(
      const base::Context& ctx, const adk::runtime::desktop::WebSearchReq& req) override;
  base::Result<adk::runtime::desktop::ImageSearchResult> ImageSearch(
      const base::Context& ctx, const adk::runtime::desktop::ImageSearchReq& req) override;
  // The host keeps no artifacts (the templates and the object storage are the record's).
  base::Result<std::string> GetArtifact(const base::Context& ctx, const std::string& a, const std::string& b) override;
  base::Error DeleteArtifact(const base::Context& ctx, const std::string& a, const std::string& b) override;

 protected:
  std::shared_ptr<LocalSessionContext> session_;

 private:
  // typed is the session's executor of Family at this call, or null while its operator has none.
  template <class Family>
  Family* typed() const {
    const auto* families = session_->TypedExecutors();
    return families ? families->template Of<Family>() : nullptr;
  }

  std::shared_ptr<const void> owner_;
  adk::extagent::common::WikiPageStore& wiki_;
  adk::extagent::common::ParentIDProvider& parent_;
};

// LocalSessionRuntime is one session's runtime for the run engine, and the host an agent of the
// session is built over (LocalAgentHost). The parts the engine asks directly are the session
// context's own (its Python workers, history and run controls) and its services' (the data-source
// flags and the sandbox status).
class LocalSessionRuntime final : public runs::SessionContextManager, public LocalAgentHost {
 public:
  explicit LocalSessionRuntime(std::shared_ptr<LocalSessionContext> session);

  adk::extagent::common::LocalExecutionContextManager* AgentHost() override { return this; }
  adk::runtime::desktop::ImageEditTaskResolver* ImageEditTasks() override { return Capabilities().ImageEditTasks; }

  // LoadHistory gives the session context the run's history events.
  void LoadHistory(const runs::ContinuationHistory& history) override;
  // RunOperation runs one operation on the session's operator and waits for its answer; an
  // answer whose "err" is not empty is that error.
  base::Error RunOperation(const base::Context& ctx, std::string_view operation,
                           std::string_view argumentsJSON) override;
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo> connectors) override;
  // CloseWithError closes the session context; what the history compile kept of its history goes.
  base::Error CloseWithError() override;
  // SetModelConfiger gives the session the run's resolved model (its configuration, gateway
  // parameters and mode); null takes it away.
  void SetModelConfiger(std::shared_ptr<models::LocalModelConfiger> resolved) override;
  // SetWikiStore makes the run's page store the session's: the backend's pages of the run's agent,
  // or a fresh store in memory.
  void SetWikiStore(std::shared_ptr<runs::WikiPageStore> choice) override;
  // PrepareHostRoads begins the session's confined file helper in the background.
  void PrepareHostRoads() override;
  // EndIdleHostRoads ends the session's confined file helper, begun again by the next run.
  void EndIdleHostRoads() override;
};

}  // namespace quillo::core::agent
