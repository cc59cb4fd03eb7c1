// PythonWorker is the host side of one persistent Python worker: a child interpreter running the
// worker program, spoken to in JSON lines over its standard input and output. It starts the
// process on the first request (runtime preparation, bootstrap, ready check), serialises
// requests, supervises their time-outs, permission pauses and heartbeats, and keeps the lifecycle
// record that pings, idle reaps and observers see. Its processes come and go; the record lives
// until Close.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/pyruntime/prepare.h"
#include "adk/sandbox/pyworker/lifecycle.h"
#include "adk/sandbox/shell/diagnostics.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"

namespace adk::sandbox::pty {
class SpawnedProcess;
}

namespace adk::sandbox::pyworker {

using Json = nlohmann::json;

// StreamHandler receives a running cell's output chunks and progress lines: (request id, stream
// name, text); the stream is "stdout", "stderr" or "progress".
using StreamHandler = std::function<void(const std::string& id, const std::string& stream, const std::string& text)>;
// PermissionHandler answers a cell's permission question (request id, the question's data).
using PermissionHandler =
    std::function<base::Result<bool>(const base::Context& ctx, const std::string& requestID, const Json& data)>;
// BrowserHandler answers a browser request with the browser configuration as JSON text.
using BrowserHandler = std::function<base::Result<std::string>(const std::string& requestID, const Json& data)>;
// DiagnosticHandler receives diagnostic lines: standard-error lines, relayed logs, heartbeat notes.
using DiagnosticHandler = std::function<void(const std::string& line)>;

// LaunchRequest is what a worker start asks of its launcher.
struct LaunchRequest {
  std::string PythonExe, RuntimeRoot;
  std::string BootstrapWorkdir;  // absolute
  domain::PermissionProfile Profile;
  std::string Mode;  // the policy mode: "apply-acl" or "static"
  std::string SandboxDataDir;
  std::shared_ptr<shell::RuntimeDiagnostics> Diagnostics;
  std::string ConfinedDir;  // see WorkerOptions
  std::vector<std::string> EnvironmentAllowlist;  // see WorkerOptions
  bool NamespaceNetwork = false;                  // see WorkerOptions
};

// LaunchedWorker is a spawned worker process before its handshake: the bootstrap line still has to
// be written, the ready line read and checked against Runtime's policy identity.
struct LaunchedWorker {
  std::unique_ptr<pty::SpawnedProcess> Process;  // with standard input
  pyruntime::pythonRuntime Runtime;
  std::unique_ptr<pyruntime::pythonRuntimeLease> Lease;  // released once the handshake ended; may be null
  std::string BootstrapLine;
};
using Launcher = std::function<base::Result<LaunchedWorker>(const base::Context& ctx, const LaunchRequest& req)>;

// LaunchPythonWorker is the real launcher: it prepares the runtime (probing inside the same
// profile), renders the worker program and spawns the interpreter in purelib through the sandboxed
// spawn entry.
base::Result<LaunchedWorker> LaunchPythonWorker(const base::Context& ctx, const LaunchRequest& req);

// pythonRuntimeUnavailableError wraps ErrManagedPythonUnavailable with what to configure.
base::Error pythonRuntimeUnavailableError();

// MaxWorkerLineBytes bounds one line of the worker's standard output: several times the largest
// result a cell gives back (its output is cut to 500,000 characters, at most 6 bytes each as JSON)
// with room for its figures. A longer line (a cell writing to the worker's own output without end)
// fails the request with ErrPythonWorkerLineTooLong and stops the worker; the next request starts
// a new one.
inline constexpr size_t MaxWorkerLineBytes = 16 << 20;
extern const base::Error ErrPythonWorkerLineTooLong;  // "python worker output line is too long"

struct WorkerOptions {
  std::string PythonExe;    // empty: no runtime configured
  std::string RuntimeRoot;  // empty: no runtime configured
  std::string Workdir;      // the bootstrap folder; empty: the server's working folder
  PythonChannel Channel = PythonChannel::Managed;
  // Profile is the sandbox profile of the process. An empty enforcement runs with full access,
  // unless RequireProfile is set: then the worker refuses to start.
  domain::SharedProfile Profile;
  bool RequireProfile = false;
  // SandboxAvailable decides the policy mode, asked under the start's context; absent: "static".
  std::function<bool(const base::Context&)> SandboxAvailable;
  std::string SandboxDataDir;
  // PrepareRuntime makes the runtime usable before every start (the server's own runtime, made on
  // its first use); absent, the runtime is a configured one, used as it is.
  std::function<base::Error(const base::Context&)> PrepareRuntime;
  const base::Clock* Clock = nullptr;  // the real clock when null
  Launcher Launch;                     // LaunchPythonWorker when empty
  std::shared_ptr<shell::RuntimeDiagnostics> Diagnostics;  // a sink of its own when null
  // The time limits of requests; zero or less takes the default.
  base::Duration ExecTimeout{};     // 600 s
  base::Duration PipTimeout{};      // 300 s
  base::Duration ControlTimeout{};  // 5 s
  // Lifetime is the root of the worker's tasks (its maker's: the reaps of killed processes); they
  // end with it or when the worker goes.
  base::Context Lifetime;
  // ConfinedDir is a confined worker's folder of installed packages: pip installs into its Python
  // user base and the worker imports from there (pyruntime::PythonSpawnEnvOptions). Only a worker
  // that runs in the sandbox gets one: nothing unconfined may load what a confined cell wrote.
  std::string ConfinedDir;
  // EnvironmentAllowlist names what a worker in the sandbox inherits of the server's environment
  // beside the fixed names (the configuration's sandbox.environment_allowlist).
  std::vector<std::string> EnvironmentAllowlist;
  // NamespaceNetwork: the worker's sandbox (and its runtime's probes') takes the namespace form of
  // the network (manager::SandboxManager).
  bool NamespaceNetwork = false;
};

namespace internal {
class replyReader;
class pythonProcess;
struct requestWait;
}  // namespace internal

class PythonWorker {
 public:
  explicit PythonWorker(WorkerOptions opts);
  // The destructor closes the worker and waits for its tasks.
  ~PythonWorker();
  PythonWorker(const PythonWorker&) = delete;
  PythonWorker& operator=(const PythonWorker&) = delete;

