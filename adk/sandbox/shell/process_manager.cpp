#include "adk/sandbox/shell/process_manager.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "adk/sandbox/shell/environment.h"
#include "adk/sandbox/shell/output_text.h"
#include "adk/sandbox/shell/process_internal.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::shell {

namespace logs = rer_over::pkg::logs;

const base::Error ErrManagedProcessTerminationUnconfirmed = base::New("managed process termination is unconfirmed");

std::string ProcessShutdownError::Text() const {
  if (Unconfirmed > 0)
    return base::Sprintf("managed process shutdown cleanup is unconfirmed (%d task(s) retained for reaping)",
                         Unconfirmed);
  return ErrManagedProcessTerminationUnconfirmed.Text();
}

const std::string DiagInteractivePrompt =
    "命令阻塞在交互提示，已终止。\n"
    "bash 工具不支持交互式输入，请改用非交互方式，例如：\n"
    "  - 添加 -y / --yes / --force / --non-interactive 等参数\n"
    "  - 使用 echo y | <command> 或 yes | <command> 管道\n"
    "  - 使用 expect 脚本\n"
    "  - 在命令前设置环境变量（如 DEBIAN_FRONTEND=noninteractive）";

namespace internal {

size_t waitAny(std::initializer_list<base::Signal> signals) {
  base::Signal any;
  std::vector<base::Subscription> subs;
  subs.reserve(signals.size());
  for (const auto& s : signals) subs.push_back(s.OnFire([any] { any.Fire(); }));
  any.Wait();
  size_t i = 0;
  for (const auto& s : signals) {
    if (s.Fired()) return i;
    ++i;
  }
  return 0;
}

clockTimer::clockTimer(const base::Clock& clock, base::Duration d, bool zeroIsNever) {
  if (zeroIsNever && d <= base::Duration::zero()) return;
  base::Signal s = fired_;
  timer_ = clock.AfterFunc(d, [s] { s.Fire(); });
}

}  // namespace internal

namespace {

constexpr int64_t watcherChunk = int64_t{1} << 30;
constexpr auto watcherTick = std::chrono::seconds(5);
constexpr auto drainWait = std::chrono::seconds(5);
constexpr auto drainGrace = std::chrono::seconds(1);

// collectorWriter lets the filter write into the collector and tells the task that output grew.
class collectorWriter final : public base::Writer {
 public:
  explicit collectorWriter(ProcessManager::managedProcess* mp) : mp_(mp) {}
  base::Error Write(std::string_view data) override {
    if (auto err = mp_->collector->Write(data)) return err;
    mp_->notifyOutput();
    return {};
  }

 private:
  ProcessManager::managedProcess* mp_;
};

// outputFilters are the directive filters of a task's two streams, writing into its collector.
struct outputFilters {
  collectorWriter dst;
  directiveFilter out, err;
  outputFilters(ProcessManager::managedProcess* mp, const std::shared_ptr<Sink>& sink)
      : dst(mp), out(&dst, sink), err(&dst, sink) {}
};

// closeStreamsKeepingReaders stops the pump and closes the pipes without freeing them, so that a
// reader blocked in them returns instead of reading freed memory.
base::Error closeStreamsKeepingReaders(ProcessManager::managedProcess& mp) {
  if (mp.pump) mp.pump->Stop();  // before the lock: its end takes it too
  std::lock_guard l(mp.streamsMu);
  auto& h = *mp.runtimeProcess;
  if (h.AbortOutput) h.AbortOutput();
  base::Error first = h.CloseStdin();
  if (h.Stdout) {
    auto err = h.Stdout->Close();
    if (!first) first = err;
  }
  if (h.Stderr && h.Stderr != h.Stdout) {
    auto err = h.Stderr->Close();
    if (!first) first = err;
  }
  return first;
}

}  // namespace

std::string formatProcessOutput(std::string_view b) {
  if (DetectBase64Image(b)) return "检测到命令输出疑似图片内容（二进制）。使用 view_image 工具查看图片文件。";
  return SanitizeBashOutputBytes(b);
}

ProcessManager::ProcessManager(ProcessManagerOptions opts)
    : clock_(opts.Clock ? opts.Clock : &base::RealClock()),
      spawn_(std::move(opts.Spawn)),
      capture_(std::move(opts.CaptureLoginEnvironment)),
      diagnostics_(opts.Diagnostics ? std::move(opts.Diagnostics) : std::make_shared<RuntimeDiagnostics>()),
      killTree_(opts.KillTree ? std::move(opts.KillTree) : KillProcessTree),
      killWaitTimeout_(opts.KillWaitTimeout),
      completedRetention_(opts.CompletedRetention),
      tasks_(opts.Lifetime) {
  if (!spawn_) {
    spawn_ = [sandboxes = opts.Sandboxes](const base::Context& ctx, manager::SpawnRequest req) {
      return manager::Spawn(ctx, std::move(req), sandboxes);
    };
  }
}

