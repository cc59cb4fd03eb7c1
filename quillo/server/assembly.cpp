#include "quillo/server/assembly.h"

#include <atomic>
#include <utility>

#include "adk/extagent/agentmetrics/agentmetrics.h"
#include "adk/extagent/images/image_policy.h"
#include "adk/extagent/toolpack/bash/python_reader.h"
#include "adk/sandbox/manager/manager.h"
#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/pyruntime/own_runtime.h"
#include "adk/sandbox/shell/environment.h"
#include "adk/sandbox/shell/leftovers.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "quillo/business/business.h"
#include "quillo/core/account/identity/identity.h"
#include "quillo/core/account/setup/setup.h"
#include "quillo/core/agent/backend_client.h"
#include "quillo/core/agent/chat_model_factory.h"
#include "quillo/core/agent/local_credential.h"
#include "quillo/core/agent/local_operator.h"
#include "quillo/core/agent/local_runtime.h"
#include "quillo/core/agent/python_policy.h"
#include "quillo/core/agent/request_dump.h"
#include "quillo/core/agent/shell_processes.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config_manager.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/maclocal.h"
#include "quillo/core/connectors/mail/mail.h"
#include "quillo/core/dw/dw.h"
#include "quillo/core/dw/span_collector.h"
#include "quillo/core/experts/loader.h"
#include "quillo/core/models/models.h"
#include "quillo/core/remotelog/remotelog.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/runs/backend_dumper.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/metrics.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/core/runs/runner.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/store/memory_store.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/telemetry/reporter.h"
#include "quillo/core/telemetry/span_metrics.h"
#include "quillo/core/toolruntime/profile.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "quillo/core/tracing/client_tracing.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/message.h"
#include "quillo/server/compactpolicy/compactpolicy.h"
#include "quillo/server/memory_pipeline.h"
#include "quillo/server/outbound_network.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/kms/kms.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/metrics/api/metrics.h"
#include "rer-over/qvoclients/public_api.h"

namespace quillo::server {

namespace logs = rer_over::pkg::logs;
namespace shell = adk::sandbox::shell;
using core::processor::MessageProcessor;


// ---- resolvers

base::Result<std::string> resolveDataDir(const std::string& dataDir) {
  if (base::TrimSpace(dataDir).empty()) return core::DefaultDataDir();
  auto abs = base::fs::Abs(dataDir);
  if (!abs) return std::unexpected(base::Errorf("resolve data directory %q: %w", dataDir, abs.error()));
  return base::fs::Clean(*abs);
}

base::Result<std::string> resolveMemoryDataDir(const std::string& configPath) {
  std::string path(base::TrimSpace(configPath));
  if (path.empty()) path = core::DefaultConfigPath();
  auto abs = base::fs::Abs(path);
  if (!abs)
    return std::unexpected(base::Errorf("resolve memory directory from config %q: %w", path, abs.error()));
  return base::fs::Dir(base::fs::Clean(*abs));
}

std::string resolveAuthFilePath(const core::Config* cfg) {
  if (const char* v = std::getenv("QUILLO_AUTH_FILE")) return v;
  return cfg ? cfg->Auth.AuthFilePath : std::string();
}

std::shared_ptr<const adk::sandbox::protectedfiles::Policy> protectedFilesFor(const core::Config* cfg,
                                                                              const std::string& configPath,
                                                                              const std::string& dataDir) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const std::string trimmedConfig(base::TrimSpace(configPath));
  std::vector<std::string> files = {trimmedConfig.empty() ? core::DefaultConfigPath() : trimmedConfig,
                                    core::DefaultConfigPath(), env("QUILLO_AUTH_FILE"),
                                    cfg ? cfg->Auth.AuthFilePath : "", core::DefaultAuthPath()};
  // The local key management's root key is made of two files; the etcd client key is a file too.
  if (env(rer_over::pkg::kms::EnvType) == "zim_kms_local") {
    files.push_back(env(rer_over::pkg::kms::EnvAccessKey));
    files.push_back(env(rer_over::pkg::kms::EnvSecretKey));
  }
  files.push_back(env("ETCD_KEYFILE"));
  return adk::sandbox::protectedfiles::New(
      {.Files = std::move(files), .Folders = core::runs::SandboxRuntimeConfigFor(cfg, dataDir).ManagedReadRootBlacklist});
}

adk::sandbox::policy::ServerFacts sandboxFactsFor(std::shared_ptr<const adk::sandbox::protectedfiles::Policy> protectedFiles,
                                                  const std::string& dataDir, const std::string& memoryDir,
                                                  const std::string& logDir) {
  adk::sandbox::policy::ServerFacts facts{.Protected = std::move(protectedFiles)};
  for (const auto& p : {dataDir.empty() ? std::string() : base::fs::Join({dataDir, "accounts"}),
                        memoryDir.empty() ? std::string() : base::fs::Join({memoryDir, "accounts"}), logDir}) {
    const std::string clean = p.empty() ? p : base::fs::Clean(p);
    if (!clean.empty() && std::find(facts.HiddenData.begin(), facts.HiddenData.end(), clean) == facts.HiddenData.end())
      facts.HiddenData.push_back(clean);
  }
  return core::runs::ServerSandboxFacts(std::move(facts), dataDir);
}

base::Result<std::string> resolveAuthStorageMode() {
  const char* v = std::getenv("QUILLO_AUTH_STORAGE");
  std::string mode = v ? v : "";
  if (mode.empty()) return std::string("file");
  if (mode == "file" || mode == "runtime") return mode;
  return std::unexpected(base::New("invalid QUILLO_AUTH_STORAGE: must be file or runtime"));
}

bool resolveEmbedNativeHost() {
  const char* v = std::getenv("QUILLO_EMBED_NATIVE_HOST");
  std::string s = base::ToLower(base::TrimSpace(v ? v : ""));
  return !(s.empty() || s == "0" || s == "no" || s == "off" || s == "false");
}

namespace {
// apiLogReporter sends the remote log's batches through the backend API client.
class apiLogReporter final : public core::remotelog::Reporter {
 public:
  explicit apiLogReporter(std::shared_ptr<core::serverapi::Client> api) : api_(std::move(api)) {}
  base::Result<core::remotelog::BatchResponse> ReportLogs(const base::Context& ctx,
                                                          const core::remotelog::BatchRequest& batch) override {
    return api_->ReportLogs(ctx, batch);
  }

 private:
  std::shared_ptr<core::serverapi::Client> api_;
};
}  // namespace

std::string metricsEndpoint(const core::Config* cfg) {
  if (!cfg) return {};
  std::string ep(base::TrimSpace(cfg->Metrics.Endpoint));
  return ep.empty() ? cfg->RuntimeAPI.BaseURL : ep;
}

std::shared_ptr<adk::sandbox::pyruntime::OwnPythonRuntime> useOwnPythonRuntime(core::Config& cfg,
                                                                                 const std::string& dataDir) {
  if (!base::TrimSpace(cfg.Sandbox.PythonExecutablePath).empty() || !base::TrimSpace(cfg.Sandbox.PythonRuntimeRoot).empty())
    return nullptr;
  auto own = std::make_shared<adk::sandbox::pyruntime::OwnPythonRuntime>(
      adk::sandbox::pyruntime::OwnRuntimeOptions{.Root = base::fs::Join({dataDir, "python", "runtime"})});
  cfg.Sandbox.PythonExecutablePath = own->Executable();
  cfg.Sandbox.PythonRuntimeRoot = own->Root();
  // The runtime is made beside the first runs: its folder stands from the start, so that the
  // sessions' sandboxes bind it before it is made as after.
  if (auto err = own->Reserve()) logs::Warnf("[python] reserve the runtime's folder: %v", err);
  return own;
}

