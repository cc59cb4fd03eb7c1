#include "quillo/core/processor/processor.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/serverapi/completion.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/processor/titles.h"
#include "quillo/core/runs/metrics.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/core/runpipeline/pipeline.h"

#include <exception>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/config_manager.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/imcompact/imcompact.h"
#include "quillo/core/models/models.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/memory_store.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/tracing/clock_sync.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/protocol/method_table.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace logs = rer_over::pkg::logs;

namespace {


// messageIdentityContext binds the message's trace id and logs its session id.
base::Context messageIdentityContext(const base::Context& ctx, const protocol::MessageIdentity& id) {
  if (!id.Valid) return ctx;
  const protocol::MessageIdentity* p = &id;
  base::Context out = tracing::WithTraceID(ctx, p->TraceID);
  // AppendKVs adds to a holder the context already carries, which every request derived from the
  // loop's context shares; only a context without one gets its own per-message fields.
  if (!p->SessionID.empty() && !logs::ContextFieldsOf(out)) {
    out = logs::AppendKVs(out, {"session_id", rer_over::pkg::diagnosticlog::truncate(p->SessionID, 128)});
  }
  return out;
}

std::string describeException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// outgoingReplies hands replies to the outgoing queue.
class outgoingReplies final : public dispatch::ReplySink {
 public:
  explicit outgoingReplies(base::Chan<protocol::JSONRPCMessage> out) : out_(std::move(out)) {}
  bool Deliver(protocol::JSONRPCMessage reply, dispatch::Delivery d) override {
    if (d == dispatch::Delivery::Wait) {
      // The outgoing queue is never closed; this waits until the host's dispatcher takes it.
      return !out_.Send(base::Context::Background(), std::move(reply));
    }
    std::string id = reply.ID;
    if (out_.TrySend(std::move(reply))) return true;
    logs::WithFields({"id", protocol::StringID(id)})->Warn("drop response: outgoing channel unconsumed");
    return false;
  }

 private:
  base::Chan<protocol::JSONRPCMessage> out_;
};

// queuedRequest is a request on its way to its handler; one that never reaches it (its task
// dropped unrun) is answered as unavailable.
struct queuedRequest {
  queuedRequest(dispatch::Request r, dispatch::Responder s) : request(std::move(r)), rsp(std::move(s)) {}
  dispatch::Request request;
  dispatch::Responder rsp;
  ~queuedRequest() {
    if (rsp.Owes()) rsp.FailBusiness(internal::errors::CodeInternalError, "Unavailable");
  }
};

}  // namespace

// ---- construction

