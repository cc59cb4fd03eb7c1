// The dispatch table: every client method, its execution scope, whether it is allowed without a
// login, and its handler.
#include <cstdio>
#include <cstdlib>

#include "base/fmt.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/methods/account/handlers.h"
#include "quillo/core/methods/account/sandbox.h"
#include "quillo/core/methods/config/handlers.h"
#include "quillo/core/methods/handshake/handlers.h"
#include "quillo/core/methods/models/handlers.h"
#include "quillo/core/methods/projects/handlers.h"
#include "quillo/core/methods/serverrequests/handlers.h"
#include "quillo/core/methods/sessions/handlers.h"
#include "quillo/core/methods/subscriptions/handlers.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/processor/run_start.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::processor {

namespace {

// mustRegister stops the process on a table that cannot be built: a method registered twice is a
// programming error no request could recover from.
void mustRegister(const base::Error& err) {
  if (!err) return;
  std::fprintf(stderr, "method table: %s\n", err.Text().c_str());
  std::abort();
}

}  // namespace

void MessageProcessor::buildMethodTable() {
  // The handlers run while the processor lives: every task that calls one holds it.
  mustRegister(methods::handshake::Register(
      methods_, {.BusinessType = businessType_,
                 .SessionPersistence = [this] { return persistenceBindingRequired_.load(); },
                 .Connectors = connectorCheckProvider_ != nullptr || cliConnectorCheckProvider_ != nullptr,
                 .AuthRefresh = runtimeAuthRefreshWired_,
                 .Device = device_}));
  mustRegister(methods::config::Register(methods_, {.Manager = configManager_}));
  mustRegister(methods::serverrequests::Register(
      methods_, {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
                 .Requests = serverReqs_}));
  mustRegister(methods::projects::Register(
      methods_, {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
                 .SessionCredential =
                     [this]() -> std::string {
                       auto mgr = AuthManager();
                       auto cur = mgr ? mgr->Current() : std::nullopt;
                       return cur && cur->VeloSid ? cur->VeloSid->Value : "";
                     },
                 .Apps = appReader_,
                 .Settings = projectPreview_}));
  // The methods of the feature packages.
  mustRegister(registerRunMethods());
  mustRegister(methods::immemory::Register(
      methods_, {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
                 .Borrow = [this] { return admitPersistence().Admission; },
                 .CurrentStore = [this] { return persistence_->ConversationStore(); },
                 .Readiness = [this] { return AccountReadiness(); },
                 .Request =
                     [settings = imSettings_](const protocol::IMMemoryCompactRequest& req) {
                       return methods::immemory::NewCompactRequest(req, settings->Current());
                     },
                 .Compactor = [compactor = imCompactor_] { return compactor; },
                 .SendTokenUsage =
                     [pipeline = pipeline_](const std::string& sessionID, const std::string& groupID,
                                            const std::string& report) {
                       return pipeline->trySendTokenUsageNotification(sessionID, groupID, report);
                     }}));
  mustRegister(methods::account::Register(
      methods_,
      {.Auth = [this] { return AuthManager(); },
       .Lifecycle = [this] { return accountLifecycle_; },
       .RestartRequired = [this] { return authMutationRestartRequired_.load(); },
       .Readiness = [this] { return AccountReadiness(); },
       .DrainQueues = [this](const base::Context& ctx) { return DrainExecutionQueues(ctx); },
       .PausePreviews = [this] { return projectPreviews_.pause(); },
       .DrainRunsThen =
           [this](const base::Context& ctx, std::string_view reason,
                  const std::function<base::Error(const base::Context&)>& work) {
             auto runs = runMgr_;
             return runs ? runs->DrainContext(ctx, std::string(reason), work) : work(ctx);
           },
       .BusinessType = businessType_,
       .Clock = clock_}));
  mustRegister(methods::account::RegisterSandbox(methods_, {.Lifecycle = [lifecycle = sandboxLifecycle_] { return lifecycle; },
                                                            .Recorder = [this] { return telemetry_; }}));
  mustRegister(methods::subscriptions::Register(
      methods_, {.Hub = [this]() -> sessions::SubscriptionManager& { return pipeline_->Subscriptions(); },
                 .NewID = [this] { return idGen_->NewGroupID(); },
                 .Send = [out = Outgoing()](const base::Context& ctx,
                                            protocol::JSONRPCMessage msg) { return out.Send(ctx, std::move(msg)); },
                 .Engine = [this] { return runMgr_; },
                 .CurrentStore = [this] { return persistence_->ConversationStore(); },
                 .CompletionSubscriber = [this] { return completionSubscriber_; },
                 .Tasks = [this]() -> base::TaskGroup& { return sideTasks_; },
                 .NowMillis = [this] { return pipeline_->nowMillis(); }}));
  mustRegister(methods::memory::Register(methods_, {.Memory = [this] { return memory_->Current(); },
                                                    .CurrentStore = [this] { return persistence_->ConversationStore(); }}));
  mustRegister(methods::models::Register(methods_, {.Catalog = [this] { return modelCatalog_; },
                                                    .ServerCatalog = [this] { return serverModels_; }}));
  mustRegister(methods::sessions::Register(
      methods_,
      {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
       .CurrentStore = [this] { return persistence_->ConversationStore(); },
       .Sessions = sessionMgr_,
       .StopRun =
           [this](const base::Context& ctx, const std::string& sessionID) -> base::Error {
             auto runs = runMgr_;
             return runs ? runs->InterruptAndWait(ctx, sessionID) : base::Error{};
           },
       .DiscardDeferredInputs =
           [this](const std::string& sessionID) {
             if (auto runs = runMgr_) runs->DiscardDeferredInputs(sessionID);
           },
       .FinishSubscriptions =
           [this](const std::string& sessionID, const std::string& reason) {
             pipeline_->Subscriptions().finishSession(sessionID, reason);
           },
       .RemoveRuntime = removeSessionRuntime_,
       .ConnectorCheck = [this] { return connectorCheckProvider_; },
       .CLIConnectorCheck = [this] { return cliConnectorCheckProvider_; },
       .LocalConnectorCheck = localConnectorCheck_,
       .DeviceID = [device = device_] { return device->ID(); },
       .DeviceName = [device = device_] { return device->Name(); },
       .HistoryBudget = [this] { return historyBudget_; },
       .Clock = clock_}));
}

}  // namespace quillo::core::processor
