// MessageProcessor: the request processor between the server host and the handlers of the client
// methods. It owns the incoming and outgoing queues, admits each request by login state and the
// account's persistence binding, runs it in the execution scope of its method and answers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/account/account_module.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/methods/account/handlers.h"
#include "quillo/core/methods/connectors/local_check.h"
#include "quillo/core/methods/handshake/handlers.h"
#include "quillo/core/sandbox/lifecycle.h"
#include "quillo/core/methods/immemory/handlers.h"
#include "quillo/core/methods/immemory/settings.h"
#include "quillo/core/methods/memory/account_memory.h"
#include "quillo/core/methods/memory/handlers.h"
#include "quillo/core/methods/projects/handlers.h"
#include "quillo/core/methods/projects/lifecycle.h"
#include "quillo/core/methods/serverrequests/server_requests.h"
#include "quillo/core/methods/sessions/handlers.h"
#include "quillo/core/methods/titles/titles.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/sessions/run.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/message.h"
#include "quillo/protocol/methods.h"
#include "quillo/protocol/notifications.h"

namespace quillo::core {
struct Config;
class ConfigManager;
}  // namespace quillo::core
namespace quillo::core::auth {
class AuthManager;
}
namespace quillo::core::serverapi {
class Client;
class CompletionSubscriber;
}  // namespace quillo::core::serverapi
namespace quillo::core::models {
class ModelCatalog;
class ServerModelCatalog;
}  // namespace quillo::core::models
namespace quillo::core::telemetry {
class Recorder;
}
namespace quillo::protocol {
struct ModelRef;
}
namespace quillo::core::execution {
class ExecutionLayer;
}
namespace quillo::core::sessions {
class AccountRegistry;
class RuntimeSessionRegistry;
struct Session;
struct AccountBinding;
struct AccountIdentity;
struct Borrowed;
struct SessionRunConfig;
}  // namespace quillo::core::sessions
namespace quillo::core::store {
class ConversationStore;
}
namespace quillo::core::runs {
class RunRecorder;
}
namespace quillo::core::runpipeline {
class RunPipeline;
}
namespace quillo::core::sessions {
using ConversationStore = store::ConversationStore;
}