void CompleteProcessorOptions(const core::Config* cfg, ProcessorOptions& opts) {
  if (!opts.Outgoing) opts.Outgoing.emplace(QueueCapacity);
  if (!opts.IDs) opts.IDs = idgen::NewDefaultGenerator();
  if (!opts.Sessions)
    opts.Sessions = opts.Recorder ? opts.Recorder->Sessions() : std::make_shared<sessions::RuntimeSessionRegistry>();
  if (!opts.Telemetry) opts.Telemetry = std::make_shared<telemetry::NoopRecorder>();
  if (!opts.Accounts)
    opts.Accounts = std::make_shared<sessions::AccountRegistry>(
        opts.Sessions, std::make_shared<store::InMemoryConversationStore>(opts.IDs));
  if (!opts.Device) opts.Device = std::make_shared<methods::handshake::ClientDevice>();
  if (!opts.Memory) opts.Memory = std::make_shared<methods::memory::AccountMemory>();
  if (!opts.Recorder) {
    // The runs' recorder over the sessions and the account's store of the moment.
    opts.Recorder = std::make_shared<runs::RunRecorder>(
        opts.Sessions, [accounts = opts.Accounts] { return accounts->ConversationStore(); }, opts.Clock);
  }
  if (!opts.CompletionSubscriber)
    opts.CompletionSubscriber = std::dynamic_pointer_cast<core::serverapi::CompletionSubscriber>(opts.ServerAPI);
  if (!opts.ServerModels && opts.ServerAPI)
    opts.ServerModels = std::make_shared<models::ServerModelCatalog>(opts.ServerAPI);
  if (!opts.Models) {
    // A plain catalog: its custom models kept through the local configuration manager when the
    // configuration is served, else over the defaults (kept in memory only).
    opts.Models = models::NewModelCatalog(nullptr, nullptr, opts.ConfigMethods ? opts.ConfigManager : nullptr,
                                          "quillo_perch");
  }
  if (!opts.IMCompactSettings) opts.IMCompactSettings = NewIMCompactSettings(cfg);
  if (cfg) {
    auto& pv = opts.ProjectPreview;
    if (pv.Python.empty()) pv.Python = cfg->Sandbox.PythonExecutablePath;
    if (pv.Node.empty()) pv.Node = cfg->Sandbox.NodePath;
    if (pv.Region.empty()) pv.Region = std::string(base::TrimSpace(cfg->BackendAPI.XCCRegion));
  }
  if (!opts.IMCompactor) {
    // The IM histories' compactor: its summary model resolved by the catalog as a run's would be,
    // the compacted history stored through the runs' recorder.
    opts.IMCompactor = imcompact::NewIMHistoryCompactor(
        {.ChatModel = imcompact::CatalogChatModels([models = opts.Models] { return models; },
                                                   cfg ? cfg->RuntimeAPI.BaseURL : ""),
         .Persist = [recorder = opts.Recorder](const base::Context& ctx, const std::string& sessionID,
                                               const std::string& groupID, std::vector<sessions::RunUIEvent> events,
                                               const sessions::RunUIEvent& terminal) -> base::Error {
           return recorder->PersistRunGroup(ctx, sessionID, groupID, &terminal, std::move(events));
         },
         .NewID = [ids = opts.IDs] { return ids->NewGroupID(); }});
  }
  if (!opts.TitleJobs) {
    // The backend's title service names sessions unless another one is given.
    opts.TitleJobs = std::make_shared<methods::titles::Titles>(methods::titles::Services{
        .Sessions = opts.Sessions,
        .Publish = [out = *opts.Outgoing](protocol::JSONRPCMessage msg) { return out.TrySend(std::move(msg)); },
        .Clock = opts.Clock,
        .Service = opts.Titles ? opts.Titles : NewServerAPITitleService(opts.ServerAPI),
        .Timings = opts.TitleTimings,
        .Lifetime = opts.Lifetime});
  }
  if (!opts.Pipeline) {
    opts.Pipeline = std::make_shared<runpipeline::RunPipeline>(runpipeline::RunPipeline::Parts{
        .Recorder = opts.Recorder,
        .Recommend = runpipeline::ServerAPIRecommendations(opts.ServerAPI),
        .Runs = opts.Runs,
        .Sessions = opts.Sessions,
        .IDs = opts.IDs,
        .Outgoing = *opts.Outgoing,
        .Clock = opts.Clock,
        .Metrics = std::make_shared<runs::RunMetrics>(opts.Telemetry),
        .Memory = opts.Memory,
        .Lifetime = opts.Lifetime});
  }
}