ProcessManager::~ProcessManager() {
  std::vector<std::shared_ptr<managedProcess>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [id, mp] : processes_) all.push_back(mp);
    for (auto& mp : all) (void)mp->killWaitTimer.Stop();
  }
  // Readers blocked on the pipes of children that outlive the manager are released; the children
  // themselves are left as they are (Close is what ends them).
  for (auto& mp : all) {
    if (mp->runtimeProcess && !mp->outputPump.Fired()) (void)closeStreamsKeepingReaders(*mp);
  }
  tasks_.Close();
}

std::shared_ptr<ProcessManager> NewProcessManager(ProcessManagerOptions opts) {
  return std::make_shared<ProcessManager>(std::move(opts));
}

base::Duration ProcessManager::killWaitDuration() {
  std::lock_guard l(mu_);
  return killWaitTimeout_ > base::Duration::zero() ? killWaitTimeout_ : std::chrono::seconds(15);
}

std::string ProcessManager::newTaskIDLocked(int64_t pid) {
  if (pid > 0 && pid < pidLimit) {
    if (givenPIDs_.size() <= static_cast<size_t>(pid)) givenPIDs_.resize(pid + 1);
    if (!givenPIDs_[pid]) {
      givenPIDs_[pid] = true;
      return std::to_string(pid);
    }
  }
  return std::to_string(++lastTaskID_);
}

std::shared_ptr<ProcessManager::managedProcess> ProcessManager::findLocked(const std::string& sessionID,
                                                                           const std::string& taskID) {
  auto it = processes_.find(taskID);
  if (it == processes_.end() || it->second->ownerSessionID != sessionID) return nullptr;
  return it->second;
}