  // Execute runs a cell, starting the worker when needed. A forced stop after the time-out is a
  // reply with err, not an error.
  base::Result<Json> Execute(const base::Context& ctx, const std::string& code,
                             const std::map<std::string, std::string>& env);
  base::Result<Json> ExecuteConfined(const base::Context& ctx, const std::string& code,
                                     const std::map<std::string, std::string>& env) {
    return Execute(ctx, code, env);
  }
  base::Result<Json> PipInstall(const base::Context& ctx, const std::vector<std::string>& packages, bool upgrade,
                                const std::string& indexURL);
  // Reset and Inspect need a running worker; they never start one.
  base::Error Reset(const base::Context& ctx);
  base::Result<Json> Inspect(const base::Context& ctx);
  // Interrupt interrupts the running cell: by signal, else by message. Any thread, any time.
  void Interrupt();
  // Close closes the worker for good, kills its process and waits up to 3 s for it to be gone.
  base::Error Close();

  void SetDiagnosticHandler(DiagnosticHandler h);
  void SetCallbacks(StreamHandler stream, PermissionHandler permission);
  void SetBrowserCallbacks(BrowserHandler browser, BrowserHandler manual);
  void SetRuntimeDiagnosticObserver(shell::RuntimeDiagnosticObserverFunc observer);
  void SetRuntimeDiagnosticLogger(std::shared_ptr<shell::RuntimeDiagnosticLogger> logger);

  // Lifecycle.
  void SetLifecycleObserver(PythonLifecycleObserver observer);
  PythonWorkerSnapshot LifecycleSnapshot();
  // TryPing probes an idle worker; the context's deadline bounds it. A failed ping discards the process.
  PythonPingResult TryPing(const base::Context& ctx);
  PythonIdleReapResult ReapIdle(base::Duration idleLimit);
  PythonIdleReapResult ReapIdleAt(base::Time now, base::Duration idleLimit);

 private:
  struct lifecycleRecord {
    std::string activity;
    base::Time lastActivityAt{};
    base::Time lastPingAt{};
    std::string failureCategory;
    bool started = false;
    uint64_t restartCount = 0;
    uint64_t idleReapCount = 0;
    std::string lastRestartReason;
    std::string lastReapReason;
    std::string pendingRestart;
    PythonLifecycleObserver observer;
  };
  using procPtr = std::shared_ptr<internal::pythonProcess>;

