// LocalOperator carries out, on the user's machine, every host operation an agent tool asks for
// in local mode: shell commands, Python code, files, waits, approvals, timed prompts, connectors,
// skills and previews. One exists per session runtime; each ended operation runs on a task of its
// own and is recorded with one application-log line and two metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adk/extagent/hostops/host_operations.h"
#include "adk/runtime/desktop/glue.h"
#include "adk/sandbox/browser/browser.h"
#include "adk/sandbox/confined/road.h"
#include "adk/sandbox/exec/fileops.h"
#include "adk/sandbox/preview/preview.h"
#include "adk/sandbox/shell/executor.h"
#include "adk/sandbox/shell/termination.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillo/core/connectors/router.h"
#include "quillo/core/toolruntime/runtime_parts.h"
#include "quillo/core/toolruntime/supervisor.h"
#include "quillo/core/toolruntime/termination.h"

namespace quillo::protocol {
struct BashAuthRequest;
}
namespace quillo::core::applog {
class PlainLogger;
}
namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::agent {

using adk::extagent::common::OperationType;
using adk::extagent::common::OpValue;
using Json = nlohmann::json;

// ---- the collaborators the operator drives

// The shell runner's records: its result, the options of one command and its settings.
using BashResult = adk::sandbox::shell::BashResult;
using BashCommandOptions = adk::sandbox::shell::BashCommandOptions;
using BashExecutorConfig = adk::sandbox::shell::BashExecutorConfig;
using SandboxBashParams = adk::sandbox::shell::SandboxBashParams;

// BashExecutor is the shell runner. Its configuration is changed only through Configure, which
// the runner serialises with its own readers.
class BashExecutor {
 public:
  virtual ~BashExecutor() = default;
  virtual base::Result<std::optional<BashResult>> ExecuteCommand(const base::Context& ctx,
                                                                 const std::string& command,
                                                                 const BashCommandOptions& opts) = 0;
  // ExecuteSandboxed runs a command under the session's permission profile; every failure is
  // the result's Err.
  virtual adk::sandbox::shell::SandboxBashResult ExecuteSandboxed(const base::Context& ctx,
                                                                  const SandboxBashParams& params,
                                                                  bool browserMode) = 0;
  // Environment is what a shell run without options would receive (name=value entries).
  virtual std::vector<std::string> Environment(const base::Context& ctx) = 0;
  virtual void Configure(const std::function<void(BashExecutorConfig&)>& change) = 0;
  virtual BashExecutorConfig Config() = 0;
  // Close releases what the shell keeps for the session (its output folder).
  virtual base::Error Close() { return {}; }
};

struct AwaitBudget {
  int64_t MaxTokens = 0;
  bool Terminate = false;
};

struct AwaitResult {
  std::string TaskID;
  std::string Status;
  int64_t ExitCode = 0;
  std::string Output;
  std::string Error;
  std::string PersistedFilePath;
  int64_t PersistedFileSize = 0;
};

// ProcessManager keeps the session's background shell tasks.
class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  virtual base::Result<std::optional<AwaitResult>> AwaitContextForSessionWithBudget(
      const base::Context& ctx, const std::string& sessionID, const std::string& taskID, base::Duration limit,
      AwaitBudget budget) = 0;
};

using runs::PythonChannel;
using runs::PythonIdleReapResult;
using runs::PythonPingResult;
using runs::PythonWorkerSnapshot;

using adk::sandbox::pyworker::RuntimeSnapshot;

// PythonPermissionHandler answers a running cell's permission request (request id, data map).
using PythonPermissionHandler =
    std::function<base::Result<bool>(const base::Context&, const std::string& requestID, const Json& data)>;
using PythonStreamHandler = std::function<void(const Json& message)>;