base::Result<std::string> ProcessManager::Start(const std::string& command, ProcessStartOptions opts) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return std::unexpected(base::New("process manager is closed"));

  domain::PermissionProfile profile = std::move(opts.Profile);
  if (profile.Enforcement.empty()) {
    profile = domain::PermissionProfile{};
    profile.Enforcement = "disabled";
    profile.FileSystem.Kind = "unrestricted";
    profile.Network = "enabled";
  }

  // A process's record is kept minutes after it ends (its output can still be read): what it is
  // made of (its script, its output's collector, its state) lies in the kept heap; what its start
  // is worked out from does not.
  auto script = [&] {
    base::KeptScope kept;
    return writePrivateShellScript(opts.Script.empty() ? command : opts.Script);
  }();
  if (!script) return std::unexpected(script.error());
  const std::string bash = opts.BashPath.empty() ? CommandShell("", &programs_) : opts.BashPath;
  auto args = bashScriptCommand(bash, opts.Workdir);
  if (!args) {
    (void)(*script)->remove();  // the command cannot start; its error is what matters
    return std::unexpected(base::Errorf("prepare process command: %w", args.error()));
  }

  // Without a folder of the caller's, output goes to the server's private temporary folder.
  base::Result<std::string> outDir = opts.PersistedOutputDir;
  if (opts.PersistedOutputDir.empty()) outDir = base::fs::PrivateTempSubdir("bash-output");
  const int64_t limit = opts.MaxOutputBytes < 1 ? DefaultOutputLimit : opts.MaxOutputBytes;
  auto collector = [&] {
    base::KeptScope kept;
    return outDir ? OutputCollector::NewOutputCollectorWithDirE(limit, *outDir)
                  : base::Result<std::unique_ptr<OutputCollector>>(std::unexpected(outDir.error()));
  }();
  if (!collector) {
    if ((*script)->remove()) return std::unexpected(base::New("prepare process output; cleanup temporary script failed"));
    return std::unexpected(base::Errorf("prepare process output: %w", collector.error()));
  }

  manager::SpawnRequest req{
      .Profile = withScriptReadable(std::move(profile), **script),
      .Program = bash,
      .Args = std::move(*args),
      .Cwd = (*script)->dir(),
      .Env = withoutBashEnv(opts.Env),
      .AllowedUnixSockets = opts.AllowedUnixSockets,
      .SandboxDataDir = opts.SandboxDataDir,
  };
  // The spawn keeps the child's handles in the kept heap itself.
  auto spawned = spawn_(opts.Context, std::move(req));

  base::KeptScope kept;
  auto mp = std::make_shared<managedProcess>();
  mp->collector = std::move(*collector);
  mp->script = *script;
  if (spawned && *spawned) {
    mp->runtimeProcess = std::shared_ptr<pty::SpawnedProcess>(std::move(*spawned));
    pump(mp, opts.Directives);  // at once: a child must never block on a full pipe while we check it
  }
  if (!spawned || !mp->runtimeProcess || mp->runtimeProcess->PID < 1) {
    // The pump frees the streams when its readers return.
    if (mp->runtimeProcess) (void)closeStreamsKeepingReaders(*mp);
    mp->collector->RemovePersisted();
    base::Error cause = spawned ? base::New("runtime returned an invalid process") : spawned.error();
    if (auto rmErr = mp->script->remove()) {
      if (!spawned)
        return std::unexpected(base::Errorf("start process: %w (cleanup temporary script also failed: %v)",
                                            spawned.error(), rmErr));
      return std::unexpected(base::New("start process; cleanup temporary script failed"));
    }
    return std::unexpected(base::Errorf("start process: %w", cause));
  }

  auto [token, cancel] = base::WithCancel(tasks_.Ctx());
  auto watchdog = std::make_shared<Watchdog>(WatchdogConfig{.StallTimeout = DefaultStallTimeout, .MaxVolume = DefaultMaxVolume},
                                             clock());
  OutputCollector* c = mp->collector.get();
  watchdog->SetPromptProbe([c] { return c->Tail(1024); });
  std::string id;
  {
    std::lock_guard l(mu_);
    id = newTaskIDLocked(mp->runtimeProcess->PID);
    mp->info = ProcessInfo{.TaskID = id,
                           .Command = command,
                           .PID = mp->runtimeProcess->PID,
                           .StartTime = clock().Now(),
                           .Status = std::string(StatusRunning),
                           .ExitCode = 0};
    mp->ownerSessionID = opts.OwnerSessionID;
    mp->outputLimit = limit;
    mp->watchdogCancel = cancel;
    processes_[id] = mp;
  }
  // A child the process loop watches costs no thread: its exit and its watchdog's ticks come as
  // callbacks. Others (a handle a test made) are waited for by tasks.
  if (mp->runtimeProcess->LoopWatched && !weak_from_this().expired()) {
    watchTick(mp, token, watchdog, std::make_shared<int64_t>(0));
    awaitExit(mp);
  } else {
    tasks_.Go([this, mp, token, watchdog] { watch(mp, token, *watchdog); });
    tasks_.Go([this, mp] { waitTask(mp); });
  }
  return id;
}

void ProcessManager::pump(const std::shared_ptr<managedProcess>& mp, std::shared_ptr<Sink> sink) {
  auto handle = mp->runtimeProcess;
  std::vector<base::Reader*> readers;
  if (handle->Stdout) readers.push_back(handle->Stdout.get());
  if (handle->Stderr && handle->Stderr != handle->Stdout) readers.push_back(handle->Stderr.get());
  auto filters = std::make_shared<outputFilters>(mp.get(), sink);
  mp->filters = filters;
  // The loop reads both streams; a collector that refuses writes has nothing more to lose.
  std::weak_ptr<managedProcess> weak = mp;
  auto failed = std::make_shared<std::array<std::atomic<bool>, 2>>();
  mp->pump = std::make_unique<pty::StreamPump>(
      readers,
      [filters, failed](size_t i, std::string_view data) {
        if ((*failed)[i].load()) return;
        if ((i == 0 ? filters->out : filters->err).Write(data)) (*failed)[i] = true;
      },
      [weak, filters]() mutable {
        (void)filters->out.Flush();
        (void)filters->err.Flush();
        filters.reset();  // before the task hears that its output has ended
        auto mp = weak.lock();
        if (!mp) return;
        {
          std::lock_guard l(mp->streamsMu);
          (void)mp->runtimeProcess->CloseStreams();  // every read has ended; nothing is left to read
        }
        mp->outputPump.Fire();
      });
}

void ProcessManager::waitTask(const std::shared_ptr<managedProcess>& mp) {
  auto handle = mp->runtimeProcess;
  base::Error err = handle->Wait ? handle->Wait(tasks_.Ctx()) : base::Error();
  if (tasks_.Ctx().Err()) return;  // the manager is going away
  internal::clockTimer drain(clock(), drainWait);
  if (internal::waitAny({mp->outputPump, drain.fired(), tasks_.Ctx().Done()}) == 1) {
    drainTimedOut(mp);
    internal::clockTimer grace(clock(), drainGrace);
    if (internal::waitAny({mp->outputPump, grace.fired(), tasks_.Ctx().Done()}) == 1) pumpDidNotStop(mp);
  }
  if (tasks_.Ctx().Err()) return;
  finish(mp, err);
}

