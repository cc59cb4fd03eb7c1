#include "quillo/core/toolruntime/supervisor.h"

#include <vector>

#include "adk/sandbox/pyworker/meminfo.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "quillo/core/config.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

const base::Error ErrPythonAdmissionDeferred = base::New("python admission deferred: low available memory");

namespace {

constexpr base::Duration defaultTickInterval = std::chrono::seconds(30);
constexpr base::Duration defaultPingTimeout = std::chrono::seconds(3);
constexpr uint64_t defaultMemoryThreshold = 150ull << 20;
constexpr base::Duration defaultMemoryCacheTTL = std::chrono::seconds(30);

class clockTicker final : public PythonWorkerSupervisorTicker {
 public:
  clockTicker(const base::Clock& clock, base::Duration every) : st_(std::make_shared<state>()) {
    st_->clock = &clock;
    st_->every = every;
    arm(st_);
  }
  ~clockTicker() override { Stop(); }
  base::Chan<base::Time>& C() override { return st_->ch; }
  void Stop() override {
    std::lock_guard g(st_->mu);
    st_->stopped = true;
    (void)st_->timer.Stop();  // false only when it already fired
  }

 private:
  struct state {
    std::mutex mu;
    bool stopped = false;
    base::Timer timer;
    base::Chan<base::Time> ch{1};
    const base::Clock* clock = nullptr;
    base::Duration every{};
  };
  static void arm(const std::shared_ptr<state>& st) {
    std::lock_guard g(st->mu);
    if (st->stopped) return;
    st->timer = st->clock->AfterFunc(st->every, [st] {
      (void)st->ch.TrySend(st->clock->Now());  // a tick nobody took yet absorbs this one
      arm(st);
    });
  }
  std::shared_ptr<state> st_;
};

bool cancellation(const base::Error& err) { return base::Is(err, base::Canceled); }

}  // namespace

base::Result<uint64_t> DefaultAvailableMemory(const base::Context&) {
  auto info = adk::sandbox::pyworker::ReadMemInfo();
  if (!info) return std::unexpected(info.error());
  return info->AvailableBytes;
}

std::unique_ptr<PythonWorkerSupervisorTicker> NewClockTicker(const base::Clock& clock, base::Duration interval) {
  return std::make_unique<clockTicker>(clock, interval);
}

PythonWorkerSupervisorConfig PythonWorkerSupervisorConfigFor(const core::Config* cfg, const base::Clock* clock) {
  PythonWorkerSupervisorConfig out{.Clock = clock};
  if (!cfg) return out;
  const auto& s = cfg->Sandbox;
  auto secs = [](int64_t v) { return v > 0 ? base::Duration(std::chrono::seconds(v)) : base::Duration::zero(); };
  out.IdleTimeout = secs(s.PythonWorkerIdleReclaimSeconds);
  out.TickInterval = secs(s.PythonWorkerSupervisorTickSeconds);
  out.PingTimeout = secs(s.PythonWorkerPingTimeoutSeconds);
  out.MemoryCacheTTL = secs(s.PythonMemorySampleCacheSeconds);
  if (s.PythonMemoryAdmissionThresholdMB > 0) out.MemoryThreshold = uint64_t(s.PythonMemoryAdmissionThresholdMB) << 20;
  return out;
}

PythonWorkerSupervisor::PythonWorkerSupervisor(PythonWorkerSupervisorConfig c) : config_(std::move(c)) {
  if (config_.IdleTimeout <= base::Duration::zero()) config_.IdleTimeout = DefaultPythonWorkerIdleTimeout;
  if (config_.TickInterval <= base::Duration::zero()) config_.TickInterval = defaultTickInterval;
  if (config_.PingTimeout <= base::Duration::zero()) config_.PingTimeout = defaultPingTimeout;
  if (config_.MemoryThreshold == 0) config_.MemoryThreshold = defaultMemoryThreshold;
  if (config_.MemoryCacheTTL <= base::Duration::zero()) config_.MemoryCacheTTL = defaultMemoryCacheTTL;
  if (!config_.Sampler) config_.Sampler = DefaultAvailableMemory;
  if (!config_.Clock) config_.Clock = &base::RealClock();
  if (!config_.NewTicker) {
    const base::Clock* clock = config_.Clock;
    config_.NewTicker = [clock](base::Duration d) { return NewClockTicker(*clock, d); };
  }
}

PythonWorkerSupervisor::~PythonWorkerSupervisor() { Stop(); }

PythonWorkerSupervisorConfig PythonWorkerSupervisor::Config() const {
  std::lock_guard g(mu_);
  return config_;
}