// PythonExecutor is the session's pair of Python workers (full access and managed). Results are
// JSON objects.
class PythonExecutor {
 public:
  virtual ~PythonExecutor() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<Json> ExecuteFullAccess(const base::Context& ctx, const std::string& code,
                                               const std::map<std::string, std::string>& env) = 0;
  virtual base::Result<Json> ExecuteManaged(const base::Context& ctx, const std::string& code,
                                            const std::map<std::string, std::string>& env) = 0;
  virtual void Interrupt() = 0;
  virtual PythonPingResult Ping(const base::Context& ctx, PythonChannel ch) = 0;
  virtual PythonIdleReapResult ReapIdle(base::Time now, base::Duration idleLimit, PythonChannel ch) = 0;
  virtual void SetCallbacks(PythonStreamHandler stream, PythonPermissionHandler permission) = 0;
  virtual void SetLifecycleObserver(runs::PythonLifecycleObserver observer) = 0;
  virtual RuntimeSnapshot Snapshot() = 0;
  // Diagnostics is where the workers report their runtime diagnostics, or null when they report none.
  virtual runs::PythonRuntimeDiagnosticReceiver* Diagnostics() { return nullptr; }
};

// Sentinel errors of the Python workers that the operator classifies. The termination ones are
// the run engine's (runs/termination.h), so that the runner recognises what the operator returns.
inline const base::Error& ErrManagedPythonUnavailable =
    adk::sandbox::pyworker::ErrManagedPythonUnavailable;  // "managed python runtime is unavailable"
inline const base::Error& ErrPythonTerminationUnconfirmed = runs::ErrPythonWorkerTerminationUnconfirmed;
inline const base::Error& ErrManagedProcessTerminationUnconfirmed = runs::ErrManagedProcessTerminationUnconfirmed;

// PythonExecutionPolicy keeps per-session time-out cooldowns and memory exhaustion.
class PythonExecutionPolicy {
 public:
  virtual ~PythonExecutionPolicy() = default;
  // A present map blocks the operation and is its answer.
  virtual std::optional<Json> BeforeSessionOperation(const std::string& sessionID) = 0;
  virtual std::optional<Json> BeforeExecute(const std::string& sessionID) = 0;
  virtual void AfterExecute(const std::string& sessionID, Json& result) = 0;
};

// BrowserManager keeps the browser sessions that shell and Python runs open: the sandbox's browser
// manager (adk/sandbox/browser), or a test's fake.
using BrowserManager = adk::sandbox::browser::Sessions;

// AppIDHolder keeps the application id the client last named: the operator's SetAppID writes it
// and the shell runner reads it for every command, from tasks of their own.
class AppIDHolder {
 public:
  void Set(std::string id) {
    std::unique_lock l(mu_);
    id_ = std::move(id);
  }
  std::string Get() const {
    std::shared_lock l(mu_);
    return id_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string id_;
};

// The records of the host file operations are the sandbox's (adk/sandbox/exec).
using FileReadResult = adk::sandbox::exec::ReadFileResult;
using FileWriteResult = adk::sandbox::exec::WriteFileResult;
using FileEdit = adk::sandbox::exec::Edit;
using FileEditDetail = adk::sandbox::exec::EditDetail;
using FileEditResult = adk::sandbox::exec::EditFileResult;
using ListDirOptions = adk::sandbox::exec::ListDirOptions;
using DirEntry = adk::sandbox::exec::DirEntry;
using FileDownloadResult = adk::sandbox::exec::DownloadFileResult;
using StatResult = adk::sandbox::exec::StatFileResult;
using FileShareResult = adk::sandbox::exec::ShareCopyResult;

// FileOps are the host file operations of the workspace; failures are reported in Err. The
// session's are the sandbox's FileOps (NewSandboxFileOps); tests give fakes.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // ReadFileDetailed stops with ctx's error once the call ends.
  virtual FileReadResult ReadFileDetailed(const base::Context& ctx, const std::string& path,
                                          std::optional<int64_t> startLine, std::optional<int64_t> lineLimit,
                                          bool raw) = 0;
  virtual FileWriteResult WriteFileDetailed(const base::Context& ctx, const std::string& path,
                                            const std::string& content, const std::string& mode) = 0;
  virtual FileEditResult EditFileDetailed(const base::Context& ctx, const std::string& path,
                                          const std::vector<FileEdit>& edits) = 0;
  virtual base::Result<std::vector<DirEntry>> ListDirDetailed(const base::Context& ctx, const std::string& path,
                                                              const ListDirOptions& opts) = 0;
  virtual FileDownloadResult DownloadFileDetailedContext(const base::Context& ctx, const std::string& url,
                                                         const std::string& dest) = 0;
  virtual StatResult StatDetailed(const base::Context& ctx, const std::string& path) = 0;
  // ShareCopyDetailed copies the file path leads to, as the session's sandbox reads it, where the
  // client may take it and no confined command may swap it (share_file); none such without it.
  virtual FileShareResult ShareCopyDetailed(const base::Context&, const std::string& path) {
    return {.Err = "files cannot be handed out here", .Path = path};
  }
  // Close ends what the operations hold for the session (its confined file helper).
  virtual base::Error Close() { return {}; }
};

