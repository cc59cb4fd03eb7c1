// AppServer is the process host of the app server: it is assembled once from every subsystem,
// accepts the client's connections, gates each through the initialize handshake, hands requests
// to the request processor, routes what the processor sends back and shuts everything down in a
// fixed order. Assembly lives in assembly.cpp, the handshake gate in handshake.cpp, routing in
// routing.cpp, account transitions in account_transition.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/account/account_module.h"
#include "quillo/core/config_fwd.h"
#include "quillo/core/connections/connection_manager.h"
#include "quillo/core/processor/processor.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/message.h"
#include "quillo/protocol/methods.h"
#include "quillo/server/processor_port.h"
#include "quillo/server/stdio_server.h"
#include "quillo/transport/transport.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::telemetry {
class Reporter;
}

namespace quillo::core::auth {
class AuthManager;
}
namespace quillo::internal::nativehost {
class EmbeddedServer;
}

namespace quillo::server {

// ErrShutdownCleanupUnconfirmed: "app-server shutdown cleanup is unconfirmed".
extern const base::Error ErrShutdownCleanupUnconfirmed;
// The sentinels of unconfirmed process termination that a runtime close may report; the session
// agent runner's own.
extern const base::Error& ErrRuntimeShutdownCleanupUnconfirmed;   // "runtime shutdown cleanup is unconfirmed"
extern const base::Error& ErrPythonWorkerTerminationUnconfirmed;  // "python worker termination is unconfirmed"
extern const base::Error&
    ErrManagedProcessTerminationUnconfirmed;  // "managed process termination is unconfirmed"

// AccountLifecycleFailure is the error Login and Logout return: the processor's "account lifecycle
// failed" error (its cause, which the processor finds in the chain) with the kind readable here.
class AccountLifecycleFailure : public base::ErrorValue {
 public:
  explicit AccountLifecycleFailure(uint8_t kind);
  uint8_t Kind() const { return kind_; }
  std::string Text() const override { return cause_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  std::string TypeName() const override { return "server.AccountLifecycleFailure"; }

 private:
  uint8_t kind_;
  base::Error cause_;
};
base::Error newAccountLifecycleFailure(uint8_t kind);

// errOriginDisconnected fails the server requests of a connection that is gone, or whose input
// ended: nobody is left to answer them.
const base::Error& errOriginDisconnected();

// AccountLifecyclePolicy: with AllowDynamic the account is bound by login and released by logout;
// without it the account of the credential in force is bound as the server starts
// (bindAccountAtStart) and login and logout are refused.
struct AccountLifecyclePolicy {
  bool AllowDynamic = false;
};

// The handshake state of one connection.
enum class connectionHandshakeState : uint8_t {
  handshakeAwaitingInitialize = 0,
  handshakeInitializing = 1,
  handshakeAwaitingInitialized = 2,
  handshakeReady = 3,
};

struct connectionHandshake {
  connectionHandshakeState state = connectionHandshakeState::handshakeAwaitingInitialize;
  protocol::ClientCapabilities capabilities;
};

// pendingClientRequest is one client request awaiting its response. sessionID is kept for
// run/start, whose sender becomes the session's run origin only once the run has started.
struct pendingClientRequest {
  std::string connID;
  std::string method;
  base::Time startedAt;
  std::string sessionID;
};

// The transport kind as named in metrics.
std::string TransportLabel(const transport::Transport* t);
bool isLocalTransport(const transport::Transport* t);

// capabilityForServerRequest names the client capability a server-to-client request method needs;
// empty for none.
std::string_view capabilityForServerRequest(std::string_view method);

// HostParts are the components the host runs with; assembly fills them from the subsystems, tests
// from fakes. Only Transport and Processor are required.
struct HostParts {
  std::shared_ptr<transport::Transport> Transport;
  std::shared_ptr<ProcessorPort> Processor;
  // RealProcessor is the processor behind Processor, when there is one.
  std::shared_ptr<core::processor::MessageProcessor> RealProcessor;
  std::shared_ptr<core::Config> Config;
  // BusinessType is the business type the processor serves; empty: "2c".
  std::string BusinessType;
  std::shared_ptr<core::auth::AuthManager> AuthMgr;
  std::shared_ptr<core::account::AccountModule> AccountModule;
  AccountLifecyclePolicy Policy;
  std::string ConfigPath;
  std::string DataDir;
  std::string MemoryDataDir;
  // RuntimeClose closes the per-account runtime when there is no account module.
  std::function<base::Error()> RuntimeClose;
  // StopConnectors stops the connector router.
  std::function<void()> StopConnectors;
  // CloseCompactPolicy closes the etcd IM-compaction policy source.
  std::function<void()> CloseCompactPolicy;
  // EndRoot ends the server's root (the context its background work runs under); the shutdown
  // calls it last, once the root's owners are closed.
  base::CancelFunc EndRoot;
  // IMCompactSettings is the IM-compaction policy in force, which the policy watchers change.
  std::shared_ptr<core::methods::immemory::Settings> IMCompactSettings;
  // PolicyWatchers run under the server context until it ends (IM-compaction policy watchers).
  std::vector<std::function<void(const base::Context&)>> PolicyWatchers;
  // Warmups are local set-ups a run would otherwise wait for (the server's Python runtime, the
  // sandbox probe): each is begun beside the server's start under the server context, and a run
  // that comes while one is under way waits for that one instead of starting its own.
  std::vector<std::function<void(const base::Context&)>> Warmups;
  // PrepareMemory starts assembling the memory pipeline of the bound account; it returns the
  // cancel function and completion signal of that work, or nothing.
  std::function<std::optional<std::pair<base::CancelFunc, base::Signal>>(const std::string& reason)>
      PrepareMemory;
  bool DWEnabled = false;
  // EmbedNativeHost starts the browser native host in this process at Start (its loopback HTTP
  // interface and port file, no extension link) and stops it at Shutdown. NativeHostPortFileDir and
  // NativeHostStdout are its port-file folder and frame writer: empty, the default port file and a
  // writer that keeps nothing.
  bool EmbedNativeHost = false;
  std::string NativeHostPortFileDir;
  std::shared_ptr<base::Writer> NativeHostStdout;
  // Logger receives the host's log lines; null logs through the process's logger.
  rer_over::pkg::logs::LoggerPtr Logger;
  // Clock bounds account transitions and stamps what the host writes; null is the real clock. It
  // must outlive the server.
  const base::Clock* Clock = nullptr;
  // Metrics is the metrics reporter, null with metrics disabled: the start counts the process
  // start under the transport's name and runs its flush loop beside the server, every answered
  // client request is recorded in it, and the shutdown flushes it once more within 2 seconds.
  std::shared_ptr<core::telemetry::Reporter> Metrics;
  // CloseRemoteLog closes the remote log uploader (within 2 seconds), when there is one.
  std::function<void()> CloseRemoteLog;
  // PendingRequestBound is how long the shutdown lets the requests already read be served before
  // it closes the processor (which refuses what is left); 0 means 10 seconds.
  base::Duration PendingRequestBound{};
};

class AppServer : public core::processor::AccountLifecycleController,
                  public core::processor::ShutdownGate,
                  public StdioServer,
                  public std::enable_shared_from_this<AppServer> {
 public:
  explicit AppServer(HostParts parts);
  ~AppServer() override;
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Start starts the transport and the server's tasks and blocks until the server context ends;
  // it returns that context's error, or a start-up failure at once. Once only.
  base::Error Start(const base::Context& ctx) override;
  // Shutdown runs the shutdown sequence once; every call waits for it (or for its own ctx).
  base::Error Shutdown(const base::Context& ctx) override;

  // Account transitions (the processor's account lifecycle controller).
  base::Error Login(const base::Context& ctx, const std::string& mode,
                    const std::string& credential) override;
  base::Error Logout(const base::Context& ctx) override;
  // EnterTransition holds the shutdown back while the account module commits a binding.
  std::pair<std::function<void()>, bool> EnterTransition() override;

  std::shared_ptr<core::processor::MessageProcessor> Processor() const { return parts_.RealProcessor; }
  const std::shared_ptr<core::methods::immemory::Settings>& IMCompactSettings() const {
    return parts_.IMCompactSettings;
  }
  core::connections::ConnectionManager& ConnectionManager() { return connMgr_; }
  std::shared_ptr<core::auth::AuthManager> AuthManager() const;
  std::string BusinessType() const;
  const AccountLifecyclePolicy& LifecyclePolicy() const { return parts_.Policy; }
  const std::string& ConfigPath() const { return parts_.ConfigPath; }
  const std::string& DataDir() const { return parts_.DataDir; }
  const std::string& MemoryDataDir() const { return parts_.MemoryDataDir; }

  // attachAccountModule gives the server its account module; assembly only, before Start (the
  // module takes the server as its shutdown gate, so it is made after the server).
  void attachAccountModule(std::shared_ptr<core::account::AccountModule> m) {
    parts_.AccountModule = std::move(m);
  }
  // bindAccountAtStart begins, beside the server's start, the bind of the account whose credential
  // is in force at start; assembly only, once, before Start. initialize is answered meanwhile;
  // every other message a connection reads waits until the bind has ended; the bound account's
  // memory pipeline starts once it succeeded. A failed bind ends the server (Start returns
  // nothing, the shutdown returns the bind's error) and nothing that waited is served. A shutdown
  // begun meanwhile waits for the bind first. confirm (may be empty) runs once a successful bind
  // let the waiting messages through (a bind of a kept account, which asks the backend after);
  // its error ends the server as a failed bind's does.
  void bindAccountAtStart(std::function<base::Error(const base::Context&)> bind,
                          std::function<base::Error(const base::Context&)> confirm = nullptr);
  // WaitStartupBind waits until the bind of the start has ended and returns its error (nothing when
  // none was begun), or ctx's error when ctx ends first.
  base::Error WaitStartupBind(const base::Context& ctx);

  // SetAccountTransitionTimeout bounds one login or logout; below 1ns means 30 seconds.
  void SetAccountTransitionTimeout(base::Duration d) { accountTransitionTimeout_ = d; }

  // ---- the host's internals, exposed to its tests
  bool connectionReady(const std::string& connID) const;
  bool connectionSupportsServerRequest(const std::string& connID, std::string_view method) const;
  std::optional<connectionHandshake> handshakeOf(const std::string& connID) const;
  size_t pendingRequestCount() const;
  // servePendingRequests waits, within the bound, until every request already read is answered;
  // what is still unanswered then is logged (the processor's close refuses it).
  void servePendingRequests(base::Duration bound);
  void routeOutgoing(const base::Context& ctx, protocol::JSONRPCMessage msg);
  // handleConnection serves one connection: it hands what the connection reads to the processor
  // until its queue closes or intake ends, then keeps the connection for the answers (see
  // releaseConnection) and removes it.
  void handleConnection(const base::Context& ctx, const base::Context& intake, transport::ConnectionPtr conn);
  uint64_t broadcastFailureCount() const { return broadcastFailureCount_.load(); }

 private:
  rer_over::pkg::logs::LoggerPtr withFields(const rer_over::pkg::logs::KVs& kvs) const;
  rer_over::pkg::logs::LoggerPtr withContext(const base::Context& ctx) const;
  const base::Clock& clock() const { return parts_.Clock ? *parts_.Clock : base::RealClock(); }

  // start and connections
  void acceptConnections(const base::Context& ctx, const base::Context& intake);
  void dispatchOutgoing(const base::Context& ctx);
  void removeConnection(const std::string& connID);
  // awaitConnectionRelease waits until the connection may close: at once for a connection whose
  // input ended while the server runs, unless it answers after its input ends; then, and after the
  // shutdown stopped intake, until its answers are written.
  void awaitConnectionRelease(transport::Connection& conn, bool inputEnded);
  void spawn(std::function<void()> fn);

  // handshake gate
  void registerConnectionHandshake(const std::string& connID);
  bool beginInitialize(const std::string& connID);
  void recordInitializeCapabilities(const std::string& connID, std::string_view params);
  void finishInitialize(const std::string& connID, bool success);
  bool completeInitialize(const std::string& connID);
  void removeConnectionHandshake(const std::string& connID);
  bool admitIncoming(const base::Context& ctx, transport::Connection& conn,
                     const protocol::JSONRPCMessage& msg);
  void sendHandshakeError(const base::Context& ctx, transport::Connection& conn, std::string_view rawID,
                          std::string_view method, const internal::errors::RPCErrorSpec& spec);
  void sendInitialAccountUpdated(const base::Context& ctx, const std::string& connID);

  // routing and pending requests
  void trackIncoming(const std::string& connID, const protocol::JSONRPCMessage& msg);
  // takePendingRequest takes the request an answer is for; answerWritten follows the answer's write.
  std::optional<pendingClientRequest> takePendingRequest(std::string_view rawID, std::string_view connID);
  void answerWritten();
  void forgetConnectionRequests(const std::string& connID);
  void bindSessionFromStartResponse(const std::string& connID, const protocol::JSONRPCMessage& response);
  void routeResponse(const base::Context& ctx, const protocol::JSONRPCMessage& msg);
  void routeRequestOrNotification(const base::Context& ctx, const protocol::JSONRPCMessage& msg);
  // routeMessage writes one message to its connections; bind (a server request's) names the
  // connection it goes to before it is written. The error is why it could not be written.
  base::Error routeMessage(const base::Context& ctx, const protocol::JSONRPCMessage& msg,
                           const core::methods::serverrequests::Bind& bind);
  void logPartialBroadcast(const base::Context& ctx, std::string_view scope,
                           const protocol::JSONRPCMessage& msg, const core::connections::DeliveryStats& st);

  // account transitions
  enum class transitionEntry : uint8_t { entered, shutdown, callerDone };
  // enterAccountTransition waits for the transition in progress, if any, and takes its place;
  // refused once the shutdown has begun. leaveAccountTransition gives the place back.
  transitionEntry enterAccountTransition(const base::Context& ctx);
  void leaveAccountTransition();
  // waitTransitionsSettled waits until no login, logout or binding commit is in progress; the
  // shutdown has begun, so none starts afterwards.
  void waitTransitionsSettled();
  std::pair<base::Context, std::function<void()>> beginAccountTransition(const base::Context& ctx);
  void cancelActiveAccountTransition();
  void assembleMemoryPipelineForBoundAccount(const std::string& reason);
  void cancelMemoryInitialization();
  std::optional<base::Signal> memoryInitializationDone();

  // shutdown
  base::Error waitForShutdown(const base::Context& ctx, base::Signal done, base::CancelFunc cancel);
  void finishShutdown(base::Context shutdownCtx, base::Signal done, std::optional<base::Signal> startDone,
                      base::CancelFunc serverCancel, base::CancelFunc dispatchCancel);
  base::Error closeRuntime();
  // startEmbeddedNativeHost starts the in-process native host under ctx and announces its address
  // to the browser tools; stopEmbeddedNativeHost withdraws the address and stops it.
  base::Error startEmbeddedNativeHost(const base::Context& ctx);
  base::Error stopEmbeddedNativeHost();

  HostParts parts_;
  core::connections::ConnectionManager connMgr_;

  std::atomic<base::Duration> accountTransitionTimeout_{base::Duration(0)};
  std::mutex accountTransitionCancelMu_;
  std::shared_ptr<base::CancelFunc> activeAccountTransition_;

  std::mutex memoryMu_;  // guards the memory initialisation fields
  base::CancelFunc memoryInitializationCancel_;
  std::optional<base::Signal> memoryInitializationDone_;

  // The bind of the start (bindAccountAtStart). startupBindDone_ fires once it has ended, with
  // startupBindErr_ (guarded by mu_) set before; startupBindBegun_ (mu_) says it was begun.
  base::Signal startupBindDone_;
  base::Error startupBindErr_;
  bool startupBindBegun_ = false;

  mutable std::mutex mu_;
  // transitionChanged_ (with mu_) announces the end of a transition or of a binding commit, and
  // the start of the shutdown.
  std::condition_variable transitionChanged_;
  bool transitionActive_ = false;  // a login or logout runs
  int gateHolders_ = 0;            // binding commits in progress (EnterTransition)
  bool started_ = false;
  bool tasksLaunched_ = false;  // Start launched the processor, dispatcher and accept tasks
  std::optional<base::Signal> startDone_;
  std::shared_ptr<internal::nativehost::EmbeddedServer> embeddedNativeHost_;  // running while set
  bool shutdown_ = false;
  std::optional<base::Signal> shutdownDone_;
  base::Error shutdownErr_;
  base::CancelFunc shutdownCancel_;
  base::CancelFunc cancelFunc_;
  base::CancelFunc dispatchCancel_;
  base::CancelFunc intakeCancel_;  // stops reading from connections; what was read is handed over

  mutable std::mutex requestMu_;
  std::map<std::string, std::deque<pendingClientRequest>, std::less<>> requests_;
  int64_t answersBeingWritten_ = 0;  // guarded by requestMu_

  mutable std::mutex handshakeMu_;
  std::map<std::string, connectionHandshake, std::less<>> handshakes_;

  // The stages of the shutdown: intake_ counts the tasks that hand what was read to the processor;
  // the processor loop and the dispatcher fire theirs when they return; connectionsReleased_ lets
  // the connection handlers close their connections once every answer is written.
  base::WaitGroup intake_;
  base::Signal processorStopped_;
  base::Signal dispatcherStopped_;
  base::Signal connectionsReleased_;
  // requestsChanged_ (with requestMu_) announces a pending request answered or forgotten.
  std::condition_variable requestsChanged_;
  base::WaitGroup wg_;
  std::atomic<uint64_t> broadcastFailureCount_{0};
  base::TaskGroup tasks_;  // joins every task the server started; declared last, destroyed first
};

// LifecycleForwarder lets the processor call the server's account transitions and commit gate
// without owning the server (the server owns the processor); once the server is gone, logins and
// logouts fail as conflicts and the gate is closed.
class LifecycleForwarder final : public core::processor::AccountLifecycleController,
                                 public core::processor::ShutdownGate {
 public:
  LifecycleForwarder() = default;
  explicit LifecycleForwarder(std::weak_ptr<AppServer> s) : s_(std::move(s)) {}
  // Bind names the server once it is built: the processor, which takes the forwarder, is built
  // before the server that owns it.
  void Bind(std::weak_ptr<AppServer> s) { s_.store(std::move(s)); }
  base::Error Login(const base::Context& ctx, const std::string& mode, const std::string& cred) override;
  base::Error Logout(const base::Context& ctx) override;
  std::pair<std::function<void()>, bool> EnterTransition() override;

 private:
  std::atomic<std::weak_ptr<AppServer>> s_;
};

// runtimeCleanupUnconfirmed reports whether err says that the termination of started processes
// is unconfirmed.
bool runtimeCleanupUnconfirmed(const base::Error& err);

}  // namespace quillo::server
