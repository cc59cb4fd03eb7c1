#include "quillo/server/app_server.h"

#include <chrono>

#include "base/fmt.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/telemetry/reporter.h"
#include "quillo/core/toolruntime/termination.h"
#include "adk/sandbox/browser/browser.h"
#include "quillo/core/tracing/client_tracing.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/internal/nativehost/embedded.h"
#include "quillo/protocol/handshake_methods.h"
#include "quillo/server/model_clients.h"
#include "quillo/transport/stdio.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace quillo::server {

namespace logs = rer_over::pkg::logs;
namespace diag = internal::diagnosticlog;

const base::Error ErrShutdownCleanupUnconfirmed = base::New("app-server shutdown cleanup is unconfirmed");
const base::Error& ErrRuntimeShutdownCleanupUnconfirmed = core::runs::ErrRuntimeShutdownCleanupUnconfirmed;
const base::Error& ErrPythonWorkerTerminationUnconfirmed = core::runs::ErrPythonWorkerTerminationUnconfirmed;
const base::Error& ErrManagedProcessTerminationUnconfirmed = core::runs::ErrManagedProcessTerminationUnconfirmed;

std::string TransportLabel(const transport::Transport* t) {
  if (t && dynamic_cast<const transport::StdioTransport*>(t)) return "stdio";
  return "other";
}

bool isLocalTransport(const transport::Transport* t) {
  return t && dynamic_cast<const transport::StdioTransport*>(t) != nullptr;
}

bool runtimeCleanupUnconfirmed(const base::Error& err) {
  return base::Is(err, ErrRuntimeShutdownCleanupUnconfirmed) ||
         base::Is(err, ErrPythonWorkerTerminationUnconfirmed) ||
         base::Is(err, ErrManagedProcessTerminationUnconfirmed);
}

// The server's own tasks (its connections' handlers, its shutdown) end by themselves: the shutdown
// ends the server's root, so they do not hang from it.
AppServer::AppServer(HostParts parts) : parts_(std::move(parts)), tasks_(base::Context::Background()) {}

AppServer::~AppServer() {
  base::CancelFunc c1, c2, c3;
  {
    std::lock_guard g(mu_);
    c1 = cancelFunc_;
    c2 = dispatchCancel_;
    c3 = intakeCancel_;
  }
  if (c1) c1();
  if (c2) c2();
  if (c3) c3();
  connectionsReleased_.Fire();
  // tasks_ joins the tasks as it is destroyed; a connection handler may still be waiting on its
  // connection, so the connections are closed first.
  connMgr_.CloseAll();
}

logs::LoggerPtr AppServer::withFields(const logs::KVs& kvs) const {
  return parts_.Logger ? parts_.Logger->WithFields(kvs) : logs::WithFields(kvs);
}

logs::LoggerPtr AppServer::withContext(const base::Context& ctx) const {
  return parts_.Logger ? parts_.Logger->WithContext(ctx) : logs::WithContext(ctx);
}

std::shared_ptr<core::auth::AuthManager> AppServer::AuthManager() const { return parts_.AuthMgr; }

std::string AppServer::BusinessType() const {
  if (!parts_.BusinessType.empty()) return parts_.BusinessType;
  return std::string(protocol::BusinessTypeConsumer);
}

namespace {

// waitFiredOrDone waits until s fires or ctx ends; true: s has fired.
bool waitFiredOrDone(const base::Signal& s, const base::Context& ctx) {
  if (s.Fired()) return true;
  base::Signal wake;
  {
    auto a = s.OnFire([wake] { wake.Fire(); });
    auto b = ctx.Done().OnFire([wake] { wake.Fire(); });
    wake.Wait();
  }
  return s.Fired();
}

}  // namespace

void AppServer::spawn(std::function<void()> fn) {
  tasks_.Go([this, fn = std::move(fn)] {
    fn();
    wg_.Done();
  });
}