// NewSandboxFileOps shows the sandbox's file operations (set up, then only read) as FileOps.
std::shared_ptr<FileOps> NewSandboxFileOps(std::shared_ptr<const adk::sandbox::exec::FileOps> files);

// PreviewOptions are the render options of a file preview.
struct PreviewOptions {
  int64_t PageWidth = 0, PageHeight = 0;
  double DeviceScaleFactor = 0;
  std::string Format;
  int64_t Quality = 0;
  bool FullPage = false;
  int64_t ReadyTimeoutSeconds = 0, MaxPageHeight = 0, PageMaxEdge = 0;
  int64_t ImageWidth = 0, ImageHeight = 0, ImageMaxEdge = 0;
  std::string ImageFormat;
  int64_t ImageQuality = 0;
  // Pages reads a Markdown or text file and makes its page through the session's sandbox (null:
  // on the host, in its temporary folder).
  const adk::sandbox::preview::PageIO* Pages = nullptr;
};

// PreviewOptionsFor gives the render options of a preview request (or its payload), with their
// defaults and bounds: a full-page capture unless the request says otherwise.
PreviewOptions PreviewOptionsFor(const adk::extagent::common::RenderFilePreviewParams& request);
PreviewOptions PreviewOptionsFor(const Json& payload);

// PreviewWorker runs preview programs in the session's preview Python worker (the executor
// function of the preview renderer); Close ends the previews in progress and the worker.
using PreviewWorker = adk::sandbox::preview::Runner;

using PageExecutor = adk::sandbox::preview::ExecutorFunc;

struct RenderedPreview {
  std::string Base64;
  std::string MimeType;
  int64_t Bytes = 0;
};
// PreviewRenderer renders a file (the preview package's Render); a null executor means none.
using PreviewRenderer = std::function<base::Result<RenderedPreview>(
    const base::Context&, const PageExecutor&, const std::string& path, const PreviewOptions&)>;

// SkillExecutor manages the session's skills (the sandbox's skill manager); failures are
// reported in the answer's Err. enabledNames are the skills the user switched on, nothing when
// they are unknown.
using ManageSkillsParams = adk::extagent::common::ManageSkillsParams;
using ManageSkillsResult = adk::extagent::common::ManageSkillsResult;
class SkillExecutor {
 public:
  virtual ~SkillExecutor() = default;
  virtual ManageSkillsResult ExecuteContext(const base::Context& ctx, const ManageSkillsParams& req,
                                            const std::optional<std::vector<std::string>>& enabledNames) = 0;
};

// The connector router and its records are the connectors package's.
using connectors::CallToolResult;
using connectors::ConnectorRouter;
using connectors::ContentItem;
using connectors::MCPInitializeError;
using connectors::RouteInput;

// MacConnectorTable knows the Mac local connectors and their tool schemas.
class MacConnectorTable {
 public:
  virtual ~MacConnectorTable() = default;
  virtual bool Loaded() = 0;
  virtual bool IsLocalConnector(const std::string& name) = 0;
  virtual base::Error Validate(const std::string& name, const std::string& tool, const Json& arguments) = 0;
};

// ---- connector write approval

// The approval records are the agent kit's: tools and the host share them.
using adk::runtime::desktop::ConnectorWriteApproval;
using adk::runtime::desktop::ConnectorWriteApprovalRequired;
using adk::runtime::desktop::ConnectorWriteApprovalValue;
using adk::runtime::desktop::ConnectorWriteRequest;
using adk::runtime::desktop::WithConnectorWriteApproval;

// ---- client providers (the request processor's server requests)