  // requests (protocol)
  base::Result<Json> sendRequestWithTimeout(const base::Context& ctx, int64_t id, const Json& request,
                                            base::Duration timeout);
  base::Result<Json> handleRequestDeadline(const base::Context& ctx, const procPtr& proc,
                                           const std::shared_ptr<internal::requestWait>& wait,
                                           internal::replyReader& replies, int64_t id, base::Duration timeout);
  // handleLine handles one line of the worker's output during request id: what is for the host's
  // handlers goes to them; the request's reply and a permission question are given back in message.
  enum class lineKind : uint8_t { Handled, Reply, Permission };
  lineKind handleLine(int64_t id, std::string_view line, Json& message);
  base::Error sendJSON(const Json& message);
  base::Error writeLine(const std::shared_ptr<internal::pythonProcess>& proc, const std::string& line);
  // writeRequestLine writes a request's line to the current process under the input lock, and
  // answers the process and the output reader its answer will come on; without a process (or its
  // pipes) nothing is written and Proc is null.
  struct requestLine {
    std::shared_ptr<internal::pythonProcess> Proc;
    std::shared_ptr<internal::replyReader> Out;
    base::Error Err;  // the write's
  };
  requestLine writeRequestLine(const std::string& line);
  void noteHeartbeat();
  base::Time lastHeartbeatAt();
  void sendInterrupt();
  void handleLog(const Json& m);
  void handleStream(const Json& m);
  void handleProgress(const Json& m);
  void handlePermission(const base::Context& ctx, const Json& m);
  void handleBrowser(const Json& m, bool manual);
  base::Result<Json> controlRequest(const base::Context& ctx, const std::string& type);
  base::Result<Json> request(const base::Context& ctx, const std::string& activity, Json req, base::Duration timeout);

  // start-up
  base::Error ensureRunning(const base::Context& ctx);
  base::Error start(const base::Context& ctx);
  base::Error publishAndHandshake(const base::Context& ctx, base::Time began, LaunchedWorker launched);
  // writeBootstrap writes the bootstrap line on the process loop, within the start-up step's bound.
  base::Error writeBootstrap(const base::Context& ctx, const procPtr& proc, const std::string& line);
  // awaitReadyLine waits for the worker's first line, within the start-up step's bound.
  base::Result<std::string> awaitReadyLine(const base::Context& ctx, const procPtr& proc);
  void emitStartFailure(base::Duration d);
  void emitRuntimeDiagnostic(shell::RuntimeDiagnostic d);
  void reportDiagnostic(const std::string& line);

  // lifecycle
  PythonWorkerSnapshot snapshotLocked() const;
  void emit(const PythonLifecycleObserver& obs, std::string type, std::string reason, PythonWorkerSnapshot snap,
            base::Duration d = {});
  void beginActivity(const std::string& activity);
  void finishActivity(const std::string& activity, const std::string& category);
  void recordFailure(const std::string& category);
  std::string workerStartedLocked();
  void workerStoppedLocked();
  bool clearProcessLocked(const procPtr& proc);
  void stopProcess(const procPtr& proc);
  void discardProcess(const procPtr& proc);
  void startDetachedReap(const procPtr& proc);
  base::Error joinDetachedReaps(base::Duration limit);
  std::string failureForOperation(const base::Context& ctx, const std::string& activity,
                                  const base::Result<Json>& r) const;
  base::Result<Json> sendPing(const base::Context& ctx, int64_t id);

  WorkerOptions opts_;
  const base::Clock* clock_;
  base::Duration execTimeout_, pipTimeout_, controlTimeout_;
  std::shared_ptr<shell::RuntimeDiagnostics> diagnostics_;

  std::mutex requestMu_;
  std::mutex stdinMu_;
  mutable std::mutex mu_;
  procPtr process_;
  std::shared_ptr<internal::replyReader> stdout_;
  bool running_ = false;
  bool closed_ = false;
  int64_t reqSeq_ = 0;
  lifecycleRecord lifecycle_;
  std::set<procPtr> detachedReaps_;
  std::shared_ptr<base::Signal> detachedReapsDone_;
  bool terminationUnconfirmed_ = false;
  StreamHandler streamHandler_;
  PermissionHandler permissionHandler_;
  BrowserHandler browserHandler_, browserManualHandler_;
  DiagnosticHandler diagnosticHandler_;

  std::mutex heartbeatMu_;
  base::Time lastHeartbeat_{};

  base::TaskGroup tasks_;  // last: joined first
};

namespace internal {
// pythonHeartbeatExpired: more than 90 s since the later of the request's start and the last
// heartbeat.
bool pythonHeartbeatExpired(base::Time start, base::Time last, base::Time now);
}  // namespace internal

}  // namespace adk::sandbox::pyworker