base::Error AppServer::Start(const base::Context& ctx) {
  // Nothing is served on a wrongly edited model catalogue.
  if (base::Error err = rer_over::ollmagent::modelkit::InitModelLayer()) return err;
  InstallModelClients();
  base::Context serverCtx, dispatchCtx, intakeCtx;
  base::CancelFunc serverCancel, dispatchCancel, intakeCancel;
  base::Signal startDone;
  bool bindFailed = false;
  {
    std::lock_guard g(mu_);
    if (shutdown_) return base::New("app-server: cannot start after server has shut down");
    if (started_) return base::New("app-server: already started");
    started_ = true;
    startDone_ = startDone;
    std::tie(serverCtx, serverCancel) = base::WithCancel(ctx);
    std::tie(dispatchCtx, dispatchCancel) = base::WithCancel(base::WithoutCancel(serverCtx));
    std::tie(intakeCtx, intakeCancel) = base::WithCancel(serverCtx);
    cancelFunc_ = serverCancel;
    dispatchCancel_ = dispatchCancel;
    intakeCancel_ = intakeCancel;
    bindFailed = static_cast<bool>(startupBindErr_);
  }
  auto undo = [&] {
    serverCancel();
    dispatchCancel();
    intakeCancel();
    std::lock_guard g(mu_);
    startDone.Fire();
  };

  if (base::Error err = parts_.Transport->Start(serverCtx)) {
    withFields({"component", "startup", "operation", "app_server.start", "stage", "start_transport",
                "error_kind", diag::ErrorKind(err), "err", diag::SafeError(err)})
        ->Error("app-server transport start failed");
    undo();
    return base::Errorf("app-server: transport start: %w", err);
  }

  if (parts_.EmbedNativeHost) {
    if (base::Error err = startEmbeddedNativeHost(serverCtx)) {
      withFields({"component", "startup", "operation", "app_server.start", "stage", "start_native_host",
                  "error_kind", diag::ErrorKind(err), "err", diag::SafeError(err)})
          ->Error("embedded quillo-nmhost start failed");
      if (base::Error stopErr = parts_.Transport->Shutdown(base::Context::Background())) {
        withFields({"component", "startup", "operation", "app_server.start", "stage", "start_native_host",
                    "error_kind", diag::ErrorKind(stopErr), "err", diag::SafeError(stopErr)})
            ->Error("app-server transport shutdown failed");
      }
      undo();
      return base::Errorf("app-server: embedded quillo-nmhost start: %w", err);
    }
  }

  {
    // A shutdown that came while the transport started (a client that wrote its requests and
    // closed its input at once) still finds the tasks launched: what the transport has read is
    // handed over and answered in the shutdown's order, which ends them.
    std::unique_lock l(mu_);
    wg_.Add(3 + static_cast<int64_t>(parts_.PolicyWatchers.size() + parts_.Warmups.size()) +
            (parts_.Metrics ? 1 : 0));
    intake_.Add(1);  // the accept task; it counts each connection before it hands it on
    tasksLaunched_ = true;
    startDone.Fire();
  }

  withFields({"component", "startup", "operation", "app_server.start", "stage", "ready"})
      ->Info("app-server started");

  spawn([this, serverCtx] {
    base::Error err = parts_.Processor->Run(serverCtx);
    if (err && err != base::Canceled) {
      withFields({"component", "rpc", "operation", "processor.run", "stage", "stopped", "error_kind",
                  diag::ErrorKind(err), "err", diag::SafeError(err)})
          ->Error("app-server processor stopped unexpectedly");
    }
    processorStopped_.Fire();
  });
  spawn([this, dispatchCtx] {
    dispatchOutgoing(dispatchCtx);
    dispatcherStopped_.Fire();
  });
  spawn([this, serverCtx, intakeCtx] { acceptConnections(serverCtx, intakeCtx); });
  for (const auto& watcher : parts_.PolicyWatchers) {
    spawn([watcher, serverCtx] { watcher(serverCtx); });
  }
  for (const auto& warmup : parts_.Warmups) {
    spawn([warmup, serverCtx] { warmup(serverCtx); });
  }
  if (parts_.Metrics) {
    parts_.Metrics->AddCounter(core::telemetry::MetricProcessStartsTotal, 1, {TransportLabel(parts_.Transport.get())});
    spawn([metrics = parts_.Metrics, serverCtx] { metrics->Run(serverCtx); });
  }
  // A start-up bind that failed before the start ends the server at once (one that fails later
  // ends it itself).
  if (bindFailed) serverCancel();

  serverCtx.Done().Wait();
  {
    // A failed start-up bind ended the server: its error is the shutdown's to return, whoever
    // begins the shutdown.
    std::lock_guard g(mu_);
    if (startupBindErr_) return {};
  }
  return serverCtx.Err();
}

