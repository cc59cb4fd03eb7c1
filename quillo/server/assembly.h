// Assembly of the app server from the loaded configuration: the fixed order in which every
// subsystem is built and handed to the request processor, and the small resolvers and providers
// it leans on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "adk/sandbox/shell/environment.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/account/account_module.h"
#include "quillo/core/account/identity/identity.h"
#include "quillo/core/config_fwd.h"
#include "quillo/core/connectors/cli/cli.h"
#include "quillo/core/connectors/router.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/store/binding/binding.h"
#include "quillo/memory/pipeline/snapshot.h"
#include "quillo/server/app_server.h"
#include "quillo/server/compactpolicy/compactpolicy.h"
#include "quillo/transport/transport.h"

namespace adk::sandbox::pyruntime {
class OwnPythonRuntime;
}

namespace rer_over::qvoclients {
namespace publicapi {
class API;
}  // namespace publicapi
using PublicAPIClient = publicapi::API;
}  // namespace rer_over::qvoclients

namespace quillo::core::auth {
class AuthManager;
}
namespace quillo::core::serverapi {
class Client;
}

namespace quillo::core::serverapi {
class Client;
}

namespace quillo::core::telemetry {
class Reporter;
}

namespace quillo::server {

class OutboundNetworkState;

// ServerOptions are the command line's choices for the server: the business type ("" is "2c"),
// the client type and the source of host overrides.
struct ServerOptions {
  // Parent is the parent of the server's root, under which its background work runs; the server's
  // shutdown ends the root once its owners are closed, and so does the parent's end. None: only
  // the shutdown ends it.
  base::Context Parent;
  std::string BusinessType;
  std::string ClientType;
  std::optional<std::string> HostOverridesSource;
  // OutboundState holds the outbound network choice; null: the process's own.
  OutboundNetworkState* OutboundState = nullptr;
  // AmendProcessor sees the request processor's collaborators just before the processor is built
  // and may replace some (a test program installs its run engine); processor gives the processor
  // once it is built (null before). Its error fails the assembly.
  std::function<base::Error(core::processor::ProcessorOptions& opts,
                            std::function<std::shared_ptr<core::processor::MessageProcessor>()> processor)>
      AmendProcessor;
  // MemoryConsolidator makes each account's memory consolidator (a test program's own); none: the
  // consolidation answers "memory consolidation: unavailable".
  memory::pipeline::ConsolidatorFactory MemoryConsolidator;
  // LoopEnded is told as a background loop of the account's runners, its syncer's workers or its
  // store's terminal-group flushes end (runs::SessionAgentRunnerOptions, rolloutsync::Options,
  // store::RolloutConversationStoreConfig): a test's watch; none in the program.
  std::function<void(std::string_view loop, const base::Error& err)> LoopEnded;
};

// NewWithConfigPathAndDataDir builds the server (not started). cfg is shared with the caller.
base::Result<std::shared_ptr<AppServer>> NewWithConfigPathAndDataDir(
    std::shared_ptr<core::Config> cfg, std::shared_ptr<transport::Transport> transport,
    const std::string& configPath, const std::string& dataDir, const ServerOptions& opts = {});

// ---- assembly support

base::Result<std::string> resolveDataDir(const std::string& dataDir);
base::Result<std::string> resolveMemoryDataDir(const std::string& configPath);
std::string resolveAuthFilePath(const core::Config* cfg);
// sandboxFactsFor are the server's facts every session's sandbox policy is made from
// (adk/sandbox/policy): the protected files, and what of the server's data no sandboxed command
// sees beside them, the accounts' folders of the data and memory directories (every session's
// history, the memory databases, other accounts' data) and the log directory; the desktop
// session's folders, the home and the temporary roots as the host has them now.
adk::sandbox::policy::ServerFacts sandboxFactsFor(std::shared_ptr<const adk::sandbox::protectedfiles::Policy> protectedFiles,
                                                  const std::string& dataDir, const std::string& memoryDir,
                                                  const std::string& logDir);
// protectedFilesFor is the server's one policy of the files no tool reads or sends, whatever path
// it is given: the configuration file in use and the default one, the credential files
// (QUILLO_AUTH_FILE, auth.auth_file and the default), the key files the environment names (the
// local key management's access and secret files, the etcd client key) and the secret folder of the
// data directory's sandbox runtime.
std::shared_ptr<const adk::sandbox::protectedfiles::Policy> protectedFilesFor(const core::Config* cfg,
                                                                              const std::string& configPath,
                                                                              const std::string& dataDir);
base::Result<std::string> resolveAuthStorageMode();
bool resolveEmbedNativeHost();
std::string metricsEndpoint(const core::Config* cfg);
// useOwnPythonRuntime: a configuration that names neither a Python executable nor a runtime root
// is given the server's own runtime ("python/runtime" in the data directory), which every part
// that reads those paths then uses (the workers, the warm-up, the commands' PATH, the sandbox's
// write roots); what makes it usable is returned. Otherwise nothing changes and null is returned:
// configured paths are used as they are.
std::shared_ptr<adk::sandbox::pyruntime::OwnPythonRuntime> useOwnPythonRuntime(core::Config& cfg,
                                                                                 const std::string& dataDir);
// newMetricsReporter makes the metrics reporter of the configuration (none with metrics disabled)
// and makes it the backend of the metrics API and the sink of the model kit's spans.
base::Result<std::shared_ptr<core::telemetry::Reporter>> newMetricsReporter(const core::Config* cfg);

// newConnectorSkillInstaller is the server's CLI skill installer: manifests from the backend API
// client, downloads within 30 seconds of at most 209,715,200 bytes.
core::connectors::cli::SkillInstaller newConnectorSkillInstaller(
    std::shared_ptr<core::serverapi::Client> api);

// connectorCheckStdioBashConfig is the shell and environment of connector-check processes. The
// environment is built from the server's environment without its credential variables: a
// connector is third-party code and gets no secret it was not configured with.
std::pair<std::string, adk::sandbox::shell::Environment> connectorCheckStdioBashConfig(
    const core::Config* cfg);

// AccountCredential is the credential an account is bound with.
struct AccountCredential {
  std::string Mode;
  std::string SID;
  std::string Region;
  std::string Lang;
};
base::Result<AccountCredential> accountCredentialFromAuth(
    const std::shared_ptr<core::auth::AuthManager>& auth);

// newConnectorCheckProvider checks connectors through the router within 300 seconds, the result
// as the router's text; without a router every check answers that none is configured.
core::processor::ConnectorCheckProvider newConnectorCheckProvider(
    std::shared_ptr<core::Config> cfg, std::shared_ptr<core::connectors::ConnectorRouter> router);

// Replaceable policy-source factory: the IM-compaction policy of the etcd source, when one is
// configured (no policy and no error when none is), with its watcher feeding the setter (the
// server's IM-compaction settings).
struct CompactPolicySource {
  core::processor::IMMemoryCompactConfig Current;
  std::function<void(const base::Context&)> Watch;
  std::function<void()> Close;
};
using CompactPolicyFactory = std::function<base::Result<std::optional<CompactPolicySource>>(
    const core::Config&, std::shared_ptr<compactpolicy::IMMemoryCompactConfigSetter>)>;
CompactPolicyFactory& etcdCompactPolicyFactory();
// Replaceable public-API client factory: the public API facade for a host (the runtime API base
// URL), signing agent-runtime calls with the build's runtime key pair. The account store binder
// takes one per bind.
using PublicAPIClientFactory =
    std::function<std::shared_ptr<rer_over::qvoclients::PublicAPIClient>(const std::string& host)>;
PublicAPIClientFactory& publicAPIClientFactory();

// ---- account binding adapters

// IdentityFetcherFactory builds the account identity fetcher for a base URL: the backend API
// client (15-second time-out, no credential of its own: each call brings the account's).
using IdentityFetcherFactory = std::function<base::Result<std::shared_ptr<core::account::identity::AccountIdentityFetcher>>(
    const std::string& baseURL)>;
IdentityFetcherFactory& identityFetcherFactory();

// newProfileFetcher is the backend API client as account identity fetcher.
std::shared_ptr<core::account::identity::AccountIdentityFetcher> newProfileFetcher(
    std::shared_ptr<core::serverapi::Client> client);

// lazyAccountResolver builds the identity fetcher at its first Resolve, once for its life: a failed
// build fails every Resolve with the same error.
class lazyAccountResolver final : public core::account::IdentityResolver {
 public:
  lazyAccountResolver(core::account::CredentialConfig cfg, std::string baseURL)
      : config_(std::move(cfg)), baseURL_(std::move(baseURL)) {}
  base::Result<core::account::Identity> Resolve(const base::Context& ctx,
                                                const core::account::Credential& credential) override;