namespace quillo::core::processor {

// A user's turn is the agent kit's one turn record, decoded once where the request arrives
// (run/start, run/steer) and handed down the run path as it is.
using adk::extagent::common::DecodeTurn;
using adk::extagent::common::Turn;
using adk::extagent::common::TurnPtr;

// The protocol version and server name initialize answers.
using methods::handshake::ProtocolVersion;
using methods::handshake::ServerName;
// QueueCapacity is the size of the incoming and of the outgoing queue.
inline constexpr size_t QueueCapacity = 256;

// IMMemoryCompactConfig is the IM-compaction policy in force (immemory/compact's settings).
using IMMemoryCompactConfig = methods::immemory::CompactSettings;
// An IM compaction as ProcessorOptions.IMCompactor takes it.
using IMCompactRequest = methods::immemory::CompactRequest;
using IMCompactOutcome = methods::immemory::CompactOutcome;
using IMCompactHooks = methods::immemory::CompactHooks;
using IMHistoryCompactFunc = methods::immemory::CompactFunc;

using ConnectorCheckRequest = protocol::ConnectorCheckRequest;
using ConnectorCheckResult = protocol::ConnectorCheckResult;
// The connector check, as connector/check and session/start use it.
using ConnectorCheckProvider = methods::sessions::ConnectorCheckProvider;

// The host's account lifecycle, as the account methods use it.
using AccountLifecycleController = methods::account::LifecycleController;

// ShutdownGate is the host holding the shutdown back while an account binding is installed.
using ShutdownGate = account::ShutdownGate;

// AccountLifecycleError is an "account lifecycle failed" error carrying the kind of failure.
using AccountLifecycleError = methods::account::LifecycleError;
inline base::Error NewAccountLifecycleError(uint8_t kind) { return methods::account::NewLifecycleError(kind); }

// The run engine as the processor and its handlers use it: one interface of the run API, which
// the engine implements (a test double overrides what it scripts).
using RunManager = runapi::RunEngine;
using runapi::ActiveRun;
using runapi::BillingRunFactory;

// ScopeKind names the execution scope a method runs in.
using ScopeKind = dispatch::Scope;

// The reply and logging helpers handlers share live with the dispatch package.
using dispatch::attachRunMetadata;
using dispatch::encodeWithRunMetadata;
using dispatch::logOperationFailure;
using dispatch::logRequestFailure;
using dispatch::sendWithRunMetadata;
using dispatch::withRunMetadata;


using methods::connectors::LocalConnectorCatalog;
using methods::connectors::LocalConnectorAuthorizeFailed;
using methods::connectors::PlatformLocalConnectorCatalog;
using methods::titles::SessionTitleService;
using methods::titles::TitleJobTimings;
// A run's model is the wire record the model catalog uses too.
using ModelRef = protocol::ModelRef;

// AccountMemoryPaths is how a run finds its account's memory.
using AccountMemoryPaths = methods::memory::AccountMemoryPaths;

// ProcessorOptions are the processor's collaborators, all given at construction: nothing is wired
// into a processor once it is built. What the server's assembly makes after the processor and the
// processor must still call (the server's account transitions) is bound late by its maker. A part
// left null is completed by CompleteProcessorOptions as its comment says; the server's assembly
// gives its own.
struct ProcessorOptions {
  // Clock bounds the processor's waits (run replacement, account drains, title jobs) and stamps
  // what it sends; null is the real clock. It must outlive the processor.
  const base::Clock* Clock = nullptr;
  // Lifetime is the context the processor's own tasks run under (the server's root).
  base::Context Lifetime;
  // Outgoing is the queue to the client the processor's replies and requests go to, shared with
  // the run pipeline; unset: a queue of its own of QueueCapacity.
  std::optional<base::Chan<protocol::JSONRPCMessage>> Outgoing;

  // ---- the client's configuration
  // ConfigManager keeps the configuration file; ConfigMethods serves config/read and config/write
  // over it (the local transport's client only), before a login as well.
  std::shared_ptr<core::ConfigManager> ConfigManager;
  bool ConfigMethods = false;
  // Device is the client device initialize records, which the session methods and runs read;
  // null: one of the processor's own.
  std::shared_ptr<methods::handshake::ClientDevice> Device;

  // ---- login and the account's persistence
  std::shared_ptr<core::auth::AuthManager> Auth;  // null: every request is admitted
  // RuntimeAuthRefresh: the client is asked for fresh credentials (initialize says so).
  bool RuntimeAuthRefresh = false;
  // PersistenceBindingRequired: the session methods wait for an account binding.
  bool PersistenceBindingRequired = false;
  // AccountLifecycle runs account/login and account/logout (null: they are refused).
  std::shared_ptr<methods::account::LifecycleController> AccountLifecycle;
  std::shared_ptr<core::sandbox::SandboxLifecycle> Sandbox;
  // Memory holds the bound account's memory pipeline, which the server's memory preparer installs;
  // the processor detaches it at an account transition and at its close. null: one of its own,
  // giving runs no memory workspace.
  std::shared_ptr<methods::memory::AccountMemory> Memory;
  // Sessions is the registry of runtime sessions the processor shares with the run engine; null:
  // the processor makes its own.
  std::shared_ptr<sessions::RuntimeSessionRegistry> Sessions;
  // IDs mints the processor's session, group and message ids; null: the default generator.
  std::shared_ptr<idgen::IDGenerator> IDs;
  // Accounts holds the account's persistence binding (the store of the moment, its borrows and
  // its transitions), which the processor admits requests and drives transitions through; null:
  // one of its own over Sessions and an in-memory store.
  std::shared_ptr<sessions::AccountRegistry> Accounts;