void AppServer::bindAccountAtStart(std::function<base::Error(const base::Context&)> bind,
                                   std::function<base::Error(const base::Context&)> confirm) {
  {
    std::lock_guard g(mu_);
    startupBindBegun_ = true;
  }
  wg_.Add(1);
  spawn([this, bind = std::move(bind), confirm = std::move(confirm)] {
    // Bounded by the bind itself; the server's own end does not cut it short.
    base::Error err = bind(base::Context::Background());
    // The memory pipeline begins before anything read meanwhile is served, as after a login.
    if (!err) assembleMemoryPipelineForBoundAccount("startup_gate");
    base::CancelFunc endServer;
    {
      std::lock_guard g(mu_);
      startupBindErr_ = err;
      endServer = cancelFunc_;
    }
    startupBindDone_.Fire();
    if (err && endServer) endServer();
    if (err || !confirm) return;
    // Bounded by confirm itself, as the bind is.
    base::Error refused = confirm(base::Context::Background());
    if (!refused) return;
    {
      std::lock_guard g(mu_);
      startupBindErr_ = refused;
      endServer = cancelFunc_;
    }
    if (endServer) endServer();
  });
}

base::Error AppServer::WaitStartupBind(const base::Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (!startupBindBegun_) return {};
  }
  if (!waitFiredOrDone(startupBindDone_, ctx)) return ctx.Err();
  std::lock_guard g(mu_);
  return startupBindErr_;
}

void AppServer::dispatchOutgoing(const base::Context& ctx) {
  auto out = parts_.Processor->Outgoing();
  for (;;) {
    // Once ctx has ended, what is still queued is delivered before the dispatcher returns: Recv
    // hands out queued messages first.
    auto msg = out.Recv(ctx);
    if (!msg) return;  // the dispatcher context ended and the queue is empty, or the queue closed
    routeOutgoing(ctx, std::move(*msg));
  }
}

void AppServer::acceptConnections(const base::Context& ctx, const base::Context& intake) {
  auto accept = parts_.Transport->Accept();
  for (;;) {
    auto conn = accept.Recv(intake);
    if (!conn) break;
    if (!*conn) continue;
    wg_.Add(1);
    intake_.Add(1);
    spawn([this, ctx, intake, c = std::move(*conn)] { handleConnection(ctx, intake, c); });
  }
  intake_.Done();
}

void AppServer::handleConnection(const base::Context& ctx, const base::Context& intake,
                                 transport::ConnectionPtr conn) {
  const std::string id = conn->ID();
  connMgr_.Add(conn);
  registerConnectionHandshake(id);
  withFields({"component", "transport", "operation", "connection.lifecycle", "connection_id", id})
      ->Info("app-server connection established");

  auto in = conn->Receive();
  auto incoming = parts_.Processor->Incoming();
  bool inputEnded = false;
  for (;;) {
    // After intake ends, what the connection has already read is still handed over: Recv hands
    // out queued messages first.
    auto got = in.Recv(intake);
    if (!got) {
      inputEnded = base::Is(got.error(), base::ErrChanClosed);
      break;
    }
    protocol::JSONRPCMessage msg = std::move(*got);
    // Only initialize is served before the account of the start is bound; what follows it waits,
    // and after a failed bind nothing more is served.
    const bool initializeRequest = msg.Method == protocol::MethodInitialize && !msg.ID.empty();
    if (!initializeRequest && WaitStartupBind(ctx)) break;
    if (msg.Method.empty() && !msg.ID.empty()) {
      if (!parts_.Processor->CompleteServerRequestFromConnection(id, msg)) {
        withFields({"component", "rpc", "operation", "server_request.complete", "stage", "match_response",
                    "connection_id", id, "rpc_request_id", diag::SafeRequestID(msg.ID)})
            ->Warn("unmatched server request response");
      }
      continue;
    }
    if (!admitIncoming(ctx, *conn, msg)) continue;
    msg.OriginConnectionID = id;
    trackIncoming(id, msg);
    if (incoming.Send(ctx, std::move(msg))) break;
  }
  intake_.Done();

  awaitConnectionRelease(*conn, inputEnded);
  removeConnection(id);
  if (base::Error err = conn->Close()) {
    withFields({"component", "transport", "operation", "connection.close", "connection_id", id, "error_kind",
                diag::ErrorKind(err), "err", diag::SafeError(err)})
        ->Warn("app-server connection close failed");
  }
  withFields({"component", "transport", "operation", "connection.lifecycle", "connection_id", id})
      ->Info("app-server connection disconnected");
}