void ProcessManager::drainTimedOut(const std::shared_ptr<managedProcess>& mp) {
  if (auto cerr = closeStreamsKeepingReaders(*mp)) {
    logs::WithFields({"component", "exec", "operation", "process.output_drain.close_streams", "pid",
                      mp->info.PID, "error_kind", rer_over::pkg::diagnosticlog::ErrorKind(cerr), "err",
                      rer_over::pkg::diagnosticlog::SafeError(cerr)})
        ->Warn("failed to close process streams after output drain timeout");
  }
}

void ProcessManager::pumpDidNotStop(const std::shared_ptr<managedProcess>& mp) {
  logs::WithFields({"component", "exec", "operation", "process.output_drain.wait", "pid", mp->info.PID,
                    "timeout_ms", int64_t{5000}})
      ->Warn("process output pump did not stop after streams were closed");
}

// awaitExit follows a child that the process loop watches without a thread: at its exit the
// output is given drainWait to end (then the streams are closed and drainGrace more is given), and
// the task is finished. Each step runs on the loop or the clock's timer task.
void ProcessManager::awaitExit(const std::shared_ptr<managedProcess>& mp) {
  std::weak_ptr<ProcessManager> self = weak_from_this();
  std::weak_ptr<managedProcess> task = mp;
  auto complete = [self, task] {
    auto m = self.lock();
    auto p = task.lock();
    if (!m || !p || m->tasks_.Ctx().Err()) return;
    base::Error err = p->runtimeProcess->Wait(base::Detached());  // reaped: answers at once
    m->finish(p, err);
  };
  // once guards the completion: the pump's end and the timers race for it.
  auto once = std::make_shared<std::once_flag>();
  auto completeOnce = [once, complete] { std::call_once(*once, complete); };
  mp->exitSub = mp->runtimeProcess->Exited.OnFire([self, task, completeOnce] {
    auto m = self.lock();
    auto p = task.lock();
    if (!m || !p) return;
    if (p->outputPump.Fired()) return completeOnce();
    struct drainState {
      base::Subscription pumped;
      base::Timer timer;
      std::mutex mu;
    };
    auto st = std::make_shared<drainState>();
    std::lock_guard l(st->mu);
    st->pumped = p->outputPump.OnFire([completeOnce] { completeOnce(); });
    st->timer = m->clock().AfterFunc(drainWait, [self, task, st, completeOnce] {
      auto m = self.lock();
      auto p = task.lock();
      if (!m || !p || p->outputPump.Fired()) return;
      m->drainTimedOut(p);
      std::lock_guard l(st->mu);
      st->timer = m->clock().AfterFunc(drainGrace, [self, task, st, completeOnce] {
        auto m = self.lock();
        auto p = task.lock();
        if (m && p && !p->outputPump.Fired()) m->pumpDidNotStop(p);
        completeOnce();
      });
    });
  });
}

// watchTick checks the task's watchdog every watcherTick on the clock, until the task's watcher
// token ends.
void ProcessManager::watchTick(const std::shared_ptr<managedProcess>& mp, base::Context token,
                               std::shared_ptr<Watchdog> watchdog, std::shared_ptr<int64_t> last) {
  std::weak_ptr<ProcessManager> self = weak_from_this();
  std::weak_ptr<managedProcess> task = mp;
  std::lock_guard l(mp->tickMu);
  if (token.Err()) return;
  mp->tick = clock().AfterFunc(watcherTick, [self, task, token, watchdog, last] {
    auto m = self.lock();
    auto p = task.lock();
    if (!m || !p || token.Err()) return;
    if (!m->checkWatchdog(p, *watchdog, *last)) return;
    m->watchTick(p, token, watchdog, last);
  });
}

bool ProcessManager::checkWatchdog(const std::shared_ptr<managedProcess>& mp, Watchdog& watchdog,
                                   int64_t& last) {
  const int64_t total = mp->collector->TotalBytes();
  for (int64_t grow = total - last; grow > 0; grow -= watcherChunk)
    watchdog.RecordOutput(std::min(grow, watcherChunk));
  last = std::max(last, total);
  auto [reason, err] = watchdog.Check();
  if (!err) return true;
  {
    std::lock_guard l(mu_);
    mp->watchdogReason = reason;
  }
  (void)kill(mp->info.TaskID, "", mp.get());  // a task that is no longer running needs nothing
  return false;
}