  // ---- the backend
  std::shared_ptr<core::serverapi::Client> ServerAPI;
  // CompletionSubscriber opens a session's completion stream for a subscription to a run that
  // executes elsewhere; null: the server API client, when it can.
  std::shared_ptr<core::serverapi::CompletionSubscriber> CompletionSubscriber;
  // Titles names sessions; null: the backend's title service over ServerAPI (none without it).
  std::shared_ptr<SessionTitleService> Titles;
  TitleJobTimings TitleTimings;
  // TitleJobs runs the title jobs after each run/start, closed to new jobs during an account
  // transition; the processor closes it at its own close. null: jobs of its own over Titles,
  // TitleTimings and Sessions.
  std::shared_ptr<methods::titles::Titles> TitleJobs;
  std::shared_ptr<core::telemetry::Recorder> Telemetry;  // null: records nothing
  // Models is the server's shared model catalog; null: a plain one over ConfigManager (when
  // ConfigMethods) or the defaults.
  std::shared_ptr<models::ModelCatalog> Models;
  // ServerModels is the backend's model list, which models/list and run/start's model read; null:
  // one over ServerAPI (none without it).
  std::shared_ptr<models::ServerModelCatalog> ServerModels;
  // ResolveModel completes run/start's model (the model catalog); empty: the model as given.
  std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)> ResolveModel;

  // ---- runs
  std::shared_ptr<runapi::RunEngine> Runs;  // null: no run starts
  // RemoveSessionRuntime retires a deleted session's runtime (its processes, its way to the
  // velocli broker); empty: nothing to retire.
  std::function<base::Error(const std::string& sessionID)> RemoveSessionRuntime;
  // RunReplaceInterrupt bounds the wait for the run a new run/start replaces.
  base::Duration RunReplaceInterrupt = std::chrono::seconds(15);
  // Recorder is the run engine's recorder: every store write of a run goes through it, and its
  // hub holds the live subscriptions; its registry is the processor's Sessions. null: one of the
  // processor's own over Sessions and the account's store.
  std::shared_ptr<runs::RunRecorder> Recorder;
  // Pipeline stores and delivers the started runs' events over Recorder and Outgoing; the
  // processor's close and the account transitions end its subscriptions, wait for its forwarders
  // and join its tasks. null: one over the processor's own parts, the backend's recommendations
  // (over ServerAPI) and run counts into Telemetry.
  std::shared_ptr<runpipeline::RunPipeline> Pipeline;

  // ---- connectors
  // LocalConnectorCheck serves connector/check of kind "local" over LocalConnectors (null: this
  // platform's), each check waiting at most LocalConnectorAuthorizeLimit for the client's answer.
  bool LocalConnectorCheck = false;
  std::shared_ptr<LocalConnectorCatalog> LocalConnectors;
  base::Duration LocalConnectorAuthorizeLimit = std::chrono::seconds(180);
  methods::sessions::ConnectorCheckProvider ConnectorCheck;
  methods::sessions::ConnectorCheckProvider CLIConnectorCheck;

  // ---- IM sessions
  // IMCompactor compacts IM histories; null: the compactor over Models, Recorder and IDs, its
  // summaries asked of the configuration's runtime API.
  methods::immemory::CompactFunc IMCompactor;
  // IMCompactSettings is the IM-compaction policy in force, which the policy watchers change;
  // null: the configuration's (NewIMCompactSettings).
  std::shared_ptr<methods::immemory::Settings> IMCompactSettings;
  // HistoryResponseBudget caps the bytes of one history page; below 1 means 95 MiB.
  int64_t HistoryResponseBudget = 0;

  // ---- requests to the client
  // ServerRequests correlates the server's requests with the client's answers; the processor
  // completes those that arrive as its input and fails them all at an account transition and at
  // its close. null: the factory makes one over the outgoing queue and the processor's
  // AdmitServerRequest.
  std::shared_ptr<methods::serverrequests::ServerRequests> ServerRequests;

  // ---- project previews
  // ProjectPreview is how project/version/preview runs the web-builder tool; what it leaves empty
  // comes from the configuration (sandbox.python_executable_path, sandbox.node_path and the trimmed
  // backend_api.x_cc_region). The app look-up of the binding is ServerAPI's.
  methods::projects::PreviewSettings ProjectPreview;