MessageProcessor::MessageProcessor(protocol::BusinessType businessType, ProcessorOptions opts)
    : businessType_(std::move(businessType)),
      clock_(opts.Clock),
      outgoing_(std::move(*opts.Outgoing)),
      idGen_(std::move(opts.IDs)),
      sessionMgr_(std::move(opts.Sessions)),
      persistence_(std::move(opts.Accounts)),
      execution_(std::make_unique<execution::ExecutionLayer>()),
      replies_(std::make_shared<outgoingReplies>(outgoing_)),
      serverReqs_(std::move(opts.ServerRequests)),
      imSettings_(std::move(opts.IMCompactSettings)),
      telemetry_(std::move(opts.Telemetry)),
      completionSubscriber_(std::move(opts.CompletionSubscriber)),
      localConnectorCheck_(methods::connectors::NewLocalCheck({.Enabled = opts.LocalConnectorCheck,
                                                               .Catalog = std::move(opts.LocalConnectors),
                                                               .AuthorizeLimit = opts.LocalConnectorAuthorizeLimit,
                                                               .Requests = serverReqs_,
                                                               .Clock = opts.Clock})),
      connectorCheckProvider_(std::move(opts.ConnectorCheck)),
      cliConnectorCheckProvider_(std::move(opts.CLIConnectorCheck)),
      runtimeAuthRefreshWired_(opts.RuntimeAuthRefresh),
      runMgr_(std::move(opts.Runs)),
      removeSessionRuntime_(std::move(opts.RemoveSessionRuntime)),
      configManager_(opts.ConfigMethods ? std::move(opts.ConfigManager) : nullptr),
      memory_(std::move(opts.Memory)),
      accountLifecycle_(std::move(opts.AccountLifecycle)),
      sandboxLifecycle_(std::move(opts.Sandbox)),
      imCompactor_(std::move(opts.IMCompactor)),
      historyBudget_(opts.HistoryResponseBudget),
      resolveModel_(std::move(opts.ResolveModel)),
      replaceInterrupt_(opts.RunReplaceInterrupt),
      pipeline_(std::move(opts.Pipeline)),
      device_(std::move(opts.Device)),
      persistenceBindingRequired_(opts.PersistenceBindingRequired),
      authMgr_(std::move(opts.Auth)),
      titles_(std::move(opts.TitleJobs)),
      projectPreview_(std::move(opts.ProjectPreview)),
      appReader_(opts.ServerAPI),
      modelCatalog_(std::move(opts.Models)),
      serverModels_(std::move(opts.ServerModels)),
      sideTasks_(opts.Lifetime),
      closeTask_(opts.Lifetime) {
  sessionMgr_->SetIDGenerator(idGen_);
  sessionMgr_->SetTelemetryRecorder(telemetry_);
}

MessageProcessor::~MessageProcessor() {
  stopAuthListener();
  titles_->Close();
  sideTasks_.Close();
  pipeline_->CloseTasks();
  // The last reference may be dropped by a handler task of the layer itself.
  execution::ExecutionLayer::Destroy(std::move(execution_));
}

base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(const core::Config* cfg,
                                                                               std::string_view businessType,
                                                                               ProcessorOptions opts) {
  auto bt = protocol::NormalizeBusinessType(businessType);
  if (!bt) return std::unexpected(bt.error());
  auto handlers = std::move(opts.Handlers);
  CompleteProcessorOptions(cfg, opts);
  // The server's requests of a processor built alone go to its own outgoing queue, lent its own
  // admission.
  auto self = std::make_shared<std::weak_ptr<MessageProcessor>>();
  if (!opts.ServerRequests) {
    opts.ServerRequests = std::make_shared<methods::serverrequests::ServerRequests>(methods::serverrequests::Services{
        .Send = [out = *opts.Outgoing](const base::Context& ctx,
                                       protocol::JSONRPCMessage msg) { return out.Send(ctx, std::move(msg)); },
        .Admit = [self] {
          auto p = self->lock();
          return p ? p->AdmitServerRequest() : methods::serverrequests::Admission{};
        }});
  }
  std::shared_ptr<MessageProcessor> p(new MessageProcessor(*bt, std::move(opts)));
  *self = p;
  p->buildMethodTable();
  for (auto& [method, handler] : handlers) {
    if (auto err = p->methods_.Override(method, std::move(handler))) return std::unexpected(err);
  }
  std::shared_ptr<core::auth::AuthManager> mgr;
  {
    std::lock_guard g(p->authMu_);
    p->startAuthListenerLocked();
    mgr = p->authMgr_;
  }
  // Trace uploads carry the manager's session credential, and the server clock is synchronised
  // while it holds one.
  if (mgr) {
    tracing::SetTokenProvider(
        [weak = std::weak_ptr<core::auth::AuthManager>(mgr)]() -> rer_over::qvoclients::credentials::TokenPtr {
          auto m = weak.lock();
          std::optional<std::string> sid = m ? m->Token() : std::nullopt;
          if (!sid || sid->empty()) return nullptr;
          return std::make_shared<rer_over::qvoclients::credentials::VeloSid>(*sid);
        });
    tracing::MaybeStartClockSyncRoutine();
  }
  return p;
}

