#include "adk/sandbox/pyworker/executor.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/intern_table.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::pyworker {

namespace internal {
namespace {

bool sameProfile(const domain::SharedProfile& a, const domain::SharedProfile& b) {
  // Interned profiles without parts of their own are equal by identity; the rest by value.
  if (a.Shared() == b.Shared() && a.OwnEntries().empty() && b.OwnEntries().empty() &&
      a.OwnRequiredWriteRoots().empty() && b.OwnRequiredWriteRoots().empty() && a.OwnMounts().empty() &&
      b.OwnMounts().empty())
    return true;
  return a == b;
}

bool sameOptions(const sharedOptions& a, const sharedOptions& b) {
  return a.PythonExe == b.PythonExe && a.RuntimeRoot == b.RuntimeRoot && a.SandboxDataDir == b.SandboxDataDir &&
         a.EnvironmentAllowlist == b.EnvironmentAllowlist && a.Clock == b.Clock && a.ExecTimeout == b.ExecTimeout &&
         a.PipTimeout == b.PipTimeout && a.ControlTimeout == b.ControlTimeout &&
         a.NamespaceNetwork == b.NamespaceNetwork && sameProfile(a.FullAccessProfile, b.FullAccessProfile);
}

base::InternTable<sharedOptions>& table() {
  static auto* t = new base::InternTable<sharedOptions>;  // never destroyed: executors may outlive it
  return *t;
}

}  // namespace

std::shared_ptr<const sharedOptions> internSharedOptions(sharedOptions value) {
  return table().Intern(std::move(value), sameOptions);
}

size_t internedSharedOptions() { return table().Held(); }

}  // namespace internal

namespace {
// joinFolders is the two folders in one string of their exact size (what ownOptions reads).
std::string joinFolders(const std::string& workdir, const std::string& confined) {
  std::string out;
  out.reserve(workdir.size() + 1 + confined.size());
  out.append(workdir).push_back('\0');
  out.append(confined);
  return out;
}
}  // namespace

PythonExecutor::PythonExecutor(ExecutorOptions opts)
    : shared_(internal::internSharedOptions({.PythonExe = std::move(opts.PythonExe),
                                             .RuntimeRoot = std::move(opts.RuntimeRoot),
                                             .SandboxDataDir = std::move(opts.SandboxDataDir),
                                             .EnvironmentAllowlist = std::move(opts.EnvironmentAllowlist),
                                             .FullAccessProfile = std::move(opts.FullAccessProfile),
                                             .Clock = opts.Clock,
                                             .ExecTimeout = opts.ExecTimeout,
                                             .PipTimeout = opts.PipTimeout,
                                             .ControlTimeout = opts.ControlTimeout,
                                             .NamespaceNetwork = opts.NamespaceNetwork})),
      own_{.Folders = joinFolders(opts.Workdir, opts.ManagedConfinedDir),
           .ManagedProfile = std::move(opts.ManagedProfile),
           .SandboxAvailable = std::move(opts.SandboxAvailable),
           .PrepareRuntime = std::move(opts.PrepareRuntime),
           .Launch = std::move(opts.Launch),
           .Lifetime = std::move(opts.Lifetime)} {}

PythonExecutor::~PythonExecutor() = default;

PythonWorker* PythonExecutor::made(PythonChannel ch) {
  const auto i = static_cast<size_t>(ch);
  if (i >= workers_.size()) return nullptr;
  std::lock_guard g(mu_);
  if (workers_[i]) return workers_[i].get();
  const bool managed = ch == PythonChannel::Managed;
  const internal::sharedOptions& sh = *shared_;
  auto w = std::make_unique<PythonWorker>(WorkerOptions{
      .PythonExe = sh.PythonExe,
      .RuntimeRoot = sh.RuntimeRoot,
      .Workdir = std::string(own_.Workdir()),
      .Channel = ch,
      .Profile = managed ? own_.ManagedProfile : sh.FullAccessProfile,
      .RequireProfile = managed,
      .SandboxAvailable = own_.SandboxAvailable,
      .SandboxDataDir = sh.SandboxDataDir,
      .PrepareRuntime = own_.PrepareRuntime,
      .Clock = sh.Clock,
      .Launch = own_.Launch,
      .ExecTimeout = sh.ExecTimeout,
      .PipTimeout = sh.PipTimeout,
      .ControlTimeout = sh.ControlTimeout,
      .Lifetime = own_.Lifetime,
      .ConfinedDir = managed ? std::string(own_.ConfinedDir()) : std::string(),
      .EnvironmentAllowlist = sh.EnvironmentAllowlist,
      .NamespaceNetwork = sh.NamespaceNetwork,
  });
  w->SetDiagnosticHandler([](const std::string& line) {
    rer_over::pkg::logs::Infof("[python-stderr] %s", rer_over::pkg::diagnosticlog::SafeText(line));
  });
  // A worker made after Close is a closed one (its close was already told to the observer); it
  // starts nothing and answers every request as closed. A fresh worker has no process to close.
  if (closed_) (void)w->Close();
  if (callbacks_) {
    w->SetCallbacks(callbacks_->stream, callbacks_->permission);
    w->SetBrowserCallbacks(callbacks_->browser, callbacks_->browserManual);
  }
  if (diagnosticObserver_) w->SetRuntimeDiagnosticObserver(diagnosticObserver_);
  w->SetLifecycleObserver(observer_);
  workers_[i] = std::move(w);
  return workers_[i].get();
}