void PythonWorkerSupervisor::attach(const std::shared_ptr<PythonWorkerSupervised>& worker,
                                    const RuntimeDiagnosticObserverFunc& diag) {
  // Stop detaches every worker before the supervisor goes, so the observer never outlives it.
  worker->SetPythonWorkerLifecycleObserver([this](const PythonLifecycleEvent& ev) { onWorkerLifecycle(ev); });
  if (auto* r = worker->Diagnostics()) r->SetPythonWorkerRuntimeDiagnosticObserver(diag);
}

void PythonWorkerSupervisor::detach(const std::shared_ptr<PythonWorkerSupervised>& worker) {
  if (!worker) return;
  worker->SetPythonWorkerLifecycleObserver(nullptr);
  if (auto* r = worker->Diagnostics()) r->SetPythonWorkerRuntimeDiagnosticObserver(nullptr);
}

void PythonWorkerSupervisor::Register(const std::string& sessionID, std::shared_ptr<PythonWorkerSupervised> worker) {
  if (!worker) return;
  std::shared_ptr<PythonWorkerSupervised> previous;
  RuntimeDiagnosticObserverFunc diag;
  {
    std::lock_guard g(mu_);
    auto& slot = workers_[sessionID];
    previous = std::exchange(slot, worker);
    diag = config_.RuntimeDiagnosticObserver;
  }
  if (previous != worker) detach(previous);
  attach(worker, diag);
}

void PythonWorkerSupervisor::Unregister(const std::string& sessionID) {
  std::shared_ptr<PythonWorkerSupervised> removed;
  {
    std::lock_guard g(mu_);
    auto it = workers_.find(sessionID);
    if (it == workers_.end()) return;
    removed = std::move(it->second);
    workers_.erase(it);
  }
  detach(removed);
}

void PythonWorkerSupervisor::SetAvailableMemorySampler(AvailableMemorySampler sampler) {
  {
    std::lock_guard g(mu_);
    config_.Sampler = sampler ? std::move(sampler) : AvailableMemorySampler(DefaultAvailableMemory);
  }
  std::lock_guard g(memoryMu_);
  memoryAt_ = {};
  memoryBytes_ = 0;
  memoryKnown_ = false;
}

void PythonWorkerSupervisor::SetObserver(PythonWorkerSupervisorObserver observer) {
  std::lock_guard g(mu_);
  config_.Observer = std::move(observer);
}

void PythonWorkerSupervisor::SetRuntimeDiagnosticObserver(RuntimeDiagnosticObserverFunc observer) {
  std::vector<std::shared_ptr<PythonWorkerSupervised>> list;
  {
    std::lock_guard g(mu_);
    config_.RuntimeDiagnosticObserver = observer;
    for (const auto& [id, w] : workers_) list.push_back(w);
  }
  for (const auto& w : list) {
    if (auto* r = w->Diagnostics()) r->SetPythonWorkerRuntimeDiagnosticObserver(observer);
  }
}

void PythonWorkerSupervisor::Start(const base::Context& parent) {
  std::lock_guard g(mu_);
  if (started_) return;
  auto ticker = config_.NewTicker(config_.TickInterval);
  auto [ctx, cancel] = base::WithCancel(parent);
  runCancel_ = cancel;
  started_ = true;
  loop_ = std::jthread([this, ctx, ticker = std::move(ticker)] {
    base::SetThreadName("py-supervisor");
    for (;;) {
      auto at = ticker->C().Recv(ctx);
      if (!at) break;
      Tick(ctx, *at);
    }
    ticker->Stop();
  });
}

void PythonWorkerSupervisor::Stop() {
  std::jthread loop;
  base::CancelFunc cancel;
  {
    std::lock_guard g(mu_);
    if (started_) {
      started_ = false;
      cancel = std::exchange(runCancel_, nullptr);
      loop = std::move(loop_);
    }
  }
  if (cancel) cancel();  // also cuts short a ping in flight
  if (loop.joinable()) loop.join();
  std::map<std::string, std::shared_ptr<PythonWorkerSupervised>> all;
  {
    std::lock_guard g(mu_);
    all.swap(workers_);
  }
  for (const auto& [id, w] : all) detach(w);
}