void AppServer::awaitConnectionRelease(transport::Connection& conn, bool inputEnded) {
  if (inputEnded && !conn.AnswersAfterInputEnds()) return;
  const std::string id = conn.ID();
  // Nobody is left to answer a server request on this connection.
  if (inputEnded) parts_.Processor->FailServerRequestsForConnection(id, errOriginDisconnected());
  base::Subscription wake = connectionsReleased_.OnFire([this] {
    std::lock_guard g(requestMu_);
    requestsChanged_.notify_all();
  });
  std::unique_lock l(requestMu_);
  requestsChanged_.wait(l, [&] {
    if (connectionsReleased_.Fired()) return true;
    if (!inputEnded) return false;  // the shutdown stopped intake: it releases the connection
    if (answersBeingWritten_ > 0) return false;
    for (const auto& [_, list] : requests_) {
      for (const auto& r : list) {
        if (r.connID == id) return false;
      }
    }
    return true;
  });
}

void AppServer::servePendingRequests(base::Duration bound) {
  // Nothing is read any more, so no client answers a server request now: a request that waits for
  // one is failed instead of waiting out the bound.
  std::vector<std::string> conns;
  {
    std::lock_guard g(handshakeMu_);
    for (const auto& [id, _] : handshakes_) conns.push_back(id);
  }
  for (const std::string& id : conns)
    parts_.Processor->FailServerRequestsForConnection(id, errOriginDisconnected());

  auto served = [this] { return requests_.empty() && answersBeingWritten_ == 0; };
  {
    std::lock_guard g(requestMu_);
    if (served()) return;
  }
  auto expired = std::make_shared<bool>(false);  // guarded by requestMu_
  base::Timer timer = clock().AfterFunc(bound, [this, expired] {
    std::lock_guard g(requestMu_);
    *expired = true;
    requestsChanged_.notify_all();
  });
  std::vector<std::pair<std::string, pendingClientRequest>> left;
  {
    std::unique_lock l(requestMu_);
    requestsChanged_.wait(l, [&] { return *expired || served(); });
    for (const auto& [id, list] : requests_)
      for (const auto& r : list) left.emplace_back(id, r);
  }
  timer.Stop();
  const base::Time now = clock().Now();
  for (const auto& [id, r] : left) {
    withFields({"component", "shutdown", "operation", "app_server.shutdown", "stage", "serve_pending",
                "connection_id", r.connID, "rpc_method", r.method, "rpc_request_id", diag::SafeRequestID(id),
                "waited_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - r.startedAt).count()})
        ->Warn("request not served before shutdown");
  }
}

void AppServer::removeConnection(const std::string& connID) {
  parts_.Processor->CancelConnectionSubscriptions(connID);
  parts_.Processor->FailServerRequestsForConnection(connID, errOriginDisconnected());
  forgetConnectionRequests(connID);
  removeConnectionHandshake(connID);
  connMgr_.Remove(connID);
  parts_.Processor->FailServerRequestsForConnection(connID, errOriginDisconnected());
}

// ---- shutdown

base::Error AppServer::Shutdown(const base::Context& ctx) {
  // A start-up bind under way ends first (within its own bound): the shutdown would refuse its
  // commit and fail the start, and what the connections read meanwhile is served once it is done.
  (void)WaitStartupBind(ctx);  // its error is the shutdown's to tell
  base::Signal done;
  base::CancelFunc cancel;
  std::optional<base::Signal> startDone;
  base::CancelFunc serverCancel, dispatchCancel;
  base::Context shutdownCtx;
  bool first = false;
  {
    std::lock_guard g(mu_);
    if (shutdown_) {
      done = *shutdownDone_;
      cancel = shutdownCancel_;
    } else {
      first = true;
      shutdown_ = true;
      shutdownDone_ = done;
      std::tie(shutdownCtx, cancel) = base::WithCancel(base::Context::Background());
      shutdownCancel_ = cancel;
      serverCancel = cancelFunc_;
      dispatchCancel = dispatchCancel_;
      startDone = startDone_;
    }
  }
  if (first) {
    transitionChanged_.notify_all();
    cancelActiveAccountTransition();
    cancelMemoryInitialization();
    tasks_.Go([this, shutdownCtx, done, startDone, serverCancel, dispatchCancel] {
      finishShutdown(shutdownCtx, done, startDone, serverCancel, dispatchCancel);
    });
  }
  return waitForShutdown(ctx, done, cancel);
}

base::Error AppServer::waitForShutdown(const base::Context& ctx, base::Signal done, base::CancelFunc cancel) {
  if (waitFiredOrDone(done, ctx)) {
    std::lock_guard g(mu_);
    return shutdownErr_;
  }
  if (cancel) cancel();
  return ctx.Err();
}

base::Error AppServer::startEmbeddedNativeHost(const base::Context& ctx) {
  auto host = internal::nativehost::StartServer(
      ctx, {.Stdout = parts_.NativeHostStdout, .PortFileDir = parts_.NativeHostPortFileDir});
  if (!host) return host.error();
  std::string url = (*host)->BaseURL();
  {
    std::lock_guard g(mu_);
    embeddedNativeHost_ = *host;
  }
  adk::sandbox::browser::SetEmbeddedNativeHostBaseURL(url);
  withFields({"component", "startup", "operation", "app_server.start", "stage", "start_native_host"})
      ->Info(base::Sprintf("app-server: embedded quillo-nmhost started on %s", url));
  return {};
}

base::Error AppServer::stopEmbeddedNativeHost() {
  std::shared_ptr<internal::nativehost::EmbeddedServer> host;
  {
    std::lock_guard g(mu_);
    host.swap(embeddedNativeHost_);
  }
  adk::sandbox::browser::SetEmbeddedNativeHostBaseURL("");
  if (!host) return {};
  return host->Stop();
}

base::Error AppServer::closeRuntime() {
  if (parts_.RuntimeClose) return parts_.RuntimeClose();
  return {};
}

void AppServer::finishShutdown(base::Context shutdownCtx, base::Signal done,
                               std::optional<base::Signal> startDone, base::CancelFunc serverCancel,
                               base::CancelFunc dispatchCancel) {
  const base::Time began = clock().Now();
  std::vector<base::Error> errs;
  auto stepFailed = [&](std::string_view stage, std::string_view message, const base::Error& err) {
    withContext(shutdownCtx)
        ->WithFields({"component", "shutdown", "operation", "app_server.shutdown", "stage",
                      std::string(stage), "error_kind", diag::ErrorKind(err), "err", diag::SafeError(err)})
        ->Error(std::string(message));
  };

  if (startDone) startDone->Wait();
  bool bindBegun = false;
  {
    std::lock_guard g(mu_);
    bindBegun = startupBindBegun_;
  }
  if (bindBegun) startupBindDone_.Wait();  // the bind's own bound ends it
  base::Error startupBindErr;
  {
    std::lock_guard g(mu_);
    startupBindErr = startupBindErr_;
  }
  // A failed start-up bind is the first thing the shutdown tells.
  if (startupBindErr) errs.push_back(startupBindErr);
  bool launched = false;
  base::CancelFunc intakeCancel;
  {
    std::lock_guard g(mu_);
    launched = tasksLaunched_;
    intakeCancel = intakeCancel_;
  }
  // A login, logout or binding commit that was under way ends first (the shutdown cancelled it);
  // none starts any more. No lock is held meanwhile: the transition may need the processor.
  waitTransitionsSettled();

  if (base::Error err = parts_.Transport->Shutdown(base::Context::Background())) {
    stepFailed("transport", "app-server transport shutdown failed", err);
    errs.push_back(base::Errorf("app-server: transport shutdown: %w", err));
  }
  // Nothing more is read; what was read reaches the processor and is served before it closes.
  if (intakeCancel) intakeCancel();
  if (launched) {
    intake_.Wait();
    servePendingRequests(parts_.PendingRequestBound > base::Duration::zero() ? parts_.PendingRequestBound
                                                                             : std::chrono::seconds(10));
  }

  // A login that finished before the shutdown may have started the memory pipeline after the
  // first cancel.
  cancelMemoryInitialization();
  if (auto memDone = memoryInitializationDone()) memDone->Wait();

  base::Error err = parts_.Processor->CloseContext(shutdownCtx);
  if (err && shutdownCtx.Err() && base::Is(err, shutdownCtx.Err())) {
    err = parts_.Processor->CloseContext(base::Context::Background());
  }
  if (err) {
    stepFailed("processor", "app-server processor shutdown failed", err);
    errs.push_back(base::Errorf("app-server: processor shutdown: %w", err));
  }

  base::Error rtErr = parts_.AccountModule ? parts_.AccountModule->Close(shutdownCtx) : closeRuntime();
  if (rtErr) {
    stepFailed("runtime", "app-server runtime shutdown failed", rtErr);
    if (runtimeCleanupUnconfirmed(rtErr)) {
      withContext(shutdownCtx)->Error("app-server: shutdown runtime cleanup remains unconfirmed");
      errs.push_back(base::Errorf("%w: %w", ErrShutdownCleanupUnconfirmed, rtErr));
    } else {
      errs.push_back(base::Errorf("app-server: runtime shutdown cleanup: %w", rtErr));
    }
  }

  // The processor loop answers what is left in its queue as it returns; the dispatcher then
  // writes every queued answer before the connections close.
  if (serverCancel) serverCancel();
  if (launched) processorStopped_.Wait();
  if (dispatchCancel) dispatchCancel();
  if (launched) dispatcherStopped_.Wait();
  connMgr_.CloseAll();
  connectionsReleased_.Fire();
  if (parts_.StopConnectors) parts_.StopConnectors();
  if (parts_.EmbedNativeHost) {
    if (base::Error err = stopEmbeddedNativeHost()) {
      stepFailed("native_host", "embedded quillo-nmhost shutdown failed", err);
      errs.push_back(base::Errorf("app-server: embedded quillo-nmhost shutdown: %w", err));
    } else {
      withContext(shutdownCtx)->Info("app-server: embedded quillo-nmhost stopped");
    }
  }

  wg_.Wait();

  // The answers are written and the flush loop has ended: what is pending goes in one last post.
  if (parts_.Metrics) {
    auto [fctx, cancel] = base::WithTimeout(base::Context::Background(), core::telemetry::FlushTimeout, clock());
    (void)parts_.Metrics->Flush(fctx);
    cancel();
  }
  if (parts_.CloseRemoteLog) parts_.CloseRemoteLog();
  if (parts_.CloseCompactPolicy) parts_.CloseCompactPolicy();
  core::tracing::ShutdownClientTracing(shutdownCtx);
  // Every owner of work under the server's root is closed: nothing rooted there outlives the server.
  if (parts_.EndRoot) parts_.EndRoot();

  base::Error joined = base::Join(errs);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now() - began).count();
  if (!joined) {
    withFields({"component", "shutdown", "operation", "app_server.shutdown", "stage", "finished",
                "duration_ms", ms, "complete", true})
        ->Info("app-server shutdown finished");
  } else {
    withFields({"component", "shutdown", "operation", "app_server.shutdown", "stage", "finished",
                "duration_ms", ms, "complete", false, "error_kind", diag::ErrorKind(joined), "err",
                diag::SafeError(joined)})
        ->Error("app-server shutdown finished with errors");
  }

  std::lock_guard g(mu_);
  shutdownErr_ = joined;
  done.Fire();
}

}  // namespace quillo::server