base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(
    const core::Config* cfg, std::string_view businessType) {
  return NewMessageProcessorForBusiness(cfg, businessType, ProcessorOptions{});
}

base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(
    const core::Config& cfg, std::string_view businessType) {
  return NewMessageProcessorForBusiness(&cfg, businessType);
}

// ---- collaborators

std::shared_ptr<methods::immemory::Settings> NewIMCompactSettings(const core::Config* cfg) {
  if (!cfg || !cfg->IMMemoryCompact) return std::make_shared<methods::immemory::Settings>();
  return std::make_shared<methods::immemory::Settings>(
      methods::immemory::CompactSettings{.TokenThreshold = cfg->IMMemoryCompact->TokenThreshold,
                                         .Provider = cfg->IMMemoryCompact->Model.Provider,
                                         .Model = cfg->IMMemoryCompact->Model.ModelName});
}

std::shared_ptr<core::auth::AuthManager> MessageProcessor::AuthManager() const {
  std::lock_guard g(authMu_);
  return authMgr_;
}

std::string MessageProcessor::AccountReadiness() const { return persistence_->Readiness(); }


std::optional<protocol::AccountUpdatedNotification> MessageProcessor::CurrentAccountUpdatedNotification()
    const {
  auto mgr = AuthManager();
  if (!mgr) return std::nullopt;
  auto snap = mgr->Snapshot();
  if (!snap.LoggedIn) return std::nullopt;
  protocol::AccountUpdatedNotification n;
  n.LoggedIn = true;
  n.AuthMode = snap.Mode;
  n.Source = snap.Source;
  return n;
}

// ---- queues

base::Chan<protocol::JSONRPCMessage> MessageProcessor::Incoming() const { return incoming_; }
base::Chan<protocol::JSONRPCMessage> MessageProcessor::Outgoing() const { return outgoing_; }

bool MessageProcessor::PublishNotification(const protocol::JSONRPCMessage& msg) {
  if (msg.Method.empty() || !msg.ID.empty()) return false;
  return outgoing_.TrySend(msg);
}

// ---- the loop

dispatch::Responder MessageProcessor::NewResponder(std::string id, std::string connectionID) const {
  return dispatch::Responder(replies_, std::move(id), std::move(connectionID));
}

base::Error MessageProcessor::Run(const base::Context& ctx) {
  for (;;) {
    // The end of the context wins over queued messages; those are answered below.
    if (ctx.Err()) break;
    auto msg = incoming_.Recv(ctx);
    if (!msg) {
      if (base::Is(msg.error(), base::ErrChanClosed)) {
        // The host closed the queue: nothing more will come; wait for the end as usual.
        ctx.Done().Wait();
      }
      break;
    }
    if (msg->Method.empty() && msg->ID.empty()) continue;
    if (ctx.Err()) {
      // Taken together with the end of the context: answer it with the rest.
      if (!msg->Method.empty() && !msg->ID.empty()) {
        NewResponder(msg->ID, msg->OriginConnectionID)
            .FailBusiness(internal::errors::CodeInternalError, "Unavailable", dispatch::Delivery::Try);
      }
      break;
    }
    handleMessage(ctx, std::move(*msg));
  }
  answerPendingIncoming();
  execution_->Shutdown();
  return ctx.Err();
}