base::Result<std::shared_ptr<core::telemetry::Reporter>> newMetricsReporter(const core::Config* cfg) {
  if (!cfg || cfg->Metrics.Disabled) return std::shared_ptr<core::telemetry::Reporter>();
  auto reporter = core::telemetry::NewReporter({
      .Endpoint = metricsEndpoint(cfg),
      .FlushInterval = std::chrono::seconds(std::max<int64_t>(cfg->Metrics.FlushIntervalSeconds, 0)),
      .Schema = core::telemetry::AppServerSchema(),
      .Region = cfg->BackendAPI.XCCRegion,
  });
  if (!reporter) return std::unexpected(base::Errorf("app-server: create metrics reporter: %w", reporter.error()));
  // What library code declared on the metrics API reaches the report from now on.
  if (base::Error err = rer_over::pkg::metrics::api::SetBackend(
          std::make_shared<core::telemetry::ReporterFactory>(*reporter));
      err && !base::Is(err, rer_over::pkg::metrics::api::ErrBackendAlreadySet)) {
    logs::Warnf("metrics api backend install: %v", err);
  }
  return *reporter;
}

// installProcessTracer makes the model kit's ended spans of model and tool calls metrics (with a
// metrics reporter) and the records of their runs' data-warehouse batches (with dw.enabled).
void installProcessTracer(const core::Config* cfg, const std::shared_ptr<core::telemetry::Reporter>& metrics) {
  namespace tracing = rer_over::ollmagent::tracing;
  std::vector<tracing::CollectorPtr> collectors;
  if (cfg && cfg->DW.Enabled) {
    collectors.push_back(std::make_shared<core::dw::SpanCollector>(
        core::dw::Policy{.ReportDirectLLM = true, .ReportProxyLLM = true, .ReportTool = true}));
  }
  if (metrics) collectors.push_back(std::make_shared<core::telemetry::SpanMetricsCollector>(metrics));
  if (collectors.empty()) return;
  tracing::SetGlobalTracer(tracing::NewTracer(tracing::NewMultiCollector(std::move(collectors))));
}

std::pair<std::string, shell::Environment> connectorCheckStdioBashConfig(const core::Config* cfg) {
  if (!cfg) return {"bash", {}};
  std::string bashPath(base::TrimSpace(cfg->Sandbox.BashExecutablePath));
  if (bashPath.empty()) bashPath = "bash";
  shell::SandboxBashEnvironmentOptions o;
  o.PythonExecutablePath = cfg->Sandbox.PythonExecutablePath;
  o.NodePath = cfg->Sandbox.NodePath;
  o.PapyraCliPath = cfg->Sandbox.PapyraCliPath;
  o.VeloCliPath = cfg->Sandbox.VeloCliPath;
  shell::Environment base = shell::WithoutCredentials(shell::ProcessEnvironment());
  return {bashPath, shell::WithoutCredentials(shell::BuildSandboxBashEnvironment(base, {}, o))};
}

base::Result<AccountCredential> accountCredentialFromAuth(
    const std::shared_ptr<core::auth::AuthManager>& auth) {
  if (!auth || !auth->Token()) {
    return std::unexpected(base::New("app-server: cloud storage requires a logged-in account"));
  }
  auto cur = auth->Current();
  if (!cur || !cur->VeloSid || base::TrimSpace(cur->VeloSid->Value).empty()) {
    return std::unexpected(base::New("app-server: cloud storage requires a VELO SID credential"));
  }
  return AccountCredential{cur->AuthMode, cur->VeloSid->Value, "", ""};
}

namespace {

// A generator of the thread's own would be in the thread-local storage of every thread the
// process starts.
std::string newUUID() { return base::NewV4(); }

}  // namespace

core::connectors::cli::SkillInstaller newConnectorSkillInstaller(
    std::shared_ptr<core::serverapi::Client> api) {
  namespace cli = core::connectors::cli;
  if (!api) return cli::NewSkillInstaller(nullptr, nullptr);
  auto installer = std::make_shared<adk::sandbox::exec::ConnectorSkillManager>(adk::sandbox::exec::ConnectorSkillManagerOptions{
      .HTTPClient = rer_over::pkg::httpclient::NewClient({.Timeout = std::chrono::seconds(30)}),
      .MaxBytes = adk::sandbox::exec::MaxConnectorSkillArchiveBytes});
  return cli::NewSkillInstaller(
      [api](const base::Context& ctx, const std::string& id) {
        return api->GetConnectorSkillManifest(ctx, id);
      },
      std::move(installer));
}

// macLocalCatalog is the Mac local catalogue as the connector check knows it.
class macLocalCatalog final : public core::processor::LocalConnectorCatalog {
 public:
  base::Error LoadError() const override { return core::connectors::maclocal::CatalogueError(); }
  bool Contains(std::string_view name) const override {
    return core::connectors::maclocal::IsCatalogueConnector(name);
  }
};

// macLocalTable is the Mac local catalogue as the connector tool checks a call with it.
class macLocalTable final : public core::agent::MacConnectorTable {
 public:
  bool Loaded() override { return !core::connectors::maclocal::CatalogueError(); }
  bool IsLocalConnector(const std::string& name) override {
    return core::connectors::maclocal::IsCatalogueConnector(name);
  }
  base::Error Validate(const std::string& name, const std::string& tool, const core::agent::Json& arguments) override {
    return core::connectors::maclocal::Validate(name, tool, arguments);
  }
};

core::processor::ConnectorCheckProvider newConnectorCheckProvider(
    std::shared_ptr<core::Config> cfg, std::shared_ptr<core::connectors::ConnectorRouter> router) {
  auto shellCfg = std::make_shared<const std::pair<std::string, shell::Environment>>(
      connectorCheckStdioBashConfig(cfg.get()));
  return [shellCfg, router = std::move(router)](const base::Context& ctx,
                                                const core::processor::ConnectorCheckRequest& req) {
    core::processor::ConnectorCheckResult res;
    if (!router) {
      res.Err = "连接器调用失败: connector router is not configured";
      return res;
    }
    core::connectors::RouteInput in{
        .ID = std::string(base::TrimSpace(req.Connector.ID)),
        .Name = req.Connector.Name,
        .Type = req.Connector.Type,
        .Kind = req.Connector.Kind,
        .Config = req.Connector.Config,
        .Action = "check",
        .StdioBashConfig = {.BashPath = shellCfg->first, .BashEnv = shellCfg->second}};
    if (in.ID.empty()) in.ID = "check-" + newUUID();
    auto [dctx, release] = base::WithTimeout(ctx, std::chrono::seconds(300));
    auto routed = router->Route(dctx, in);
    release();
    if (!routed) {
      res.Err = "连接器调用失败: " + routed.error().Text();
      return res;
    }
    auto text = router->ProcessResult("", *routed, "check");
    if (!text) {
      res.Err = "处理连接器结果时出错: " + text.error().Text();
    } else if (routed->IsError) {
      res.Err = *text;
    } else {
      res.Output = *text;
    }
    return res;
  };
}

PublicAPIClientFactory& publicAPIClientFactory() {
  static PublicAPIClientFactory f = [](const std::string& host) -> std::shared_ptr<rer_over::qvoclients::PublicAPIClient> {
    // The keys are read now, at each bind, as the build settings give them (empty: unsigned).
    return rer_over::qvoclients::NewPublicAPIClientWithHostAndKeys(host, quillo::internal::buildinfo::AgentRuntimeAccessKey(),
                                                                   quillo::internal::buildinfo::AgentRuntimeSecretKey());
  };
  return f;
}

CompactPolicyFactory& etcdCompactPolicyFactory() {
  static CompactPolicyFactory f = [](const core::Config&,
                                     std::shared_ptr<compactpolicy::IMMemoryCompactConfigSetter> setter)
      -> base::Result<std::optional<CompactPolicySource>> {
    auto got = compactpolicy::NewEtcdCompactPolicy(base::Context::Background());  // the assembly is the root
    if (!got) return std::unexpected(got.error());
    std::shared_ptr<compactpolicy::EtcdCompactPolicy> policy = *got;
    if (!policy) return std::optional<CompactPolicySource>();
    const auto last = policy->Last();
    CompactPolicySource src;
    src.Current = {last.TokenThreshold, last.Model.Provider, last.Model.ModelName};
    src.Watch = [policy, setter](const base::Context& ctx) {
      compactpolicy::RunEtcdCompactPolicyWatcher(ctx, policy, setter);
    };
    src.Close = [policy] { policy->Close(); };
    return std::optional<CompactPolicySource>(std::move(src));
  };
  return f;
}