PythonWorker* PythonExecutor::existing(PythonChannel ch) {
  const auto i = static_cast<size_t>(ch);
  if (i >= workers_.size()) return nullptr;
  std::lock_guard g(mu_);
  return workers_[i].get();
}

PythonWorkerSnapshot PythonExecutor::unmadeSnapshot(PythonChannel) {
  // As PythonWorker::LifecycleSnapshot answers before its first request.
  std::lock_guard g(mu_);
  PythonWorkerSnapshot s;
  if (closed_) {
    s.State = "closed";
  } else if (shared_->PythonExe.empty() || shared_->RuntimeRoot.empty()) {
    s.State = "unavailable";
  } else {
    s.State = "stopped";
  }
  return s;
}

namespace {
// unmadeReason is why a worker in that state skips a ping or an idle reap.
std::string unmadeReason(const PythonWorkerSnapshot& s) {
  if (s.State == "closed") return "close";
  return s.State;  // "unavailable" or "stopped"
}
}  // namespace

void PythonExecutor::emitUnmade(const std::string& type, const std::string& reason, const PythonWorkerSnapshot& snap) {
  PythonLifecycleObserver obs;
  {
    std::lock_guard g(mu_);
    obs = observer_;
  }
  if (obs) obs(PythonLifecycleEvent{.Type = type, .Reason = reason, .Snapshot = snap});
}

template <class F>
void PythonExecutor::each(F&& f) {
  for (PythonChannel ch : {PythonChannel::FullAccess, PythonChannel::Managed}) {
    if (PythonWorker* w = existing(ch)) f(*w);
  }
}

base::Result<Json> PythonExecutor::ExecuteManaged(const base::Context& ctx, const std::string& code,
                                                  const std::map<std::string, std::string>& env) {
  return made(PythonChannel::Managed)->Execute(ctx, code, env);
}

base::Result<Json> PythonExecutor::ExecuteFullAccess(const base::Context& ctx, const std::string& code,
                                                     const std::map<std::string, std::string>& env) {
  return made(PythonChannel::FullAccess)->Execute(ctx, code, env);
}

base::Result<Json> PythonExecutor::PipInstall(const base::Context& ctx, const std::vector<std::string>& packages,
                                              bool upgrade, const std::string& indexURL) {
  return made(PythonChannel::Managed)->PipInstall(ctx, packages, upgrade, indexURL);
}

base::Result<Json> PythonExecutor::PipInstallFullAccess(const base::Context& ctx,
                                                        const std::vector<std::string>& packages, bool upgrade,
                                                        const std::string& indexURL) {
  return made(PythonChannel::FullAccess)->PipInstall(ctx, packages, upgrade, indexURL);
}

base::Error PythonExecutor::Reset(const base::Context& ctx) { return made(PythonChannel::Managed)->Reset(ctx); }
base::Result<Json> PythonExecutor::Inspect(const base::Context& ctx) {
  return made(PythonChannel::Managed)->Inspect(ctx);
}

PythonWorkerSnapshot PythonExecutor::LifecycleSnapshot() {
  if (PythonWorker* w = existing(PythonChannel::Managed)) return w->LifecycleSnapshot();
  return unmadeSnapshot(PythonChannel::Managed);
}