using runs::BashAuthProvider;
using runs::ConnectorManageProvider;
using runs::ConnectorResolveProvider;
using runs::TimerTaskProvider;
// SkillListContextProvider answers the enabled skills, or nothing when the client keeps no list.
using runs::SkillListContextProvider;

// ---- the operator

// LocalOperatorOptions are everything an operator works with, given once at construction; what
// is left empty is not offered (its operations answer that it is not configured).
struct LocalOperatorOptions {
  std::shared_ptr<BashExecutor> Bash;
  std::shared_ptr<FileOps> Files;
  std::shared_ptr<ProcessManager> Processes;
  std::shared_ptr<PythonExecutor> Python;  // may be null
  std::shared_ptr<telemetry::Recorder> Telemetry;
  PreviewRenderer Renderer;
  std::shared_ptr<MacConnectorTable> MacConnectors;
  std::string SessionID;
  const base::Clock* Clock = nullptr;  // the real clock when null
  applog::PlainLogger* Log = nullptr;  // the standard plain logger when null

  // The browser sessions: the shell runner gets their ports, Python cells their permission requests.
  std::shared_ptr<BrowserManager> Browser;
  // AppID keeps the application id the client names; the shell runner reads the same holder.
  std::shared_ptr<AppIDHolder> AppID;
  std::shared_ptr<PreviewWorker> Preview;
  std::shared_ptr<SkillExecutor> Skills;
  std::shared_ptr<ConnectorRouter> Connectors;
  // Road gives the session's road to the files the model names (its access map and confined
  // helper) once it is made: a connector's call carries it (confined::WithRoad), for the roads
  // that serve every session to open and judge by; none: such a call carries none, and opens
  // nothing.
  std::function<adk::sandbox::confined::Road()> Road;
  // The Python environment of the session: set up when either is given.
  std::string WorkspaceDir;
  std::vector<std::string> PythonEnvRoots;  // further read-write folders, the first the skills'
  std::shared_ptr<PythonExecutionPolicy> PythonPolicy;
  std::function<base::Error(const base::Context&)> AdmitPython;  // checked before each Python request
  std::function<std::string()> VeloSidProvider;
  std::string PapyraCliPath;
  std::function<std::pair<std::string, std::string>()> PythonRuntimeContext;  // (user id, region)
  // The client providers (the request processor's server requests), each with its time limit.
  BashAuthProvider BashAuth;
  base::Duration BashAuthTimeout{};
  TimerTaskProvider TimerTask;
  base::Duration TimerTaskTimeout{};
  ConnectorManageProvider ConnectorManage;
  ConnectorResolveProvider ConnectorResolve;
  SkillListContextProvider SkillList;
  base::Duration SkillListTimeout{};
  // Lifetime is the root of the operator's request tasks (the runner's); they end with it or at
  // Close.
  base::Context Lifetime;
};

namespace internal {
struct ShellAnswer;
struct AwaitAnswer;
struct PythonAnswer;
}

// SessionTimeoutText is what shell, await and Python runs answer once the session timed out.
extern const std::string_view SessionTimeoutText;

class LocalOperator : public adk::extagent::common::OperationHost {
 public:
  // The operator's executors of the families, parts of it: an operation runs typed on the caller's
  // task and is recorded as one through NewOperation is (log line and metrics under its kind).
  adk::extagent::common::FileExecutor& Files() { return fileFamily_; }
  adk::extagent::common::ShellExecutor& Shell() { return shellFamily_; }
  adk::extagent::common::PythonCodeExecutor& Python() { return pythonFamily_; }
  adk::extagent::common::ClientRequestExecutor& ClientRequests() { return clientRequestFamily_; }
  adk::extagent::common::ConnectorExecutor& Connectors() { return connectorFamily_; }
  adk::extagent::common::SkillsExecutor& Skills() { return skillsFamily_; }
  adk::extagent::common::PreviewExecutor& Previews() { return previewFamily_; }

  explicit LocalOperator(LocalOperatorOptions opts);
  // The destructor waits for the operations still running.
  ~LocalOperator() override;
  LocalOperator(const LocalOperator&) = delete;
  LocalOperator& operator=(const LocalOperator&) = delete;

  base::Result<std::unique_ptr<adk::extagent::common::Operation>> NewOperation(
      const base::Context& ctx, const OperationType& kind) override;