void PythonWorkerSupervisor::Tick(const base::Context& ctx, base::Time now) {
  (void)refreshAvailableMemory(ctx, now);  // only keeps the cache fresh for admissions
  if (ctx.Err()) return;
  std::vector<std::shared_ptr<PythonWorkerSupervised>> list;
  base::Duration idleTimeout, pingTimeout;
  const base::Clock* clock;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, w] : workers_) list.push_back(w);
    idleTimeout = config_.IdleTimeout;
    pingTimeout = config_.PingTimeout;
    clock = config_.Clock;
  }
  for (const auto& w : list) {
    for (PythonChannel ch : {PythonChannel::FullAccess, PythonChannel::Managed}) {
      PythonWorkerSnapshot snap = w->PythonWorkerSnapshotOf(ch);
      if (snap.State == "busy") {
        emit("busy_skip", "active", {}, snap);
        continue;
      }
      if (snap.State != "idle") continue;
      const bool idleLongEnough =
          snap.LastActivityAt != base::Time{} && now >= snap.LastActivityAt && now - snap.LastActivityAt >= idleTimeout;
      if (idleLongEnough) {
        PythonIdleReapResult r = w->ReapIdlePythonWorker(now, idleTimeout, ch);
        if (r.Skipped && r.Reason == "busy") emit("busy_skip", "reap", {}, r.Snapshot);
        if (r.Reaped) emit("idle_reap", "idle", {}, r.Snapshot);
        continue;
      }
      auto [pctx, cancel] = base::WithTimeout(ctx, pingTimeout, *clock);
      PythonPingResult p = w->TryPingPythonWorker(pctx, ch);
      cancel();
      if (p.Err && cancellation(p.Err) && ctx.Err()) return;
      if (p.Err || !p.Responded) {
        if (p.Skipped && p.Reason == "busy") {
          emit("busy_skip", "ping", {}, p.Snapshot);
        } else {
          emit("ping_fail", "failure", {}, p.Snapshot);
          (void)w->ReapIdlePythonWorker(now, base::Duration::zero(), ch);  // forced: the next request starts afresh
        }
      } else if (p.Skipped && p.Reason == "busy") {
        emit("busy_skip", "ping", {}, p.Snapshot);
      }
    }
  }
}

PythonWorkerSupervisor::memorySample PythonWorkerSupervisor::refreshAvailableMemory(const base::Context& ctx,
                                                                                    base::Time now) {
  AvailableMemorySampler sampler;
  base::Duration ttl;
  {
    std::lock_guard g(mu_);
    sampler = config_.Sampler;
    ttl = config_.MemoryCacheTTL;
  }
  {
    std::lock_guard g(memoryMu_);
    if (memoryAt_ != base::Time{} && now >= memoryAt_ && now - memoryAt_ < ttl) return {memoryBytes_, memoryKnown_};
  }
  auto got = sampler(ctx);
  std::lock_guard g(memoryMu_);
  memoryAt_ = now;
  memoryBytes_ = got ? *got : 0;
  memoryKnown_ = got.has_value();
  return {memoryBytes_, memoryKnown_};
}

base::Error PythonWorkerSupervisor::AdmitPython(const base::Context& ctx) {
  const base::Clock* clock;
  {
    std::lock_guard g(mu_);
    clock = config_.Clock;
  }
  memorySample m = refreshAvailableMemory(ctx, clock->Now());
  uint64_t threshold;
  {
    std::lock_guard g(mu_);
    threshold = config_.MemoryThreshold;
  }
  if (m.known && m.bytes < threshold) {
    emit("low_memory", "valid_sample", {}, {});
    emit("admission_denied", "low_memory", {}, {});
    emitRuntimeDiagnostic({.Event = "python.memory_admission.rejected",
                           .Reason = "low_memory",
                           .State = "admission_rejected"});
    return ErrPythonAdmissionDeferred;
  }
  emit("admission", "allowed", {}, {});
  return {};
}

void PythonWorkerSupervisor::onWorkerLifecycle(const PythonLifecycleEvent& ev) {
  if (ev.Type == "ping") {
    if (ev.Reason == "failure") emit("ping_fail", "failure", {}, ev.Snapshot);
  } else if (ev.Type == "worker_reaped") {
    if (ev.Reason == "idle_reap") emit("idle_reap", "idle", {}, ev.Snapshot);
  } else if (ev.Type == "worker_started") {
    const bool restarted = ev.Reason == "restart" || ev.Reason == "idle_reap" || ev.Snapshot.RestartCount > 0;
    emit(restarted ? "restarted" : "started", ev.Reason, ev.Duration, ev.Snapshot);
  } else if (ev.Type == "worker_start_failed") {
    emit("start_failed", "failure", ev.Duration, ev.Snapshot);
  }
}

void PythonWorkerSupervisor::emit(std::string_view type, std::string_view reason, base::Duration d,
                                  const PythonWorkerSnapshot& snap) {
  PythonWorkerSupervisorObserver observer;
  {
    std::lock_guard g(mu_);
    observer = config_.Observer;
  }
  if (!observer) return;
  observer({std::string(type), std::string(reason), snap.State, snap.FailureCategory, snap.RestartCount,
            snap.IdleReapCount, d});
}

void PythonWorkerSupervisor::emitRuntimeDiagnostic(const RuntimeDiagnostic& d) {
  RuntimeDiagnosticObserverFunc observer;
  {
    std::lock_guard g(mu_);
    observer = config_.RuntimeDiagnosticObserver;
  }
  rer_over::pkg::logs::WithFields({"event", d.Event, "reason", d.Reason, "state", d.State, "count", d.Count})
      ->Info("python runtime diagnostic");
  if (observer) observer(d);
}

}  // namespace quillo::core::runs