  // ---- replaced handlers (test programs and benchmarks)
  // Handlers replace the handlers of methods of the table, each method keeping its scope and
  // admission; a method outside the table is refused at construction.
  std::map<std::string, dispatch::Handler, std::less<>> Handlers;
};

class MessageProcessor;
// RequestHandler answers one request through its responder.
using RequestHandler = dispatch::Handler;

namespace testing {
class Internals;
}

class MessageProcessor : public account::PersistenceControl,
                         public std::enable_shared_from_this<MessageProcessor> {
 public:
  ~MessageProcessor() override;
  MessageProcessor(const MessageProcessor&) = delete;
  MessageProcessor& operator=(const MessageProcessor&) = delete;

  friend base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(
      const core::Config* cfg, std::string_view businessType, ProcessorOptions opts);

  // ---- queues
  base::Chan<protocol::JSONRPCMessage> Incoming() const;  // capacity 256
  base::Chan<protocol::JSONRPCMessage> Outgoing() const;  // capacity 256
  // PublishNotification offers a notification to the outgoing queue without waiting.
  bool PublishNotification(const protocol::JSONRPCMessage& msg);

  // Run processes incoming messages until ctx ends and returns ctx's error.
  base::Error Run(const base::Context& ctx);
  // CloseContext shuts the processor down once; later calls wait for the same result.
  base::Error CloseContext(const base::Context& ctx);

  // ---- admission
  // AccountReadiness: "unbound", "binding", "bound" or "transition_failed".
  std::string AccountReadiness() const;
  // CurrentAccountUpdatedNotification is the "account/updated" a newly ready connection is sent.
  std::optional<protocol::AccountUpdatedNotification> CurrentAccountUpdatedNotification() const;

  // ---- persistence control driven by the account module, in its fixed orders:
  // bind: CloseGate, InstallPersistenceBinding (on failure DetachPersistenceBinding or
  // FailPersistenceBinding); logout: DrainExecutionQueues, CloseGate, WaitQuiescent,
  // DrainAccountTransition, DetachPersistenceBinding; shutdown: RetireForShutdown.
  base::Error BeginPersistenceBinding();
  base::Error CloseGate() override;
  base::Error InstallPersistenceBinding(std::shared_ptr<sessions::ConversationStore> store,
                                        sessions::AccountIdentity account);
  base::Error InstallPersistenceBinding(const account::PersistenceBinding& binding) override;
  base::Error FailPersistenceBinding() override;
  // FailServerRequestsForConnection stops the project previews of a connection that has gone and
  // ends its pending server requests with err.
  void FailServerRequestsForConnection(const std::string& connID, const base::Error& err);
  // FailPendingReverseRequests ends every pending server request with err.
  void FailPendingReverseRequests(const base::Error& err) override;
  base::Error DetachPersistenceBinding() override;
  base::Error DrainExecutionQueues(const base::Context& ctx) override;
  base::Error WaitForForwarders(const base::Context& ctx);
  base::Error DrainAccountTransition(const base::Context& ctx,
                                     const std::function<base::Error(const base::Context&)>& work) override;
  // WaitQuiescent waits until every borrow of the account's binding has been released, or ctx ends
  // (its error is returned).
  base::Error WaitQuiescent(const base::Context& ctx) override;
  // RetireForShutdown ends every live subscription silently, refuses persistence from now on and
  // waits as WaitQuiescent.
  base::Error RetireForShutdown(const base::Context& ctx) override;
  // Borrow lends the account's binding as the registry does (see sessions::AccountRegistry).
  sessions::Borrowed Borrow();

  // ---- replies
  // NewResponder makes the responder of a request read from a connection: its answer goes to the
  // outgoing queue, addressed to that connection.
  dispatch::Responder NewResponder(std::string id, std::string connectionID) const;

  // ---- persistence admission (handlers of the conversation store)
  using PersistenceAdmission = dispatch::PersistenceAdmission;
  // admitPersistence borrows the account's binding for a store operation; when refused, Refusal
  // is the answer to give.
  struct PersistenceRefusal {
    PersistenceAdmission Admission;
    internal::errors::RPCErrorSpec Refusal;
  };
  PersistenceRefusal admitPersistence();
  // admitPersistenceOperation is admitPersistence answering a refusal through rsp.
  PersistenceAdmission admitPersistenceOperation(dispatch::Responder& rsp,
                                                 dispatch::Delivery d = dispatch::Delivery::Wait);
  // AdmitServerRequest lends the account's binding to a server request being registered or
  // written, where one is required.
  methods::serverrequests::Admission AdmitServerRequest();

 private:
  // The processor's own tests look at its execution layer, business type and binding requirement
  // (processor_test_support.h).
  friend class testing::Internals;

  const base::Clock& clock() const { return clock_ ? *clock_ : base::RealClock(); }

  MessageProcessor(protocol::BusinessType businessType, ProcessorOptions opts);
  void buildMethodTable();

  // dispatch
  void handleMessage(const base::Context& ctx, protocol::JSONRPCMessage msg);
  void handleRequest(const base::Context& ctx, dispatch::Request request);
  void handleNotification(const base::Context& ctx, const protocol::JSONRPCMessage& msg);
  std::function<void()> wrapHandler(const base::Context& ctx, dispatch::Request request, dispatch::Responder rsp,
                                    const dispatch::Route& route);

  // admission
  struct AccessState {
    bool Managed = false;
    bool Allowed = true;
    bool LoggedIn = false;
    std::string Readiness;
  };
  AccessState requestAccessState() const;
  // admitRequestAccess: whether the request may run now; when not, rsp has answered.
  bool admitRequestAccess(const dispatch::Route& route, dispatch::Responder& rsp);

  // Handlers, one file per group.
  // registerRunMethods adds the run methods over this processor's run path (run_start.cpp).
  base::Error registerRunMethods();

  // answerPendingIncoming answers what is left in the incoming queue when the loop ends.
  void answerPendingIncoming();

  // shutdown releases what the processor owns; ctx's values, never its end (close.cpp).
  base::Error shutdown(const base::Context& ctx);

  void deliver(protocol::JSONRPCMessage msg, bool blocking);
  // trySendOutgoing offers a message to the outgoing queue without waiting; false when dropped.
  bool trySendOutgoing(protocol::JSONRPCMessage msg);

  protocol::BusinessType businessType_;
  const base::Clock* clock_ = nullptr;
  base::Chan<protocol::JSONRPCMessage> incoming_{QueueCapacity};
  base::Chan<protocol::JSONRPCMessage> outgoing_;
  std::shared_ptr<idgen::IDGenerator> idGen_;  // session, group and message ids
  std::shared_ptr<sessions::RuntimeSessionRegistry> sessionMgr_;
  std::shared_ptr<sessions::AccountRegistry> persistence_;
  std::unique_ptr<execution::ExecutionLayer> execution_;
  dispatch::Table methods_;
  std::shared_ptr<dispatch::ReplySink> replies_;
  const std::shared_ptr<methods::serverrequests::ServerRequests> serverReqs_;

  const std::shared_ptr<methods::immemory::Settings> imSettings_;

  // The collaborators, fixed at construction.
  const std::shared_ptr<core::telemetry::Recorder> telemetry_;
  const std::shared_ptr<core::serverapi::CompletionSubscriber> completionSubscriber_;
  const methods::connectors::LocalCheck localConnectorCheck_;
  const ConnectorCheckProvider connectorCheckProvider_;
  const ConnectorCheckProvider cliConnectorCheckProvider_;
  const bool runtimeAuthRefreshWired_;
  const std::shared_ptr<RunManager> runMgr_;
  const std::function<base::Error(const std::string&)> removeSessionRuntime_;
  // configManager_ serves config/read and config/write; null unless they are served.
  const std::shared_ptr<core::ConfigManager> configManager_;
  const std::shared_ptr<methods::memory::AccountMemory> memory_;
  const std::shared_ptr<AccountLifecycleController> accountLifecycle_;
  const std::shared_ptr<core::sandbox::SandboxLifecycle> sandboxLifecycle_;
  const methods::immemory::CompactFunc imCompactor_;
  const int64_t historyBudget_;
  const std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)> resolveModel_;
  const base::Duration replaceInterrupt_;
  std::shared_ptr<runpipeline::RunPipeline> pipeline_;  // set in the constructor

  const std::shared_ptr<methods::handshake::ClientDevice> device_;

  // Set at construction, and for good by the first account binding.
  std::atomic<bool> persistenceBindingRequired_{false};
  // Set by the first request refused for want of an account, which the log tells the reason of.
  std::atomic<bool> accessRefusalLogged_{false};
  std::shared_mutex persistenceMu_;  // serialises the binding transitions; taken before any other lock
  // A transition waits for the accounts' persistence to settle while a binding is not in force.
  bool transitionAdmissionClosed();

  mutable std::mutex authMu_;
  std::shared_ptr<core::auth::AuthManager> authMgr_;  // guarded by authMu_; null once closed
  // AuthManager is the login manager given at construction, until the close drops it.
  std::shared_ptr<core::auth::AuthManager> AuthManager() const;

  std::mutex closeMu_;
  bool closeStarted_ = false;
  std::shared_ptr<base::Chan<std::monostate>> closeDone_;
  base::Error closeErr_;

  // ---- the login listener that announces account updates (account_updates.cpp)
  void startAuthListenerLocked();
  void stopAuthListener();
  std::function<void()> authCancel_;  // guarded by authMu_
  std::atomic<bool> authMutationRestartRequired_{false};

  // ---- the session title jobs, whose admission account transitions close and open again, and
  // which a transition and the close cancel and wait for
  const std::shared_ptr<methods::titles::Titles> titles_;

  // ---- project previews: their settings, fixed at construction, and the table of those in
  // progress, which connection removals, account transitions and the close stop
  const methods::projects::PreviewSettings projectPreview_;
  const std::shared_ptr<serverapi::AppReader> appReader_;
  methods::projects::projectPreviewLifecycle projectPreviews_;

  // ---- model catalogs
  const std::shared_ptr<models::ModelCatalog> modelCatalog_;
  // serverModels_ is the backend's model list (ProcessorOptions.ServerModels); null without one.
  const std::shared_ptr<models::ServerModelCatalog> serverModels_;

 private:
  // ---- the processor's own steps, for its handlers
  void broadcastAccountUpdated();

  // ---- tasks beside the requests
  // sideTasks_ runs the processor's own tasks beside the requests (the account listener, the
  // subscriptions' catch-up, title jobs of its own); the close cancels and joins it.
  // Declared last, so destroyed first: every task has ended before the members they use go.
  base::TaskGroup sideTasks_;
  base::TaskGroup closeTask_;  // runs the close, once
};


// CompleteProcessorOptions gives every part opts leaves null (but ServerRequests) the default its
// comment names, as a processor built alone works with; cfg may be null. The factory calls it; a
// test program calls it first to hold the parts it builds the processor with.
void CompleteProcessorOptions(const core::Config* cfg, ProcessorOptions& opts);

// NewMessageProcessorForBusiness builds the processor of a business type ("" means "2c"); cfg may
// be null. It completes opts (CompleteProcessorOptions) and refuses a replaced handler of a method
// outside the table.
base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(const core::Config* cfg,
                                                                               std::string_view businessType,
                                                                               ProcessorOptions opts);
base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(const core::Config* cfg,
                                                                               std::string_view businessType);
base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(const core::Config& cfg,
                                                                               std::string_view businessType);

// NewIMCompactSettings holds the IM-compaction policy of the configuration (none when cfg is null
// or names none).
std::shared_ptr<methods::immemory::Settings> NewIMCompactSettings(const core::Config* cfg);

}  // namespace quillo::core::processor