  // What the client changes while the session runs.
  void SetAppID(const std::string& id);
  void SetGroupID(const std::string& id);
  void SetBrowserPluginEnabled(bool enabled);
  // CloseRun ends the run's browser sessions under ctx.
  bool CloseRun(const base::Context& ctx);

  PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel ch);
  PythonPingResult TryPingPythonWorker(const base::Context& ctx, PythonChannel ch);
  PythonIdleReapResult ReapIdlePythonWorker(base::Time now, base::Duration idleLimit, PythonChannel ch);
  void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver observer);
  void SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer);

  void IncrToolCall() { toolCallCount_.fetch_add(1); }
  int64_t ToolCallCount() const { return toolCallCount_.load(); }
  void SetLastRequestID(const std::string& id);
  std::string LastRequestID() const;

  // SetSessionTimeout arms the session time-out; zero or less means 55 minutes.
  void SetSessionTimeout(base::Duration d);
  // SetSessionTimeoutSince arms it as if armed at since: for the time left, or timed out already
  // when none is (an operator made later than its session).
  void SetSessionTimeoutSince(base::Duration d, base::Time since);
  // Close releases the workers once; every call returns the same error.
  base::Error Close();
  // TerminationHandles hands out, once, the cleanup handles of the workers whose close failed.
  std::vector<std::unique_ptr<store::binding::CleanupHandle>> TerminationHandles(const std::string& scope);

  // The snapshot of the base Python environment (for inspection).
  std::map<std::string, std::string> PythonEnvironment() const;

  class future;
  class operation;

 private:
  friend class operation;
  struct timerLink;
  // op names an operation by type: the JSON road serves each declared operation with serve(op<Op>, ...).
  template <class Op>
  using op = std::type_identity<Op>;

  void end(const base::Context& ctx, const OperationType& kind, const OpValue& payload,
           const std::shared_ptr<future>& f);
  void execute(const base::Context& ctx, const OperationType& kind, const OpValue& payload, future& f);
  void recordToolCall(const base::Context& ctx, const OperationType& kind, base::Time start, future& f);
  // recordOutcome writes the log line and the metrics of one operation: its failure, the failure
  // only the metrics see, and the failure text its answer reports.
  void recordOutcome(const base::Context& ctx, std::string_view kind, base::Time start, const base::Error& err,
                     const base::Error& metricErr, std::string businessText);
  // runTyped runs one typed operation as end and execute run one through NewOperation.
  template <class R, class F>
  base::Result<R> runTyped(const base::Context& ctx, std::string_view kind, F&& work);
  // runTask runs one typed operation on a task of its own (an operation that may outlast its
  // context), or on the caller when the pool has no thread free for it.
  template <class R, class F>
  base::Result<R> runTask(const base::Context& ctx, std::string_view kind, F work);

  // the files family
  // The work of each file operation, shared by the typed call and the operation's handler.
  adk::extagent::common::ReadFileResult readFile(const base::Context& ctx,
                                                 const adk::extagent::common::ReadFileParams& p);
  adk::extagent::common::WriteFileResult writeFile(const base::Context& ctx, const adk::extagent::common::WriteFileParams& p);
  adk::extagent::common::EditFileResult editFile(const base::Context& ctx, const adk::extagent::common::EditFileParams& p);
  // listDir sets metricErr to a listing failure: the answer reports it, the metrics count it.
  adk::extagent::common::ListDirResult listDir(const base::Context& ctx, const adk::extagent::common::ListDirParams& p,
                                               base::Error& metricErr);
  adk::extagent::common::DownloadFileResult downloadFile(const base::Context& ctx,
                                                         const adk::extagent::common::DownloadFileParams& p);
  adk::extagent::common::StatResult statFile(const base::Context& ctx, const adk::extagent::common::StatParams& p);
  // the preview family
  adk::extagent::common::RenderFilePreviewResult renderFilePreview(
      const base::Context& ctx, const adk::extagent::common::RenderFilePreviewParams& p, base::Error& metricErr);
  void touchSessionTimeout();
  void onSessionTimeout(uint64_t generation);
  std::optional<std::string> executionBlockedReason();
  bool sessionTimedOut();
  void printf(const std::string& line);

  // the shell family
  internal::ShellAnswer bash(const base::Context& ctx, const std::string& command, bool runInBackground,
                             const std::string& brief, std::optional<bool> browserMode,
                             base::Error& metricErr);
  // bashSandboxRefusal prepares the browser (mode is the run's) and answers when no runner is set.
  std::optional<internal::ShellAnswer> bashSandboxRefusal(const std::string& brief,
                                                          std::optional<bool> browserMode, bool& mode);
  internal::AwaitAnswer awaitProcess(const base::Context& ctx, const std::string& taskText, int64_t timeoutSeconds,
                                     int64_t budget, bool terminate, bool textPayload, base::Error& metricErr);
  // requests to the client
  adk::extagent::common::BashAuthResult bashAuth(const base::Context& ctx,
                                                 const protocol::BashAuthRequest& req);
  // timerTask is the answer to a timer payload (an object): the client's, or the host's own err.
  Json timerTask(const base::Context& ctx, const Json& payload);
  // connectorManage is the answer to a connector payload (an object): the client's envelope, or the
  // host's own err.
  Json connectorManage(const base::Context& ctx, const Json& payload);
  // the connectors family: the typed call and the handler share connectorExec, whose error is a
  // write that waits for the user's approval.
  base::Result<Json> connectorExec(const base::Context& ctx,
                                   const adk::extagent::common::ConnectorExecParams& p,
                                   base::Error& metricErr);
  // the Python family
  struct pythonRun;
  internal::PythonAnswer jupyter(const base::Context& ctx, pythonRun run, const std::string& code,
                                 const std::string& brief, std::optional<bool> browserMode, base::Error& metricErr);
  internal::PythonAnswer pythonSandbox(const base::Context& ctx, const std::string& code, const std::string& brief,
                                       std::optional<bool> browserMode);

  // serve is the JSON road of each operation (its body in the family's file): its payload read
  // into the request, its answer written as a map.
  template <class Op>
  void serve(op<Op>, const base::Context& ctx, const OpValue& payload, future& f);
  // prepareBrowser gives the browser manager the command's request context and answers whether
  // the browser plug-in is on for it (the payload's choice, else the session's).
  bool prepareBrowser(std::optional<bool> browserMode, const std::string& brief);
  pythonRun pythonRunState();
  // the skills family: the typed call and the handler share manageSkills.
  adk::extagent::common::ManageSkillsResult manageSkills(const base::Context& ctx,
                                                         const adk::extagent::common::ManageSkillsParams& p);
  base::Result<bool> requestPythonPermission(const base::Context& ctx, const Json& data);

  // typed runs one operation of a family on the caller's task; each operation's body is in its
  // family's file (local_operator_files.cpp, _shell, _python, _clients, _connectors, _skills,
  // _preview), recorded as one through NewOperation is.
  template <class Op>
  base::Result<typename Op::Result> typed(const base::Context& ctx, const typename Op::Request& req);

  // family is the operator's executor of one family: each operation runs typed<Op>.
  template <class Family>
  class family final : public adk::extagent::common::Implements<family<Family>, Family> {
   public:
    explicit family(LocalOperator& op) : op_(op) {}
    template <class Op>
    base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& req) {
      return op_.typed<Op>(ctx, req);
    }

   private:
    LocalOperator& op_;
  };
  family<adk::extagent::common::FileExecutor> fileFamily_{*this};
  family<adk::extagent::common::ShellExecutor> shellFamily_{*this};
  family<adk::extagent::common::PythonCodeExecutor> pythonFamily_{*this};
  family<adk::extagent::common::ClientRequestExecutor> clientRequestFamily_{*this};
  family<adk::extagent::common::ConnectorExecutor> connectorFamily_{*this};
  family<adk::extagent::common::SkillsExecutor> skillsFamily_{*this};
  family<adk::extagent::common::PreviewExecutor> previewFamily_{*this};

  // Given at construction and never changed: read without a lock.
  const base::Clock& clock_;
  applog::PlainLogger& log_;
  const std::shared_ptr<BashExecutor> bash_;
  const std::shared_ptr<FileOps> fileOps_;
  const std::shared_ptr<ProcessManager> processMgr_;
  const PreviewRenderer renderer_;
  const std::shared_ptr<MacConnectorTable> macConnectors_;
  const std::shared_ptr<PythonExecutor> pythonExec_;
  const std::shared_ptr<PreviewWorker> previewWorker_;
  const std::shared_ptr<telemetry::Recorder> telemetry_;
  const std::shared_ptr<PythonExecutionPolicy> pythonExecutionPolicy_;
  const std::shared_ptr<SkillExecutor> skills_;
  const std::shared_ptr<BrowserManager> browser_;
  const std::shared_ptr<AppIDHolder> appIDHolder_;
  const std::string sessionID_;
  const std::string workspaceDir_;
  const base::Duration skillListContextTimeout_;
  const SkillListContextProvider skillListContextProvider_;
  const base::Duration bashAuthTimeout_;
  const BashAuthProvider bashAuthProvider_;
  const base::Duration timerTaskTimeout_;
  const TimerTaskProvider timerTaskProvider_;
  const ConnectorManageProvider connectorManageProvider_;
  const ConnectorResolveProvider connectorResolveProvider_;
  const std::shared_ptr<ConnectorRouter> connectorRouter_;
  const std::function<adk::sandbox::confined::Road()> road_;
  const std::function<std::string()> veloSIDProvider_;
  const std::function<std::pair<std::string, std::string>()> pythonRuntimeContextProvider_;
  const std::string papyraCliPath_;
  const std::function<base::Error(const base::Context&)> pythonAdmissionController_;
  const std::map<std::string, std::string> pythonEnv_;

  mutable std::mutex mu_;  // guards the run-time state below
  bool browserPluginEnabled_ = false;
  base::Duration sessionTimeout_{};
  std::optional<base::Timer> sessionTimeoutTimer_;
  uint64_t timerGeneration_ = 0;  // a fired timer of an older generation does nothing
  bool sessionTimedOut_ = false;
  bool closed_ = false;
  std::shared_ptr<PreviewWorker> unconfirmedPreview_;
  std::shared_ptr<PythonExecutor> unconfirmedPython_;

  base::Once closeOnce_;
  base::Error closeErr_;
  std::atomic<int64_t> toolCallCount_{0};
  mutable std::mutex requestIDMu_;
  std::string lastRequestID_;
  // previewMu_ takes the session's page previews one at a time, through one page of its /tmp.
  std::mutex previewMu_;
  std::string previewPage_;  // guarded by previewMu_; made on the first preview
  std::shared_ptr<timerLink> timerLink_;
  base::TaskGroup tasks_;
};