// answerPendingIncoming answers the requests still waiting in the incoming queue when the loop
// ends, so that no client waits for a reply that will never come.
void MessageProcessor::answerPendingIncoming() {
  while (auto msg = incoming_.TryRecv()) {
    if (!msg->Method.empty() && !msg->ID.empty()) {
      NewResponder(msg->ID, msg->OriginConnectionID)
          .FailBusiness(internal::errors::CodeInternalError, "Unavailable", dispatch::Delivery::Try);
    }
  }
}

void MessageProcessor::handleMessage(const base::Context& ctx, protocol::JSONRPCMessage msg) {
  if (msg.Method.empty()) {
    if (!msg.ID.empty()) (void)serverReqs_->Complete(msg.OriginConnectionID, msg);
    return;
  }
  if (!msg.Identity) msg.Identity = protocol::ReadMessageIdentity(msg.Params);
  base::Context mctx = messageIdentityContext(ctx, *msg.Identity);
  if (!msg.ID.empty()) {
    handleRequest(mctx, dispatch::Request::FromMessage(std::move(msg)));
  } else {
    handleNotification(mctx, msg);
  }
}

void MessageProcessor::handleRequest(const base::Context& ctx, dispatch::Request request) {
  dispatch::Responder rsp = NewResponder(request.ID, request.ConnectionID);
  const dispatch::Route* r = methods_.Find(request.Method);
  if (!r) {
    rsp.FailBusiness(internal::errors::CodeMethodNotFound, "NoImpl");
    return;
  }
  if (!admitRequestAccess(*r, rsp)) return;

  std::string sessionID = request.SessionID;
  auto task = wrapHandler(ctx, std::move(request), std::move(rsp), *r);
  // A closed layer runs nothing more: the task it refuses answers its request as unavailable.
  switch (r->RunsIn) {
    case dispatch::Scope::Loop:
      task();
      return;
    case dispatch::Scope::Session:
      if (!sessionID.empty()) {
        execution_->Enqueue(execution::ScopeSession, sessionID, std::move(task));
      } else {
        execution_->Go(std::move(task));
      }
      break;
    case dispatch::Scope::Config:
      execution_->Enqueue(execution::ScopeConfig, execution::ScopeGlobal, std::move(task));
      break;
    case dispatch::Scope::Account:
      execution_->Enqueue(execution::ScopeAccount, execution::ScopeGlobal, std::move(task));
      break;
    case dispatch::Scope::Unscoped:
      execution_->Go(std::move(task));
      break;
  }
}

namespace {

// runHandler calls a handler; one that returns or throws without answering leaves the answer to
// its responder.
void runHandler(const base::Context& ctx, const dispatch::Handler& handler, queuedRequest& pending) {
  try {
    handler(ctx, pending.request, std::move(pending.rsp));
  } catch (...) {
    logs::WithContext(ctx)
        ->WithFields({"panic", describeException(std::current_exception())})
        ->Error("request handler panicked");
  }
}

}  // namespace

std::function<void()> MessageProcessor::wrapHandler(const base::Context& ctx, dispatch::Request request,
                                                    dispatch::Responder rsp, const dispatch::Route& route) {
  auto pending = std::make_shared<queuedRequest>(std::move(request), std::move(rsp));
  // The task holds the processor alive: the layer may run it while the host drops its reference.
  if (route.Method == protocol::MethodProjectVersionPreview) {
    // A preview runs under a child of the processor's context that the preview lifecycle stops.
    return [self = shared_from_this(), ctx, pending, handler = route.Handle] {
      auto [pctx, release] = self->projectPreviews_.begin(ctx, pending->request.ConnectionID);
      runHandler(pctx, handler, *pending);
      release();
    };
  }
  // The handler keeps the request's values but outlives the processor's context.
  return [self = shared_from_this(), hctx = base::WithoutCancel(ctx), pending, handler = route.Handle] {
    runHandler(hctx, handler, *pending);
  };
}

}  // namespace quillo::core::processor
