#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/expert_input.h"
#include "quillo/core/processor/titles.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/tracing/tracing.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace logs = rer_over::pkg::logs;

namespace {

// AccountLifecycleFailure carries the kind of a failed account operation.
class accountLifecycleErrorValue : public base::ErrorValue {
 public:
  explicit accountLifecycleErrorValue(uint8_t kind) : e_{kind} {}
  std::string Text() const override { return "account lifecycle failed"; }
  std::string TypeName() const override { return "processor.AccountLifecycleError"; }
  const AccountLifecycleError& Payload() const { return e_; }

 private:
  AccountLifecycleError e_;
};

std::optional<messageSessionParams> decodeSessionParams(std::string_view params) {
  if (params.empty()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(params);
    if (!j.is_object()) return std::nullopt;
    messageSessionParams p;
    if (auto it = j.find("session_id"); it != j.end()) {
      if (it->is_string()) {
        p.SessionID = it->get<std::string>();
      } else if (!it->is_null()) {
        return std::nullopt;
      }
    }
    if (auto it = j.find("trace_id"); it != j.end()) {
      if (it->is_string()) {
        p.TraceID = it->get<std::string>();
      } else if (!it->is_null()) {
        return std::nullopt;
      }
    }
    return p;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// messageIdentityContext binds the message's trace id and logs its session id.
base::Context messageIdentityContext(const base::Context& ctx, const std::optional<messageSessionParams>& p) {
  if (!p) return ctx;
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

}  // namespace

base::Error NewAccountLifecycleError(uint8_t kind) {
  return base::Error(std::make_shared<accountLifecycleErrorValue>(kind));
}

void ServerRequestDeliveryLease::Release() {
  std::call_once(once_, [this] {
    if (release_) release_();
    release_ = nullptr;
  });
}

// ---- construction

MessageProcessor::MessageProcessor(protocol::BusinessType businessType)
    : businessType_(std::move(businessType)),
      sessionMgr_(std::make_shared<sessions::RuntimeSessionRegistry>()),
      persistence_(std::make_shared<sessions::AccountRegistry>(
          sessionMgr_, std::make_shared<store::InMemoryConversationStore>(store::NewDefaultGenerator()))),
      execution_(std::make_unique<execution::ExecutionLayer>()),
      telemetry_(std::make_shared<telemetry::NoopRecorder>()) {
  buildMethodTable();
}

MessageProcessor::~MessageProcessor() {
  stopAuthListener();
  sideTasks_.Close();
  // The last reference may be dropped by a handler task of the layer itself.
  execution::ExecutionLayer::Destroy(std::move(execution_));
}

base::Result<std::shared_ptr<MessageProcessor>> NewMessageProcessorForBusiness(const core::Config* cfg,
                                                                               std::string_view businessType,
                                                                               ProcessorOptions opts) {
  auto bt = protocol::NormalizeBusinessType(businessType);
  if (!bt) return std::unexpected(bt.error());
  std::shared_ptr<MessageProcessor> p(new MessageProcessor(*bt));
  p->clock_ = opts.Clock;
  if (cfg && cfg->IMMemoryCompact) {
    p->imMemoryCompact_.TokenThreshold = cfg->IMMemoryCompact->TokenThreshold;
    p->imMemoryCompact_.Provider = cfg->IMMemoryCompact->Model.Provider;
    p->imMemoryCompact_.Model = cfg->IMMemoryCompact->Model.ModelName;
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

// ---- set-up

void MessageProcessor::SetLocalConfigManager(std::shared_ptr<core::ConfigManager> mgr) {
  std::unique_lock g(clientConfigMu_);
  configManagerLocal_ = mgr != nullptr;
  configManager_ = std::move(mgr);
}

void MessageProcessor::SetTelemetryRecorder(std::shared_ptr<core::telemetry::Recorder> rec) {
  if (!rec) rec = std::make_shared<telemetry::NoopRecorder>();
  {
    std::lock_guard g(metricsMu_);
    telemetry_ = rec;
  }
  sessionMgr_->SetTelemetryRecorder(std::move(rec));
}

std::shared_ptr<core::telemetry::Recorder> MessageProcessor::TelemetryRecorder() const {
  std::lock_guard g(metricsMu_);
  return telemetry_;
}

void MessageProcessor::SetIMMemoryCompactConfig(int64_t threshold, std::string provider, std::string model) {
  std::unique_lock g(imMemoryCompactMu_);
  imMemoryCompact_ = IMMemoryCompactConfig{threshold, std::move(provider), std::move(model)};
}

IMMemoryCompactConfig MessageProcessor::imMemoryCompactConfig() const {
  std::shared_lock g(imMemoryCompactMu_);
  return imMemoryCompact_;
}

void MessageProcessor::SetLocalConnectorCheckEnabled(bool enabled) {
  localConnectorCheckEnabled_.store(enabled);
}

void MessageProcessor::SetConnectorCheckProvider(ConnectorCheckProvider provider) {
  std::lock_guard g(mu_);
  connectorCheckProvider_ = std::move(provider);
}

void MessageProcessor::SetCLIConnectorCheckProvider(ConnectorCheckProvider provider) {
  std::lock_guard g(mu_);
  cliConnectorCheckProvider_ = std::move(provider);
}

void MessageProcessor::SetAuthManager(std::shared_ptr<core::auth::AuthManager> mgr) {
  std::lock_guard g(authMu_);
  authMgr_ = std::move(mgr);
  startAuthListenerLocked();
}

std::shared_ptr<core::auth::AuthManager> MessageProcessor::AuthManager() const {
  std::lock_guard g(authMu_);
  return authMgr_;
}

void MessageProcessor::SetRuntimeAuthRefreshWired(bool wired) {
  std::lock_guard g(mu_);
  runtimeAuthRefreshWired_ = wired;
}

void MessageProcessor::SetServerAPI(std::shared_ptr<core::serverapi::Client> client) {
  // The data-warehouse reporter and server model catalog derive from the client once their
  // subsystems exist; the title service does now.
  SetSessionTitleService(NewServerAPITitleService(client));
  serverAPI_ = std::move(client);
}

void MessageProcessor::SetAccountMemoryRoots(std::string dataDir, std::string memoryDir) {
  std::unique_lock g(memoryMu_);
  accountDataDir_ = std::move(dataDir);
  accountMemoryDir_ = std::move(memoryDir);
}

void MessageProcessor::SetAccountLifecycleController(std::shared_ptr<AccountLifecycleController> controller) {
  std::unique_lock g(accountLifecycleMu_);
  accountLifecycle_ = std::move(controller);
}

void MessageProcessor::SetPersistenceBindingRequired(bool required) {
  persistenceBindingRequired_.store(required);
}
bool MessageProcessor::PersistenceBindingRequired() const { return persistenceBindingRequired_.load(); }

void MessageProcessor::ApplyFaultInjectionGate(const core::Config& cfg) {
  processor::ApplyFaultInjectionGate(&cfg);
}

void MessageProcessor::SetRunManager(std::shared_ptr<RunManager> mgr) {
  std::lock_guard g(mu_);
  runMgr_ = std::move(mgr);
}

std::shared_ptr<RunManager> MessageProcessor::GetRunManager() const {
  std::lock_guard g(mu_);
  return runMgr_;
}

void MessageProcessor::SetStartRunFunc(StartRunFunc fn) {
  std::lock_guard g(mu_);
  startRunFunc_ = std::move(fn);
}

void MessageProcessor::SetBillingRunFactory(std::shared_ptr<BillingRunFactory> factory) {
  std::lock_guard g(mu_);
  billingRuns_ = std::move(factory);
}

void MessageProcessor::SetShutdownGate(std::shared_ptr<ShutdownGate> gate) {
  std::lock_guard g(mu_);
  shutdownGate_ = std::move(gate);
}

std::string MessageProcessor::AccountReadiness() const { return persistence_->Readiness(); }

std::string MessageProcessor::CurrentDeviceID() const {
  std::shared_lock g(deviceMu_);
  return deviceID_;
}

std::string MessageProcessor::CurrentDeviceName() const {
  std::shared_lock g(deviceMu_);
  return deviceName_;
}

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
      if (!msg->Method.empty() && !msg->ID.empty()) answerUnhandled(msg->ID, "Unavailable", false);
      break;
    }
    handleMessage(ctx, *msg);
  }
  answerPendingIncoming();
  execution_->Shutdown();
  return ctx.Err();
}

// answerPendingIncoming answers the requests still waiting in the incoming queue when the loop
// ends, so that no client waits for a reply that will never come.
void MessageProcessor::answerPendingIncoming() {
  while (auto msg = incoming_.TryRecv()) {
    if (!msg->Method.empty() && !msg->ID.empty()) answerUnhandled(msg->ID, "Unavailable", false);
  }
}

void MessageProcessor::handleMessage(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  if (msg.Method.empty()) {
    if (!msg.ID.empty()) CompleteServerRequestFromConnection(msg.OriginConnectionID, msg);
    return;
  }
  auto params = decodeSessionParams(msg.Params);
  base::Context mctx = messageIdentityContext(ctx, params);
  if (!msg.ID.empty()) {
    handleRequest(mctx, msg, params);
  } else {
    handleNotification(mctx, msg);
  }
}

void MessageProcessor::handleRequest(const base::Context& ctx, const protocol::JSONRPCMessage& msg,
                                     const std::optional<messageSessionParams>& p) {
  const MethodRoute* r = route(msg.Method);
  if (!r) {
    sendSpec(msg.ID, internal::errors::NewBusinessErrorSpec(-32601, "NoImpl"), true, false);
    return;
  }
  if (!admitRequestAccess(msg)) return;

  auto task = wrapHandler(ctx, msg, *r);
  bool accepted = true;
  switch (r->Scope) {
    case ScopeKind::Loop:
      task();
      return;
    case ScopeKind::Session: {
      if (p && !p->SessionID.empty()) {
        accepted = execution_->Enqueue(execution::ScopeSession, p->SessionID, std::move(task));
      } else {
        accepted = execution_->Go(std::move(task));
      }
      break;
    }
    case ScopeKind::Config:
      accepted = execution_->Enqueue(execution::ScopeConfig, execution::ScopeGlobal, std::move(task));
      break;
    case ScopeKind::Account:
      accepted = execution_->Enqueue(execution::ScopeAccount, execution::ScopeGlobal, std::move(task));
      break;
    case ScopeKind::Unscoped:
      accepted = execution_->Go(std::move(task));
      break;
  }
  // A closed layer runs nothing more; the request is answered instead of dropped.
  if (!accepted) answerUnhandled(msg.ID, "Unavailable", true);
}

std::function<void()> MessageProcessor::wrapHandler(const base::Context& ctx,
                                                    const protocol::JSONRPCMessage& msg,
                                                    const MethodRoute& route) {
  // The handler keeps the request's values but outlives the processor's context.
  base::Context hctx = base::WithoutCancel(ctx);
  auto st = trackRequest(msg.ID);
  {
    std::lock_guard g(replyMu_);
    st->connectionID = msg.OriginConnectionID;
  }
  // The task holds the processor alive: the layer may run it while the host drops its reference.
  return [self = shared_from_this(), hctx, msg, handler = route.Handler, st] {
    currentReply tracking(st.get(), msg.ID);
    try {
      handler(*self, hctx, msg);
    } catch (...) {
      logs::WithContext(hctx)
          ->WithFields({"panic", describeException(std::current_exception())})
          ->Error("request handler panicked");
    }
    if (self->finishTracked(msg.ID, st)) {
      self->answerUnhandled(msg.ID, "InternalError", true);
    }
  };
}

// ---- reply tracking

// The request whose handler runs on this thread: its own replies settle it exactly, even when
// another request with the same id is in flight.
thread_local MessageProcessor::replyState* MessageProcessor::tlsReply = nullptr;
thread_local const std::string* MessageProcessor::tlsReplyID = nullptr;

MessageProcessor::currentReply::currentReply(replyState* st, const std::string& id)
    : prev_(tlsReply), prevID_(tlsReplyID) {
  tlsReply = st;
  tlsReplyID = &id;
}

MessageProcessor::currentReply::~currentReply() {
  tlsReply = prev_;
  tlsReplyID = prevID_;
}

std::shared_ptr<MessageProcessor::replyState> MessageProcessor::trackRequest(const std::string& id) {
  auto st = std::make_shared<replyState>();
  std::lock_guard g(replyMu_);
  inflight_[id].push_back(st);
  return st;
}

void MessageProcessor::settleReply(std::string_view id) {
  std::lock_guard g(replyMu_);
  if (tlsReply && tlsReplyID && *tlsReplyID == id && !tlsReply->replied) {
    tlsReply->replied = true;
    return;
  }
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return;
  for (auto& st : it->second) {
    if (!st->replied) {
      st->replied = true;
      return;
    }
  }
}

std::string MessageProcessor::replyConnection(std::string_view id) {
  std::lock_guard g(replyMu_);
  if (tlsReply && tlsReplyID && *tlsReplyID == id && !tlsReply->replied) return tlsReply->connectionID;
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return "";
  for (auto& st : it->second) {
    if (!st->replied) return st->connectionID;
  }
  return "";
}

bool MessageProcessor::finishTracked(const std::string& id, const std::shared_ptr<replyState>& st) {
  std::lock_guard g(replyMu_);
  auto it = inflight_.find(id);
  if (it != inflight_.end()) {
    auto& v = it->second;
    std::erase(v, st);
    if (v.empty()) inflight_.erase(it);
  }
  return !st->replied;
}

void MessageProcessor::answerUnhandled(std::string_view id, std::string_view name, bool blocking) {
  sendSpec(id, internal::errors::NewBusinessErrorSpec(-32603, name), blocking, false);
}

void MessageProcessor::notImplemented(const base::Context&, const protocol::JSONRPCMessage& msg) {
  sendLocalizedError(msg.ID, -32601);
}

}  // namespace quillo::core::processor