// Each operation's typed call and JSON road are explicit specialisations, defined in its family's
// file; declared here for every host operation, so that every unit that runs one uses the
// specialisation.
#define QUILLO_LOCAL_OPERATION(Op)                                                                      \
  template <>                                                                                         \
  base::Result<adk::extagent::common::Op::Result> LocalOperator::typed<adk::extagent::common::Op>(     \
      const base::Context& ctx, const adk::extagent::common::Op::Request& req);                        \
  template <>                                                                                         \
  void LocalOperator::serve(op<adk::extagent::common::Op>, const base::Context& ctx, const OpValue& payload, \
                            future& f);
QUILLO_HOST_OPERATIONS(QUILLO_LOCAL_OPERATION)
#undef QUILLO_LOCAL_OPERATION

// WithOperatorSetup adds what the runner decided for a session's operator to its options:
// telemetry, credential, identity and CLI path, the Python environment, admission, and the client
// providers with their time limits. Parts left empty stay unset. The session time-out is armed
// with SetSessionTimeout once the operator is made.
LocalOperatorOptions WithOperatorSetup(LocalOperatorOptions opts, const runs::OperatorSetup& setup);

// PythonCleanupHandle closes again, under key, Python workers whose close failed.
std::unique_ptr<store::binding::CleanupHandle> PythonCleanupHandle(std::string key, std::shared_ptr<PythonExecutor> w);

// classifyLocalOperationError gives the code and detail of an operation's error.
std::pair<std::string, std::string> ClassifyLocalOperationError(const base::Error& err);

}  // namespace quillo::core::agent