base::Duration& remoteCompactPolicyInterval() {
  static base::Duration d = std::chrono::seconds(60);
  return d;
}

// ---- assembly

namespace {

base::Error startupFailure(const base::Error& err, const std::shared_ptr<MessageProcessor>& p,
                           const std::shared_ptr<core::account::setup::SetupResult>& setup) {
  if (p) (void)p->CloseContext(base::Context::Background());
  base::Error closeErr = setup ? setup->Close() : base::Error();
  return base::Join(err, closeErr);
}

// reportCleanup logs what a cleanup of the start removed, or why it could not.
void reportCleanup(std::string_view kind, const std::string& dir, const base::Result<int>& removed) {
  if (!removed) {
    logs::WithFields({"component", "startup", "operation", "temp_files.cleanup", "kind", std::string(kind), "dir", dir})
        ->WithError(removed.error())
        ->Warn("stale temporary files not removed");
  } else if (*removed > 0) {
    logs::WithFields({"component", "startup", "operation", "temp_files.cleanup", "kind", std::string(kind), "dir",
                      dir, "removed", *removed})
        ->Info("stale temporary files removed");
  }
}

// removeStaleTemps clears the temporary files a writer killed before its rename left beside the
// configuration, the credential file and the known identities: they hold API keys or the
// credential (mode 0600) and would pile up. Only this program's own names, and only files older
// than any live write. (The session folders' own are the rollout store's to clear, at its open.)
void removeStaleTemps(const std::string& configPath, const std::string& authFile,
                      const std::string& dataDir) {
  const base::Time olderThan = base::RealClock().Now() - std::chrono::minutes(1);
  struct folder {
    std::string dir;
    std::string_view kind;
    std::function<bool(std::string_view)> match;
  };
  std::vector<folder> folders = {{base::fs::Dir(configPath), "config", core::IsConfigTempName}};
  if (!authFile.empty()) {
    folders.push_back(
        {base::fs::Dir(authFile), "auth", [file = base::fs::Base(authFile)](std::string_view n) {
           return base::fs::IsAtomicTempName(n, file);
         }});
  }
  if (!dataDir.empty()) {
    const std::string known = core::account::KnownIdentitiesPath(dataDir);
    folders.push_back(
        {base::fs::Dir(known), "identities",
         [file = base::fs::Base(known)](std::string_view n) { return base::fs::IsAtomicTempName(n, file); }});
  }
  for (const folder& f : folders) reportCleanup(f.kind, f.dir, base::fs::RemoveStaleFiles(f.dir, f.match, olderThan));
}

// removeCommandLeftovers clears the script folders and output files that the commands of a server
// killed meanwhile left in the private temporary folder; a live server's (two may share it) stay.
void removeCommandLeftovers() {
  reportCleanup("commands", base::fs::PrivateTempDirPath(), adk::sandbox::shell::SweepCommandLeftovers());
}

// undoOnFailure undoes what one step of the assembly made when a later step fails: it runs its
// function when destroyed, unless the assembly succeeded and kept the step's parts. The owners of
// the steps are destroyed in the reverse order of the steps, so a failure undoes the latest first.
class undoOnFailure {
 public:
  undoOnFailure() = default;
  explicit undoOnFailure(std::function<void()> undo) : undo_(std::move(undo)) {}
  undoOnFailure(undoOnFailure&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
  undoOnFailure& operator=(undoOnFailure&&) = delete;  // an owner is made once, with what it undoes
  ~undoOnFailure() {
    if (undo_) undo_();
  }
  void Keep() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

// processorLink hands the request processor to what is built before it and calls into it later
// (the runs' server requests, the model resolver's server list, the store binder's generator).
class processorLink {
 public:
  void Bind(const std::shared_ptr<MessageProcessor>& p) { p_.store(p); }
  std::shared_ptr<MessageProcessor> lock() const { return p_.load().lock(); }

 private:
  std::atomic<std::weak_ptr<MessageProcessor>> p_;
};

// The steps of the assembly, in the order NewWithConfigPathAndDataDir takes them. Each returns
// the parts it made; what it made for the request processor it puts into the processor's options,
// which buildProcessor hands to the processor. A step whose parts must be undone when a later one
// fails returns their owner.

// serverRoot is the root of the server's background work: the loops built below run under it, and
// each ends at its owner's Close. The shutdown ends the root after those closes, so nothing rooted
// here outlives the server; a failed assembly ends it as it returns.
struct serverRoot {
  base::Context Root;
  base::CancelFunc End;
  undoOnFailure EndOnFailure;
};

serverRoot startProcess(const base::Context& parent) {
  base::Context root;
  base::CancelFunc endRoot;
  std::tie(root, endRoot) = base::WithCancel(parent);
  // The one loop over the server's children starts before any of them: it forks them all, so
  // that each child's parent-death signal follows a thread that lasts as long as the server, and
  // its guard ends their process groups however the server ends.
  (void)adk::sandbox::pty::ProcessWatcher::Default();
  return serverRoot{.Root = root, .End = endRoot, .EndOnFailure = undoOnFailure([endRoot] { endRoot(); })};
}

// serverGround is what the server serves and where: its business type, its data directory, and
// its one policy of the files no tool reads or sends.
struct serverGround {
  protocol::BusinessType BusinessType;
  std::string DataDir;
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
};

base::Result<serverGround> resolveGround(const core::Config& cfg, const std::string& configPath,
                                         const std::string& dataDir, const ServerOptions& opts) {
  auto businessType = protocol::NormalizeBusinessType(opts.BusinessType);
  if (!businessType) return std::unexpected(businessType.error());

  auto resolvedDataDir = resolveDataDir(dataDir);
  if (!resolvedDataDir) return std::unexpected(resolvedDataDir.error());
  // Before any id is made: two servers on one data folder must not make the same ones.
  if (auto claimed = core::idgen::ClaimMachineID(base::fs::Join({*resolvedDataDir, "machine-ids"})); !claimed) {
    logs::WithFields({"component", "startup", "operation", "machine_id.claim"})
        ->WithError(claimed.error())
        ->Warn("machine ID not claimed; ids follow the host address alone");
  }
  // One policy of the files no tool reads or sends (the credential, the configuration with its
  // custom-model keys, key files, the sandbox's secrets), made once: the file tool, the connectors,
  // the skills and the file sharing of the agents check every path a model chose against it, and
  // sandboxed commands get its files as deny entries.
  auto protectedFiles = protectedFilesFor(&cfg, configPath, *resolvedDataDir);
  return serverGround{.BusinessType = std::move(*businessType),
                      .DataDir = std::move(*resolvedDataDir),
                      .Protected = protectedFiles};
}

// buildAgents: the business type's agents; a program's own registrations win over them.
base::Result<business::Built> buildAgents(const core::Config& cfg, const serverGround& ground) {
  business::Factory agentFactory;
  agentFactory.Deps.Protected = ground.Protected;
  // The server's one Python worker reads the inline Python of every session's commands; it ends
  // with the agents that hold it, which end with the server.
  agentFactory.Deps.Python = std::make_shared<adk::extagent::toolpack::bash::PythonAstWorker>();
  // Image short links of the service's web origin are fetched for the user's own endpoints.
  agentFactory.Deps.NewChatModel =
      [origin = quillo::internal::buildinfo::PublicAPIOrigin()](
          const std::optional<rer_over::ollmagent::modelkit::CustomModel>& custom,
          const rer_over::ollmagent::llm::ModelConfig& modelCfg) {
        return adk::extagent::common::ChatModelWithImagePolicy(
            custom, modelCfg, "quillo_custom_", adk::extagent::common::Fetcher{.Origins = {origin}});
      };
  auto agents = agentFactory.Build(cfg.RuntimeAPI.ToBBaseUrl, ground.BusinessType);
  if (!agents) return std::unexpected(agents.error());
  for (auto& [name, factory] : core::runs::RegisteredAgentFactories()) agents->Registry[name] = factory;
  return agents;
}

// prepareOutbound chooses how the process's requests leave, once: before any cloud client is made.
base::Error prepareOutbound(const core::Config& cfg, const std::string& configPath,
                            const ServerOptions& opts) {
  if (auto outbound =
          PrepareOutboundNetwork(base::Context::Background(),
                                 opts.OutboundState ? *opts.OutboundState : ProcessOutboundNetworkState(),
                                 &cfg, configPath, opts.HostOverridesSource);
      !outbound) {
    return base::Errorf("app-server: configure outbound network: %w", outbound.error());
  }
  return {};
}

// serverTelemetry: the metrics reporter is every component's recorder; with metrics disabled none
// is made and nothing is recorded.
struct serverTelemetry {
  std::shared_ptr<core::telemetry::Reporter> Metrics;
  std::shared_ptr<core::telemetry::Recorder> Recorder;
};

base::Result<serverTelemetry> startTelemetry(const core::Config& cfg, const std::string& dataDir,
                                             core::processor::ProcessorOptions& po) {
  core::runapi::ApplyFaultInjectionGate(&cfg);
  core::tracing::InitClientTracing(&cfg, dataDir);
  auto metrics = newMetricsReporter(&cfg);
  if (!metrics) return std::unexpected(metrics.error());
  installProcessTracer(&cfg, *metrics);
  serverTelemetry t{.Metrics = *metrics};
  if (t.Metrics) {
    t.Recorder = t.Metrics;
  } else {
    t.Recorder = std::make_shared<core::telemetry::NoopRecorder>();
  }
  po.Telemetry = t.Recorder;
  return t;
}

// serverStores: the sessions of the process and the recorder of the runs' histories; the
// account's persistence binding is the processor's alone.
struct serverStores {
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> Sessions;
  std::shared_ptr<core::runs::RunRecorder> RunRecorder;
};

serverStores makeStores(const base::Context& root, const std::shared_ptr<processorLink>& link,
                        core::processor::ProcessorOptions& po) {
  auto sessionRegistry = std::make_shared<core::sessions::RuntimeSessionRegistry>();
  po.Sessions = sessionRegistry;
  po.IDs = core::idgen::NewDefaultGenerator();
  // The account's persistence binding: the processor admits requests and drives the account's
  // transitions through it; the runs' recorder and the memory pipeline read its store of the moment.
  auto accounts = std::make_shared<core::sessions::AccountRegistry>(
      sessionRegistry, std::make_shared<core::store::InMemoryConversationStore>(po.IDs));
  po.Accounts = accounts;
  // The agent kit's metrics are declared while the program starts; a metrics backend installed
  // later takes them over.
  (void)adk::extagent::agentmetrics::Handles();
  // The run engine's recorder writes every run's history, into the account's store of the moment,
  // for the runner and the processor alike.
  auto runRecorder = std::make_shared<core::runs::RunRecorder>(
      sessionRegistry,
      [link, accounts]() -> std::shared_ptr<core::store::ConversationStore> {
        return link->lock() ? accounts->ConversationStore() : nullptr;
      },
      nullptr, root);
  po.Recorder = runRecorder;
  return serverStores{.Sessions = sessionRegistry, .RunRecorder = runRecorder};
}

// serverConfiguration: the configuration file in use, its one writer, and the server's own Python
// runtime when the configuration names none.
struct serverConfiguration {
  std::string EffectivePath;
  std::shared_ptr<core::ConfigManager> Manager;
  std::shared_ptr<adk::sandbox::pyruntime::OwnPythonRuntime> OwnPython;
};

serverConfiguration manageConfiguration(core::Config& cfg, const std::string& configPath,
                                        const serverGround& ground, bool local,
                                        core::processor::ProcessorOptions& po) {
  const std::string trimmedPath(base::TrimSpace(configPath));
  serverConfiguration c;
  c.EffectivePath = trimmedPath.empty() ? core::DefaultConfigPath() : trimmedPath;
  c.Manager = core::NewConfigManager(trimmedPath, &cfg);
  // After the configuration manager has taken its copy: the server's own runtime is never written
  // back to the file.
  c.OwnPython = useOwnPythonRuntime(cfg, ground.DataDir);
  if (local) {
    po.ConfigManager = c.Manager;
    po.ConfigMethods = true;
  }
  po.LocalConnectorCheck = local;
  return c;
}

// serverConnectors: one connector router for the server: the connector checks and every session's
// connector tool route through it; its idle sweep runs under the root and the shutdown stops it
// late.
struct serverConnectors {
  std::shared_ptr<core::connectors::Router> Router;
  undoOnFailure StopOnFailure;
};

serverConnectors startConnectors(const std::shared_ptr<core::Config>& cfg, const base::Context& root,
                                 const serverGround& ground, const serverTelemetry& telemetry,
                                 core::processor::ProcessorOptions& po) {
  // The Mac local connectors run in the server's process over the Linux layer.
  auto connectorRouter = core::connectors::NewRouter(
      {.Lifetime = root,
       .NewMail = core::connectors::mail::NewMailConnectorFunc({.Protected = ground.Protected}),
       .Local = core::connectors::maclocal::NewLocalConnectors({.Protected = ground.Protected})});
  po.LocalConnectors = std::make_shared<macLocalCatalog>();
  connectorRouter->SetTelemetryRecorder(telemetry.Recorder);
  connectorRouter->Start();
  serverConnectors c{.Router = connectorRouter,
                     .StopOnFailure = undoOnFailure([connectorRouter] { connectorRouter->Stop(); })};
  po.ConnectorCheck = newConnectorCheckProvider(cfg, connectorRouter);
  return c;
}

// imCompaction: the IM-compaction policy, the configuration's replaced by the policy source's; its
// watchers change it while the server runs. Source is the etcd policy, when one is configured.
struct imCompaction {
  std::shared_ptr<core::methods::immemory::Settings> Settings;
  std::shared_ptr<compactpolicy::IMMemoryCompactConfigSetter> Setter;
  std::optional<CompactPolicySource> Source;
  undoOnFailure CloseOnFailure;
};

imCompaction startIMCompaction(const core::Config& cfg, core::processor::ProcessorOptions& po) {
  auto imSettings = core::processor::NewIMCompactSettings(&cfg);
  po.IMCompactSettings = imSettings;
  auto compactSetter = compactpolicy::SetterOf(imSettings);
  std::optional<CompactPolicySource> policy;
  bool localCompactFallback = false;
  if (base::TrimSpace(cfg.BackendAPI.XCCRegion).empty()) {
    auto got = etcdCompactPolicyFactory()(cfg, compactSetter);
    if (!got) {
      logs::Warnf("app-server: configure etcd compact policy failed, using local fallback policy: %v",
                  got.error());
      localCompactFallback = true;
    } else {
      policy = std::move(*got);
    }
  }
  if (localCompactFallback) {
    auto cur = imSettings->Current();
    if (cur.TokenThreshold == 0 && cur.Provider.empty() && cur.Model.empty()) {
      imSettings->Set({.TokenThreshold = 350000, .Provider = "quillo", .Model = "deepseek-v4-flash-0731"});
    }
  }
  if (policy) imSettings->Set(policy->Current);
  std::function<void()> closePolicy = policy ? policy->Close : nullptr;
  return imCompaction{.Settings = imSettings,
                      .Setter = compactSetter,
                      .Source = std::move(policy),
                      .CloseOnFailure = undoOnFailure(std::move(closePolicy))};
}

// serverCredentials: the credential store of a local server and how its account is bound.
struct serverCredentials {
  std::shared_ptr<core::auth::AuthManager> AuthMgr;
  AccountLifecyclePolicy Lifecycle;
};

base::Result<serverCredentials> loadCredentials(const core::Config& cfg, const std::string& effectivePath,
                                                const std::string& dataDir, bool local,
                                                core::processor::ProcessorOptions& po) {
  const std::string authFile = resolveAuthFilePath(&cfg);
  serverCredentials c;
  bool credentialLoaded = false;
  std::string storage = "file";
  if (local) {
    removeStaleTemps(effectivePath, authFile, dataDir);
    removeCommandLeftovers();
    auto mode = resolveAuthStorageMode();
    if (!mode) return std::unexpected(mode.error());
    storage = *mode;
    if (storage == "runtime" || !authFile.empty()) {
      c.AuthMgr = core::auth::AuthManager::New(authFile, storage);
      auto [sid, source] = c.AuthMgr->LoadPriority();
      credentialLoaded = !sid.empty();
      if (source == "env") {
        logs::Info("app-server: auth loaded from env (QUILLO_VELO_SID set)");
      } else if (credentialLoaded) {
        logs::Infof("app-server: auth loaded from file (%s)", authFile);
      } else {
        logs::Info("app-server: not logged in (use 'login' command or set QUILLO_VELO_SID)");
      }
      po.Auth = c.AuthMgr;
    }
  }
  c.Lifecycle.AllowDynamic = local && c.AuthMgr && !credentialLoaded;
  po.RuntimeAuthRefresh = local && c.AuthMgr && storage == "runtime" && !c.Lifecycle.AllowDynamic;
  po.PersistenceBindingRequired = c.Lifecycle.AllowDynamic;
  return c;
}

// serverBackend: the backend API client (none without a runtime API base URL), and with a backend
// region the remote IM-compaction policy on it.
struct serverBackend {
  std::shared_ptr<core::serverapi::Client> API;
  std::shared_ptr<compactpolicy::RemoteCompactPolicy> RemotePolicy;
};

base::Result<serverBackend> connectBackend(const core::Config& cfg, const base::Context& root,
                                           const serverTelemetry& telemetry,
                                           const serverCredentials& credentials,
                                           core::processor::ProcessorOptions& po) {
  const std::string region(base::TrimSpace(cfg.BackendAPI.XCCRegion));
  serverBackend b;
  if (const std::string baseURL(base::TrimSpace(cfg.RuntimeAPI.BaseURL)); !baseURL.empty()) {
    auto httpClient = internal::cloudhttp::NewClient("server_api", std::chrono::seconds(90));
    auto api = core::serverapi::New(
        baseURL, httpClient, core::agent::AccountCredentialProvider(credentials.AuthMgr, region), root);
    if (!api) return std::unexpected(base::Errorf("app-server: create server API client: %w", api.error()));
    b.API = *api;
    b.API->SetXCCRegion(region);
    b.API->SetTelemetryRecorder(telemetry.Recorder);
    po.ServerAPI = b.API;
    // The CLI-skill connectors are prepared with skills the backend hands out.
    auto cliConnectors = core::connectors::cli::NewManager(newConnectorSkillInstaller(b.API));
    if (auto err = core::connectors::cli::RegisterDefaultConnectors(cliConnectors.get()))
      return std::unexpected(base::Errorf("app-server: configure CLI connectors: %w", err));
    po.CLIConnectorCheck = core::account::setup::NewCLIConnectorCheckProvider(cliConnectors);
    if (!region.empty()) b.RemotePolicy = std::make_shared<compactpolicy::RemoteCompactPolicy>(b.API);
  }
  return b;
}

// attachRemoteLog: the server's own log records may be copied to the backend (a build switch keeps
// this off); none when the uploader is unavailable.
std::shared_ptr<core::remotelog::Uploader> attachRemoteLog(const core::Config& cfg, const base::Context& root,
                                                           const serverGround& ground,
                                                           const serverBackend& backend) {
  std::shared_ptr<core::remotelog::Reporter> logReporter;
  if (backend.API) logReporter = std::make_shared<apiLogReporter>(backend.API);
  auto attached = core::remotelog::Attach(nullptr, {.Reporter = logReporter,
                                                    .DataDir = ground.DataDir,
                                                    .Level = cfg.RemoteLog.Level,
                                                    .App = {.Version = quillo::internal::buildinfo::Version(),
                                                            .Commit = quillo::internal::buildinfo::Commit(),
                                                            .Platform = "linux"},
                                                    .Lifetime = root});
  if (!attached) {
    logs::Warnf("app-server remote log upload unavailable: %s",
                quillo::internal::diagnosticlog::SafeError(attached.error()));
    return nullptr;
  }
  return *attached;
}

// serverModelCatalogs: the shared model catalog, and the backend's model list (with a backend).
struct serverModelCatalogs {
  std::shared_ptr<core::models::ModelCatalog> Catalog;
  std::shared_ptr<core::models::ServerModelCatalog> ServerModels;
};

serverModelCatalogs makeModelCatalogs(const core::Config& cfg, const ServerOptions& opts,
                                      const serverConfiguration& config, const serverTelemetry& telemetry,
                                      const serverCredentials& credentials,
                                      core::processor::ProcessorOptions& po) {
  // The shared model catalog keeps custom models through the configuration manager, the one
  // writer of the file; run start checks its model with it and the server's list.
  auto catalog = core::models::NewModelCatalog(&cfg, nullptr, config.Manager, opts.ClientType);
  if (auto authMgr = credentials.AuthMgr)
    catalog->SetCredentialProvider([authMgr] { return authMgr->Token(); });
  catalog->SetClients(nullptr, core::agent::CatalogClientConstructors());
  catalog->SetTelemetryRecorder(telemetry.Recorder);
  catalog->SetChatModelFactory(core::agent::CatalogChatModels());
  // Requests to backend models are dumped to daily files when the debug setting asks for it.
  if (auto dumper = core::runs::newBackendRequestDumper(
          &cfg,
          [](const std::string& path,
             const base::Clock& clock) -> std::shared_ptr<core::models::BackendRequestDumper> {
            return core::agent::NewJSONLBackendRequestDumper(path, &clock);
          }))
    catalog->SetBackendRequestDumper(dumper);
  po.Models = catalog;
  // The backend's model list, which models/list and run/start's model read.
  std::shared_ptr<core::models::ServerModelCatalog> serverModels;
  if (po.ServerAPI) serverModels = std::make_shared<core::models::ServerModelCatalog>(po.ServerAPI);
  po.ServerModels = serverModels;
  po.ResolveModel = core::models::RunModelResolver(
      catalog,
      [serverModels]() -> std::shared_ptr<core::models::ServerModelCatalog> { return serverModels; });
  return serverModelCatalogs{.Catalog = catalog, .ServerModels = serverModels};
}

// makeSandboxLifecycle: sandboxed execution follows the configuration's sandbox.enabled; the
// account is always ready.
std::shared_ptr<core::sandbox::SandboxLifecycle> makeSandboxLifecycle(const core::Config& cfg,
                                                                      const serverGround& ground,
                                                                      const serverConfiguration& config,
                                                                      core::processor::ProcessorOptions& po) {
  adk::sandbox::manager::PinLinuxSandboxExecutable(cfg.Sandbox.LinuxSandboxExecutablePath);
  auto sandboxLifecycle = core::sandbox::NewPlatformSandboxLifecycle(
      core::runs::SandboxRuntimeConfigFor(&cfg, ground.DataDir),
      [configMgr = config.Manager] { return configMgr && configMgr->SandboxEnabled(); });
  po.Sandbox = sandboxLifecycle;
  return sandboxLifecycle;
}

// serverRequestTable: the server's requests to the client are correlated in one table: the
// sessions' tools send through it, the processor hands it the answers it reads, the host writes the
// requests under it. Gone is what a request meets once the processor is closed.
struct serverRequestTable {
  std::shared_ptr<core::methods::serverrequests::ServerRequests> Requests;
  base::Error Gone;
};

serverRequestTable makeServerRequests(const std::shared_ptr<processorLink>& link) {
  namespace serverrequests = core::methods::serverrequests;
  const base::Error gone = base::New("request processor is closed");
  auto serverRequests = std::make_shared<serverrequests::ServerRequests>(serverrequests::Services{
      .Send = [link, gone](const base::Context& ctx, protocol::JSONRPCMessage msg) -> base::Error {
        auto proc = link->lock();
        if (!proc) return gone;
        return proc->Outgoing().Send(ctx, std::move(msg));
      },
      .Admit =
          [link] {
            auto proc = link->lock();
            return proc ? proc->AdmitServerRequest() : serverrequests::Admission{};
          }});
  return serverRequestTable{.Requests = serverRequests, .Gone = gone};
}

// setUpAccountRuntime makes the per-account runtime: the sessions' agents, tools and runtimes
// over everything made before it. Its client requests reach the client through the table.
base::Result<std::shared_ptr<core::account::setup::SetupResult>> setUpAccountRuntime(
    const std::shared_ptr<core::Config>& cfg, const base::Context& root,
    const std::shared_ptr<processorLink>& link, const serverGround& ground, const business::Built& agents,
    const serverTelemetry& telemetry, const serverStores& stores, const serverConfiguration& config,
    const serverConnectors& connectors, const serverCredentials& credentials,
    const serverModelCatalogs& models,
    const std::shared_ptr<core::sandbox::SandboxLifecycle>& sandboxLifecycle, const serverRequestTable& table,
    const ServerOptions& opts) {
  const base::Error gone = table.Gone;
  const auto serverRequests = table.Requests;
  const auto runRecorder = stores.RunRecorder;
  core::account::setup::SetupOptions so;
  so.Lifetime = root;
  so.LoopEnded = opts.LoopEnded;
  so.Agents = agents.Registry;
  so.AgentTypeResolver = [resolve = agents.Resolver](std::string_view sessionType) {
    return resolve(std::string(sessionType));
  };
  so.Sessions = stores.Sessions;
  so.AuthMgr = credentials.AuthMgr;
  so.ModelCatalog = models.Catalog;
  if (auto serverModels = models.ServerModels) {
    // The model list is the account's: asked when the account is bound, and a run takes the list
    // kept while a refresh asks the next one beside it.
    serverModels->RunRefreshesUnder(root);
    so.AccountWarmers.push_back(
        [serverModels](const base::Context& ctx) { (void)serverModels->Refresh(ctx); });
  }
  so.DataDir = ground.DataDir;
  // The expert packages of the data directory, read afresh for every run that names an expert.
  auto expertPackages = core::experts::NewPackageLoader(ground.DataDir);
  if (!expertPackages)
    return std::unexpected(
        base::Errorf("app-server: create expert package loader: %w", expertPackages.error()));
  so.ExpertPackages = *expertPackages;
  if (auto ownPython = config.OwnPython) {
    so.PreparePythonRuntime = [ownPython](const base::Context& ctx) { return ownPython->Ensure(ctx); };
  }
  // The server's facts every session's one sandbox policy is made from.
  so.SandboxFacts = sandboxFactsFor(ground.Protected, ground.DataDir,
                                    resolveMemoryDataDir(config.EffectivePath).value_or(ground.DataDir),
                                    core::ResolveLogDir(cfg.get()));
  // One Python execution policy for all sessions; the runner clears a session's memory block when
  // it rebuilds, removes or collects its runtime.
  auto pythonPolicy = std::make_shared<core::agent::SessionPythonPolicy>();
  so.ClearMemoryExhaustion = [pythonPolicy](const std::string& sessionID) {
    pythonPolicy->ClearSessionMemoryExhaustion(sessionID);
  };
  so.Parts =
      core::agent::NewLocalRuntimeParts({.NewOperator = core::agent::SessionLocalOperatorsWith(pythonPolicy),
                                         .NewProcessManager = core::agent::NewShellProcessManager,
                                         .Connectors = connectors.Router,
                                         .MacConnectors = std::make_shared<macLocalTable>(),
                                         .Protected = ground.Protected});
  so.SandboxLifecycle = sandboxLifecycle;
  so.ConversationStore = [runRecorder] { return runRecorder->ConversationStore(); };
  so.Recorder = runRecorder;
  so.SkillListContext = [link, gone, serverRequests](
                            const base::Context& ctx, const std::string& sessionID,
                            const std::string& dir) -> base::Result<std::optional<std::vector<std::string>>> {
    auto proc = link->lock();
    if (!proc) return std::unexpected(gone);
    auto got = serverRequests->RequestEnabledSkillNames(ctx, sessionID, dir);
    if (!got) return std::unexpected(got.error());
    return std::optional<std::vector<std::string>>(std::move(*got));
  };
  so.BashAuth = [link, gone, serverRequests](const base::Context& ctx, const std::string& sessionID,
                                             const protocol::BashAuthRequest& req) -> base::Result<bool> {
    auto proc = link->lock();
    if (!proc) return std::unexpected(gone);
    return serverRequests->RequestBashAuth(ctx, sessionID, req);
  };
  so.TimerTask = [link, gone, serverRequests](
                     const base::Context& ctx, const std::string& sessionID,
                     const protocol::TimerTaskRequest& req) -> base::Result<protocol::TimerTaskResponse> {
    auto proc = link->lock();
    if (!proc) return std::unexpected(gone);
    return serverRequests->RequestTimerTask(ctx, sessionID, req);
  };
  so.RuntimeAuthRefresh = [link, gone, serverRequests](const base::Context& ctx, const std::string& sessionID,
                                                       uint64_t generation) -> base::Result<std::string> {
    auto proc = link->lock();
    if (!proc) return std::unexpected(gone);
    // The client is given 10 s to hand a fresh credential.
    auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    auto got = serverRequests->RequestRuntimeAuthRefresh(rctx, sessionID, generation);
    cancel();
    return got;
  };
  so.ConnectorManage =
      [link, gone, serverRequests](
          const base::Context& ctx, const std::string& sessionID,
          protocol::ConnectorManageRequest& req) -> base::Result<protocol::ConnectorManageResponse> {
    auto proc = link->lock();
    if (!proc) return std::unexpected(gone);
    return serverRequests->RequestConnectorManage(ctx, sessionID, req);
  };
  so.ConnectorResolve = [link, gone, serverRequests](
                            const base::Context& ctx, const std::string& sessionID,
                            const std::string& connectorID) -> base::Result<protocol::ResolvedConnector> {
    auto proc = link->lock();
    if (!proc) return std::unexpected(gone);
    return serverRequests->ResolveConnector(ctx, sessionID, connectorID);
  };
  auto setupResult = core::account::setup::SetupFromConfigWithOptions(cfg, std::move(so));
  if (!setupResult) return std::unexpected(base::Errorf("app-server: setup failed: %w", setupResult.error()));
  std::shared_ptr<core::account::setup::SetupResult> setup = *setupResult;
  setup->SetTelemetryRecorder(telemetry.Recorder);
  return setup;
}

// startRuns: the per-account runtime's run functions start the runs; the account module retires
// it. A run's data-warehouse batch goes to the backend with dw.enabled; otherwise it is dropped.
void startRuns(const core::Config& cfg, const base::Context& root, const serverBackend& backend,
               const std::shared_ptr<core::account::setup::SetupResult>& setup,
               const serverRequestTable& table, core::processor::ProcessorOptions& po) {
  std::shared_ptr<core::dw::Reporter> dwReporter =
      cfg.DW.Enabled ? core::dw::NewServerAPIReporter(backend.API) : nullptr;
  auto runManager = core::runs::NewRunManager({.NewDWAccumulator =
                                                   [dwReporter](const core::dw::RunDWMetadata& md) {
                                                     return core::dw::NewRunDWAccumulator(md, dwReporter);
                                                   },
                                               .Lifetime = root});
  runManager->SetStartRunFunc(setup->StartRunFunc);
  runManager->SetStartRunWithModelFunc(setup->StartRunWithModelFunc);
  runManager->SetRunIDResolver(setup->ResolveRunID);
  runManager->SetRunPreparer(setup->PrepareRun);
  po.Runs = runManager;
  po.RemoveSessionRuntime = [setup](const std::string& sessionID) { return setup->RemoveSession(sessionID); };
  po.ServerRequests = table.Requests;
}

// accountHooks: the account module binds the account's stores: the resolver asks the backend who
// the credential's account is, the binder stages its cloud-primary conversation store, whose
// backend calls carry the credential in force when the account was bound. The server is its
// shutdown gate; a logout resets the per-account runtime. The server's account transitions are
// reached through the forwarder, bound to the server once it is built. Memory is the bound
// account's memory pipeline: the memory preparer installs it, the processor detaches it, a run is
// given the account's memory workspace.
struct accountHooks {
  std::shared_ptr<LifecycleForwarder> Forwarder;
  std::shared_ptr<core::methods::memory::AccountMemory> Memory;
};

accountHooks makeAccountHooks(const serverGround& ground, const std::string& memoryDir,
                              const serverCredentials& credentials, core::processor::ProcessorOptions& po) {
  auto forwarder = std::make_shared<LifecycleForwarder>();
  if (credentials.Lifecycle.AllowDynamic) po.AccountLifecycle = forwarder;
  auto accountMemory =
      std::make_shared<core::methods::memory::AccountMemory>(AccountMemoryPaths(ground.DataDir, memoryDir));
  po.Memory = accountMemory;
  return accountHooks{.Forwarder = forwarder, .Memory = accountMemory};
}

// builtProcessor: the request processor, and what of its options the parts built after it use
// (the options a program amended, as the processor has them).
struct builtProcessor {
  std::shared_ptr<MessageProcessor> Processor;
  std::shared_ptr<core::runs::RunRecorder> Recorder;
  std::shared_ptr<core::idgen::IDGenerator> IDs;
  MemoryBackends Memory;
};

// buildProcessor builds the processor last, with everything it works with, and binds the link to
// it. A failure (the amendment's or the processor's own) closes the per-account runtime.
base::Result<builtProcessor> buildProcessor(const core::Config& cfg, const base::Context& root,
                                            const std::shared_ptr<processorLink>& link,
                                            const ServerOptions& opts, const serverGround& ground,
                                            const std::shared_ptr<core::account::setup::SetupResult>& setup,
                                            core::processor::ProcessorOptions& po) {
  if (opts.AmendProcessor) {
    if (auto err = opts.AmendProcessor(po, [link] { return link->lock(); }))
      return std::unexpected(startupFailure(err, nullptr, setup));
  }
  // The title jobs name a session after its run/start; the processor holds them back during an
  // account transition and closes them at its close.
  if (!po.TitleJobs) {
    po.TitleJobs = std::make_shared<core::methods::titles::Titles>(core::methods::titles::Services{
        .Sessions = po.Sessions,
        .Publish =
            [link](protocol::JSONRPCMessage msg) {
              auto proc = link->lock();
              return proc && proc->PublishNotification(msg);
            },
        .Clock = po.Clock,
        .Service = po.Titles ? po.Titles : core::methods::titles::NewServerAPITitleService(po.ServerAPI),
        .Timings = po.TitleTimings,
        .Lifetime = root});
  }
  // The client device initialize names, which runs and the memory pipeline read.
  if (!po.Device) po.Device = std::make_shared<core::methods::handshake::ClientDevice>();
  builtProcessor built;
  // The memory pipeline works with the parts the processor is built with (a test program's own).
  built.Memory = MemoryBackends{.API = po.ServerAPI,
                                .Telemetry = po.Telemetry,
                                .Engine = po.Runs,
                                .Recorder = po.Recorder,
                                .Sessions = po.Sessions,
                                .Accounts = po.Accounts,
                                .Device = po.Device,
                                .Consolidator = opts.MemoryConsolidator,
                                .Clock = po.Clock};
  // The run pipeline stores and delivers the runs' events, over the same parts; the processor's
  // close and the account transitions end its work. The queue to the client is made here and
  // shared: the pipeline's notifications and the processor's replies keep one order.
  po.Lifetime = root;
  if (!po.Outgoing) po.Outgoing.emplace(core::processor::QueueCapacity);
  if (!po.Pipeline) {
    po.Pipeline = std::make_shared<core::runpipeline::RunPipeline>(core::runpipeline::RunPipeline::Parts{
        .Recorder = po.Recorder,
        .Recommend = core::runpipeline::ServerAPIRecommendations(po.ServerAPI),
        .Runs = po.Runs,
        .Sessions = po.Sessions,
        .IDs = po.IDs,
        .Outgoing = *po.Outgoing,
        .Clock = po.Clock,
        .Metrics = std::make_shared<core::runs::RunMetrics>(po.Telemetry),
        .Memory = po.Memory,
        .Lifetime = root});
  }
  built.Recorder = po.Recorder;
  built.IDs = po.IDs;
  auto created = core::processor::NewMessageProcessorForBusiness(&cfg, ground.BusinessType, std::move(po));
  if (!created) return std::unexpected(startupFailure(created.error(), nullptr, setup));
  built.Processor = *created;
  link->Bind(built.Processor);
  return built;
}

// The parts the server is made of, as the steps made them.
struct serverMaterials {
  const std::shared_ptr<core::Config>& Config;
  const std::shared_ptr<transport::Transport>& Transport;
  const serverRoot& Root;
  const serverGround& Ground;
  const serverTelemetry& Telemetry;
  const serverConfiguration& Configuration;
  const serverConnectors& Connectors;
  const imCompaction& IMCompaction;
  const std::string& MemoryDir;
  const serverCredentials& Credentials;
  const serverBackend& Backend;
  const std::shared_ptr<core::remotelog::Uploader>& RemoteLog;
  const std::shared_ptr<core::sandbox::SandboxLifecycle>& Sandbox;
  const serverRequestTable& Requests;
  const accountHooks& Account;
  const builtProcessor& Processor;
};

// makeServer makes the host over the processor and the parts it runs, starts and shuts down.
std::shared_ptr<AppServer> makeServer(const serverMaterials& m) {
  const auto& p = m.Processor.Processor;
  HostParts parts;
  parts.Metrics = m.Telemetry.Metrics;
  if (auto remoteLog = m.RemoteLog) {
    parts.CloseRemoteLog = [remoteLog] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
      remoteLog->Close(ctx);
      cancel();
    };
  }
  parts.Transport = m.Transport;
  parts.Processor = NewProcessorPort(p, m.Requests.Requests, m.Processor.Recorder);
  parts.RealProcessor = p;
  parts.BusinessType = m.Ground.BusinessType;
  parts.Config = m.Config;
  parts.AuthMgr = m.Credentials.AuthMgr;
  parts.Policy = m.Credentials.Lifecycle;
  parts.ConfigPath = m.Configuration.EffectivePath;
  parts.DataDir = m.Ground.DataDir;
  parts.MemoryDataDir = m.MemoryDir;
  parts.PrepareMemory = MemoryPreparer(m.Root.Root, p, m.Account.Memory, m.Processor.Memory,
                                       m.Configuration.EffectivePath, m.Ground.DataDir, m.MemoryDir);
  parts.DWEnabled = m.Config->DW.Enabled;
  parts.EmbedNativeHost = resolveEmbedNativeHost();
  parts.EndRoot = m.Root.End;
  parts.StopConnectors = [connectorRouter = m.Connectors.Router] { connectorRouter->Stop(); };
  parts.IMCompactSettings = m.IMCompaction.Settings;
  // The first run of the process needs the Python runtime made (or checked) and the sandbox
  // probed before it asks the backend anything; both begin as the server starts. A failure is
  // the run's to meet and report, as when it does the set-up itself.
  if (auto ownPython = m.Configuration.OwnPython) {
    parts.Warmups.push_back([ownPython](const base::Context& ctx) { (void)ownPython->Ensure(ctx); });
  }
  parts.Warmups.push_back([sandboxLifecycle = m.Sandbox](const base::Context& ctx) {
    if (sandboxLifecycle->SandboxEnabled()) (void)sandboxLifecycle->SandboxAccountStatus(ctx);
  });
  if (const auto& policy = m.IMCompaction.Source) {
    if (policy->Watch) parts.PolicyWatchers.push_back(policy->Watch);
    parts.CloseCompactPolicy = policy->Close;
  }
  if (auto remotePolicy = m.Backend.RemotePolicy) {
    parts.PolicyWatchers.push_back([remotePolicy, setter = m.IMCompaction.Setter](const base::Context& ctx) {
      compactpolicy::RunRemoteCompactPolicyWatcher(ctx, remotePolicy, setter, remoteCompactPolicyInterval());
    });
  }
  auto server = std::make_shared<AppServer>(std::move(parts));
  m.Account.Forwarder->Bind(server);
  return server;
}

// makeAccountModule gives the server the module that binds and releases its account.
std::shared_ptr<core::account::AccountModule> makeAccountModule(
    const std::shared_ptr<core::Config>& cfg, const base::Context& root, const serverGround& ground,
    const serverTelemetry& telemetry, const serverCredentials& credentials, const serverBackend& backend,
    const builtProcessor& processor, const std::shared_ptr<core::account::setup::SetupResult>& setup,
    const std::shared_ptr<AppServer>& server, const ServerOptions& opts) {
  const core::account::CredentialConfig accountConfig{.XCCRegion = cfg->BackendAPI.XCCRegion, .Lang = "zh"};
  auto binder = std::make_shared<perBindStoreBinder>(
      ground.DataDir, [dataDir = ground.DataDir, api = backend.API, ids = processor.IDs,
                       recorder = telemetry.Recorder, cfg, root, loopEnded = opts.LoopEnded] {
        auto deps = newCloudPrimaryStoreDeps(dataDir, api, ids, recorder, cfg.get());
        deps.Lifetime = root;
        deps.LoopEnded = loopEnded;
        return deps;
      });
  auto accountModule = core::account::NewAccountModule(
      {.Control = processor.Processor,
       .Store = binder,
       .Resolver = std::make_shared<lazyAccountResolver>(accountConfig, cfg->RuntimeAPI.BaseURL),
       .Credentials = core::account::identity::NewAuthCredentialStore(credentials.AuthMgr, accountConfig),
       .Runtime = setup,
       // A start-up bind of a credential bound before does not wait for the profile.
       .Known = ground.DataDir.empty()
                    ? nullptr
                    : core::account::NewKnownIdentities(core::account::KnownIdentitiesPath(ground.DataDir)),
       .Gate = server,
       .Policy = {.AllowDynamic = credentials.Lifecycle.AllowDynamic},
       .FlushBeforeLogout = [] { core::tracing::FlushBeforeLogout(); }});
  server->attachAccountModule(accountModule);
  return accountModule;
}

// bindAccountAtStartup begins the bind of the stored credential's account beside the server's
// start, unless the account is bound by login. A credential that cannot be read closes the
// processor and the per-account runtime.
base::Error bindAccountAtStartup(const AccountLifecyclePolicy& lifecycle,
                                 const std::shared_ptr<core::auth::AuthManager>& authMgr,
                                 const std::shared_ptr<core::account::AccountModule>& accountModule,
                                 const std::shared_ptr<AppServer>& server,
                                 const std::shared_ptr<MessageProcessor>& p,
                                 const std::shared_ptr<core::account::setup::SetupResult>& setup) {
  if (!lifecycle.AllowDynamic) {
    auto cred = accountCredentialFromAuth(authMgr);
    if (!cred) return startupFailure(cred.error(), p, setup);
    // The account is bound as the server starts, within 15 seconds; initialize is answered
    // meanwhile, and a failed bind ends the server with this error.
    server->bindAccountAtStart(
        [accountModule, cred = *cred](const base::Context& ctx) -> base::Error {
          auto [bctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
          base::Error err = accountModule->Bootstrap(bctx, {.Mode = cred.Mode, .SID = cred.SID});
          cancel();
          if (err) return base::Errorf("app-server: %w", err);
          return {};
        },
        // A bind of the account kept for the credential asks the backend once it let the
        // waiting messages through.
        [accountModule](const base::Context& ctx) -> base::Error {
          auto [cctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
          base::Error err = accountModule->ConfirmBootstrap(cctx);
          cancel();
          if (err) return base::Errorf("app-server: %w", err);
          return {};
        });
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<AppServer>> NewWithConfigPathAndDataDir(
    std::shared_ptr<core::Config> cfg, std::shared_ptr<transport::Transport> transport,
    const std::string& configPath, const std::string& dataDir, const ServerOptions& opts) {
  if (!cfg) cfg = std::make_shared<core::Config>(core::DefaultConfig());
  const bool local = isLocalTransport(transport.get());
  serverRoot root = startProcess(opts.Parent);

  auto ground = resolveGround(*cfg, configPath, dataDir, opts);
  if (!ground) return std::unexpected(ground.error());
  auto agents = buildAgents(*cfg, *ground);
  if (!agents) return std::unexpected(agents.error());
  if (auto err = prepareOutbound(*cfg, configPath, opts)) return std::unexpected(err);

  // The processor is built last, with everything it works with; what calls back into it goes
  // through the link, bound once it is built.
  auto link = std::make_shared<processorLink>();
  core::processor::ProcessorOptions po;
  auto telemetry = startTelemetry(*cfg, dataDir, po);
  if (!telemetry) return std::unexpected(telemetry.error());
  const serverStores stores = makeStores(root.Root, link, po);
  const serverConfiguration config = manageConfiguration(*cfg, configPath, *ground, local, po);
  serverConnectors connectors = startConnectors(cfg, root.Root, *ground, *telemetry, po);
  imCompaction im = startIMCompaction(*cfg, po);
  auto memoryDir = resolveMemoryDataDir(config.EffectivePath);
  if (!memoryDir) return std::unexpected(memoryDir.error());
  auto credentials = loadCredentials(*cfg, config.EffectivePath, ground->DataDir, local, po);
  if (!credentials) return std::unexpected(credentials.error());
  auto backend = connectBackend(*cfg, root.Root, *telemetry, *credentials, po);
  if (!backend) return std::unexpected(backend.error());
  const auto remoteLog = attachRemoteLog(*cfg, root.Root, *ground, *backend);
  const serverModelCatalogs models = makeModelCatalogs(*cfg, opts, config, *telemetry, *credentials, po);
  const auto sandbox = makeSandboxLifecycle(*cfg, *ground, config, po);
  const serverRequestTable requests = makeServerRequests(link);

  auto setup = setUpAccountRuntime(cfg, root.Root, link, *ground, *agents, *telemetry, stores, config,
                                   connectors, *credentials, models, sandbox, requests, opts);
  if (!setup) return std::unexpected(setup.error());
  // From here on a failed step also closes the per-account runtime (and the processor, once built).
  startRuns(*cfg, root.Root, *backend, *setup, requests, po);
  const accountHooks account = makeAccountHooks(*ground, *memoryDir, *credentials, po);
  auto processor = buildProcessor(*cfg, root.Root, link, opts, *ground, *setup, po);
  if (!processor) return std::unexpected(processor.error());

  auto server = makeServer({.Config = cfg,
                            .Transport = transport,
                            .Root = root,
                            .Ground = *ground,
                            .Telemetry = *telemetry,
                            .Configuration = config,
                            .Connectors = connectors,
                            .IMCompaction = im,
                            .MemoryDir = *memoryDir,
                            .Credentials = *credentials,
                            .Backend = *backend,
                            .RemoteLog = remoteLog,
                            .Sandbox = sandbox,
                            .Requests = requests,
                            .Account = account,
                            .Processor = *processor});
  auto accountModule = makeAccountModule(cfg, root.Root, *ground, *telemetry, *credentials, *backend,
                                         *processor, *setup, server, opts);

  if (auto err = bindAccountAtStartup(credentials->Lifecycle, credentials->AuthMgr, accountModule, server,
                                      processor->Processor, *setup))
    return std::unexpected(err);

  im.CloseOnFailure.Keep();
  connectors.StopOnFailure.Keep();
  root.EndOnFailure.Keep();
  return server;
}

}  // namespace quillo::server