 private:
  core::account::CredentialConfig config_;
  std::string baseURL_;
  std::once_flag once_;
  std::shared_ptr<core::account::IdentityResolver> inner_;
  base::Error initErr_;
};

// StoreBinderFactory builds the cloud-primary store binder over its dependencies.
using StoreBinderFactory = std::function<std::shared_ptr<core::store::binding::AccountStoreBinder>(
    core::store::binding::CloudPrimaryStoreDeps deps)>;
StoreBinderFactory& storeBinderFactory();

// perBindStoreBinder evaluates the binder's dependencies at each bind, not at assembly: the
// public-API client and the processor's recorder are the ones in force when the account binds.
class perBindStoreBinder final : public core::store::binding::AccountStoreBinder {
 public:
  using DepsFunc = std::function<core::store::binding::CloudPrimaryStoreDeps()>;
  perBindStoreBinder(std::string dataDir, DepsFunc deps) : dataDir_(std::move(dataDir)), deps_(std::move(deps)) {}
  base::Error Preflight(const base::Context& ctx) override;
  core::store::binding::StageResult Stage(const base::Context& ctx, const core::store::binding::Identity& identity,
                                          std::shared_ptr<core::store::binding::CredentialSource> credentials) override;

 private:
  std::string dataDir_;
  DepsFunc deps_;
};

// newCloudPrimaryStoreDeps: the data directory, a public-API client for the runtime API base URL
// (publicAPIClientFactory), the backend API client as session directory, the processor's id
// generator and the server's telemetry recorder.
core::store::binding::CloudPrimaryStoreDeps newCloudPrimaryStoreDeps(
    const std::string& dataDir, std::shared_ptr<core::serverapi::Client> api,
    std::shared_ptr<core::idgen::IDGenerator> ids, std::shared_ptr<core::telemetry::Recorder> telemetry,
    const core::Config* cfg);

// remoteCompactPolicyInterval is how often the backend IM-compaction policy is asked again (60 s;
// tests shorten it).
base::Duration& remoteCompactPolicyInterval();

}  // namespace quillo::server