RuntimeSnapshot PythonExecutor::Snapshot() {
  RuntimeSnapshot s;
  PythonWorker* full = existing(PythonChannel::FullAccess);
  s.FullAccess = full ? full->LifecycleSnapshot() : unmadeSnapshot(PythonChannel::FullAccess);
  s.Managed = LifecycleSnapshot();
  return s;
}

PythonPingResult PythonExecutor::TryPing(const base::Context& ctx) { return Ping(ctx, PythonChannel::Managed); }

PythonPingResult PythonExecutor::Ping(const base::Context& ctx, PythonChannel ch) {
  if (static_cast<size_t>(ch) >= workers_.size()) {
    base::Error err = base::Errorf("python executor: invalid channel %d", static_cast<int>(ch));
    return {.Skipped = true, .Reason = "invalid_channel", .Err = err};
  }
  if (PythonWorker* w = existing(ch)) return w->TryPing(ctx);
  PythonWorkerSnapshot snap = unmadeSnapshot(ch);
  std::string reason = unmadeReason(snap);
  emitUnmade("ping", reason, snap);
  return {.Skipped = true, .Reason = std::move(reason), .Snapshot = std::move(snap)};
}

PythonIdleReapResult PythonExecutor::ReapIdleAt(base::Time now, base::Duration idleLimit) {
  return ReapIdle(now, idleLimit, PythonChannel::Managed);
}

PythonIdleReapResult PythonExecutor::ReapIdle(base::Time now, base::Duration idleLimit, PythonChannel ch) {
  if (static_cast<size_t>(ch) >= workers_.size()) return {.Skipped = true, .Reason = "invalid_channel"};
  if (PythonWorker* w = existing(ch)) return w->ReapIdleAt(now, idleLimit);
  PythonWorkerSnapshot snap = unmadeSnapshot(ch);
  std::string reason = unmadeReason(snap);
  emitUnmade("worker_reaped", reason, snap);
  return {.Skipped = true, .Reason = std::move(reason), .Snapshot = std::move(snap)};
}

void PythonExecutor::SetLifecycleObserver(PythonLifecycleObserver observer) {
  {
    std::lock_guard g(mu_);
    observer_ = observer;
  }
  each([&](PythonWorker& w) { w.SetLifecycleObserver(observer); });
}

void PythonExecutor::SetRuntimeDiagnosticObserver(shell::RuntimeDiagnosticObserverFunc observer) {
  {
    std::lock_guard g(mu_);
    diagnosticObserver_ = observer;
  }
  each([&](PythonWorker& w) { w.SetRuntimeDiagnosticObserver(observer); });
}

void PythonExecutor::SetCallbacks(StreamHandler stream, PermissionHandler permission) {
  {
    std::lock_guard g(mu_);
    if (!callbacks_ && (stream || permission)) callbacks_ = std::make_unique<cellCallbacks>();
    if (callbacks_) {
      callbacks_->stream = stream;
      callbacks_->permission = permission;
    }
  }
  each([&](PythonWorker& w) { w.SetCallbacks(stream, permission); });
}

void PythonExecutor::SetBrowserCallbacks(BrowserHandler browser, BrowserHandler manual) {
  {
    std::lock_guard g(mu_);
    if (!callbacks_ && (browser || manual)) callbacks_ = std::make_unique<cellCallbacks>();
    if (callbacks_) {
      callbacks_->browser = browser;
      callbacks_->browserManual = manual;
    }
  }
  each([&](PythonWorker& w) { w.SetBrowserCallbacks(browser, manual); });
}

void PythonExecutor::Interrupt() {
  // A worker not made yet runs nothing to interrupt.
  each([](PythonWorker& w) { w.Interrupt(); });
}

base::Error PythonExecutor::Close() {
  // A worker not made yet is closed with the executor: its close is told to the observer as a
  // made worker's is, once, and one made later is a closed one (made).
  std::vector<PythonWorkerSnapshot> unmadeClosed;
  {
    std::lock_guard g(mu_);
    if (!closed_) {
      for (const auto& w : workers_) {
        if (!w) unmadeClosed.push_back({.State = "closed"});
      }
    }
    closed_ = true;
  }
  for (const auto& snap : unmadeClosed) emitUnmade("worker_closed", "close", snap);
  std::vector<base::Error> errs;
  each([&](PythonWorker& w) {
    if (base::Error err = w.Close()) errs.push_back(err);
  });
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return base::Join(std::move(errs));
}

}  // namespace adk::sandbox::pyworker