void ProcessManager::watch(const std::shared_ptr<managedProcess>& mp, base::Context token, Watchdog& watchdog) {
  int64_t last = 0;
  for (;;) {
    internal::clockTimer tick(clock(), watcherTick);
    if (internal::waitAny({tick.fired(), token.Done()}) == 1) return;
    if (!checkWatchdog(mp, watchdog, last)) return;
  }
}

base::Result<std::string> ProcessManager::SnapshotForSession(const std::string& sessionID, const std::string& taskID) {
  std::lock_guard l(mu_);
  auto mp = findLocked(sessionID, taskID);
  if (!mp) return std::unexpected(base::Errorf("task %s not found", taskID));
  if (mp->done.Fired() || !mp->collector || mp->collector->PersistedFilePath().empty()) return mp->output;
  auto head = mp->collector->HeadAvailable(mp->collector->InlineReadLimit());
  if (!head) return mp->output;
  return SanitizeBashOutputBytes(*head);
}

base::Result<ProcessInfo> ProcessManager::GetForSession(const std::string& sessionID, const std::string& taskID) {
  std::lock_guard l(mu_);
  auto mp = findLocked(sessionID, taskID);
  if (!mp) return std::unexpected(base::Errorf("task %s not found", taskID));
  return mp->info;
}

std::vector<ProcessInfo> ProcessManager::ListForSession(const std::string& sessionID) {
  std::lock_guard l(mu_);
  std::vector<ProcessInfo> out;
  for (const auto& [id, mp] : processes_) {
    if (mp->ownerSessionID == sessionID) out.push_back(mp->info);
  }
  return out;
}

base::Error ProcessManager::MarkDetachedForSession(const std::string& sessionID, const std::string& taskID) {
  std::lock_guard l(mu_);
  auto mp = findLocked(sessionID, taskID);
  if (!mp) return base::Errorf("task %s not found", taskID);
  mp->detached = true;
  return {};
}

void ProcessManager::cleanupInlineOutputFileForSession(const std::string& sessionID, const std::string& taskID) {
  std::shared_ptr<managedProcess> mp;
  {
    std::lock_guard l(mu_);
    mp = findLocked(sessionID, taskID);
    if (!mp || !mp->finalized || mp->detached || !mp->collector) return;
  }
  if (!mp->collector->ShouldRetainPersistedOutput()) mp->collector->RemovePersisted();
}

void ProcessManager::StartLoginEnvironmentCapture(const std::string& fallbackShell) {
  std::call_once(loginOnce_, [&] {
    if (!capture_) return;
    loginStarted_.store(true);
    // On a thread of its own: the first session runtime waits for it (AwaitLoginEnvironment), so
    // it must never be queued on the pool behind the task that waits.
    const bool started = tasks_.GoOwnThread([this, fallbackShell](const base::Context& ctx) {
      auto env = capture_(ctx, fallbackShell);
      {
        std::unique_lock l(loginMu_);
        loginEnv_ = std::move(env);
      }
      loginRead_.Fire();
    });
    if (!started) loginRead_.Fire();
  });
}

std::vector<std::string> ProcessManager::AwaitLoginEnvironment(const base::Context& ctx) {
  if (loginStarted_.load()) (void)internal::waitAny({loginRead_, ctx.Done()});
  return LoginEnvironment();
}

std::vector<std::string> ProcessManager::LoginEnvironment() {
  std::shared_lock l(loginMu_);
  return loginEnv_;
}

void ProcessManager::SetRuntimeDiagnosticObserver(RuntimeDiagnosticObserverFunc observer) {
  diagnostics_->SetObserver(std::move(observer));
}

void ProcessManager::SetRuntimeDiagnosticLogger(std::shared_ptr<RuntimeDiagnosticLogger> logger) {
  diagnostics_->SetLogger(std::move(logger));
}

void ProcessManager::emitProcessDiagnostic(std::string_view event, std::string_view reason, std::string_view state,
                                           base::Duration d, uint64_t count) {
  diagnostics_->Emit({.Event = std::string(event),
                      .Reason = std::string(reason),
                      .Duration = d,
                      .State = std::string(state),
                      .Count = count});
}

base::Duration ProcessManager::processDiagnosticDuration(const managedProcess& mp) {
  if (mp.info.StartTime == base::Time{}) return {};
  auto d = clock().Now() - mp.info.StartTime;
  return d < base::Duration::zero() ? base::Duration::zero() : std::chrono::duration_cast<base::Duration>(d);
}

}  // namespace adk::sandbox::shell
