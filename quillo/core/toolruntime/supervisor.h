// PythonWorkerSupervisor watches the persistent Python workers of every live session of one
// account runtime: it reaps workers idle too long, pings the other idle ones (reaping one that does
// not answer) and admits new Python executions against the machine's available memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "adk/sandbox/pyworker/lifecycle.h"
#include "adk/sandbox/shell/diagnostics.h"
#include "base/error.h"

namespace quillo::core {
struct Config;
}

namespace quillo::core::runs {

// ErrPythonAdmissionDeferred refuses a Python execution while available memory is low.
extern const base::Error ErrPythonAdmissionDeferred;  // "python admission deferred: low available memory"

// The records of the Python workers, defined once with them.
using adk::sandbox::pyworker::PythonChannel;
using adk::sandbox::pyworker::PythonChannelName;
using adk::sandbox::pyworker::PythonIdleReapResult;
using adk::sandbox::pyworker::PythonLifecycleEvent;
using adk::sandbox::pyworker::PythonLifecycleObserver;
using adk::sandbox::pyworker::PythonPingResult;
using adk::sandbox::pyworker::PythonWorkerSnapshot;

// The runtime diagnostics of the shell runner and the Python workers.
using RuntimeDiagnostic = adk::sandbox::shell::RuntimeDiagnostic;
using RuntimeDiagnosticObserverFunc = adk::sandbox::shell::RuntimeDiagnosticObserverFunc;

// PythonRuntimeDiagnosticReceiver is offered by workers that report runtime diagnostics.
class PythonRuntimeDiagnosticReceiver {
 public:
  virtual ~PythonRuntimeDiagnosticReceiver() = default;
  virtual void SetPythonWorkerRuntimeDiagnosticObserver(RuntimeDiagnosticObserverFunc observer) = 0;
};

// PythonWorkerSupervised is what a session's context manager offers the supervisor.
class PythonWorkerSupervised {
 public:
  virtual ~PythonWorkerSupervised() = default;
  // Diagnostics is where the workers report their runtime diagnostics, or null when they report none.
  virtual PythonRuntimeDiagnosticReceiver* Diagnostics() { return nullptr; }
  virtual PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel ch) = 0;
  virtual PythonIdleReapResult ReapIdlePythonWorker(base::Time now, base::Duration idleTimeout, PythonChannel ch) = 0;
  // SetPythonWorkerLifecycleObserver installs the receiver of lifecycle events; null removes it.
  virtual void SetPythonWorkerLifecycleObserver(PythonLifecycleObserver observer) = 0;
  virtual PythonPingResult TryPingPythonWorker(const base::Context& ctx, PythonChannel ch) = 0;
};

struct PythonWorkerSupervisorEvent {
  std::string Type;
  std::string Reason;
  std::string State;
  std::string FailureCategory;
  uint64_t RestartCount = 0;
  uint64_t IdleReapCount = 0;
  base::Duration Duration{};
};
using PythonWorkerSupervisorObserver = std::function<void(const PythonWorkerSupervisorEvent&)>;

// AvailableMemorySampler returns the machine's available memory in bytes.
using AvailableMemorySampler = std::function<base::Result<uint64_t>(const base::Context&)>;

// DefaultAvailableMemory reads MemAvailable of /proc/meminfo.
base::Result<uint64_t> DefaultAvailableMemory(const base::Context& ctx);

// PythonWorkerSupervisorTicker delivers tick times until stopped.
class PythonWorkerSupervisorTicker {
 public:
  virtual ~PythonWorkerSupervisorTicker() = default;
  virtual base::Chan<base::Time>& C() = 0;
  virtual void Stop() = 0;
};
// NewClockTicker ticks every interval on clock; ticks that arrive while one waits are merged.
std::unique_ptr<PythonWorkerSupervisorTicker> NewClockTicker(const base::Clock& clock, base::Duration interval);

// DefaultPythonWorkerIdleTimeout is how long a session's Python worker may sit idle before the
// supervisor reclaims it, when the setting (sandbox.python_worker_idle_reclaim_seconds) is 0 or absent.
inline constexpr base::Duration DefaultPythonWorkerIdleTimeout = std::chrono::seconds(300);

struct PythonWorkerSupervisorConfig {
  base::Duration IdleTimeout{};           // DefaultPythonWorkerIdleTimeout when not positive
  base::Duration TickInterval{};          // 30 s when not positive
  base::Duration PingTimeout{};           // 3 s when not positive
  uint64_t MemoryThreshold = 0;           // 150 MiB when zero
  base::Duration MemoryCacheTTL{};        // 30 s when not positive
  AvailableMemorySampler Sampler;         // DefaultAvailableMemory when empty
  PythonWorkerSupervisorObserver Observer;
  RuntimeDiagnosticObserverFunc RuntimeDiagnosticObserver;
  const base::Clock* Clock = nullptr;     // the real clock when null
  std::function<std::unique_ptr<PythonWorkerSupervisorTicker>(base::Duration)> NewTicker;  // clock ticker when empty
};

// PythonWorkerSupervisorConfigFor takes the durations and threshold from the sandbox section of
// cfg (may be null); a setting that is not positive keeps the supervisor's default.
PythonWorkerSupervisorConfig PythonWorkerSupervisorConfigFor(const core::Config* cfg,
                                                             const base::Clock* clock = nullptr);

class PythonWorkerSupervisor {
 public:
  explicit PythonWorkerSupervisor(PythonWorkerSupervisorConfig config);
  ~PythonWorkerSupervisor();
  PythonWorkerSupervisor(const PythonWorkerSupervisor&) = delete;
  PythonWorkerSupervisor& operator=(const PythonWorkerSupervisor&) = delete;

  // Config is the configuration with its defaults applied.
  PythonWorkerSupervisorConfig Config() const;

  // Register watches worker under sessionID, replacing (and detaching) a worker registered there.
  void Register(const std::string& sessionID, std::shared_ptr<PythonWorkerSupervised> worker);
  void Unregister(const std::string& sessionID);
  void SetAvailableMemorySampler(AvailableMemorySampler sampler);
  void SetObserver(PythonWorkerSupervisorObserver observer);
  void SetRuntimeDiagnosticObserver(RuntimeDiagnosticObserverFunc observer);

  // Start runs the tick loop (once) under ctx, until ctx ends or Stop; Stop ends it, waits for it,
  // and detaches every worker.
  void Start(const base::Context& ctx);
  void Stop();
  // Tick runs one tick at now; an ended ctx cuts it short.
  void Tick(const base::Context& ctx, base::Time now);
  // AdmitPython: no error when a Python execution may start, else ErrPythonAdmissionDeferred; ctx
  // is the asking request's (it reaches the memory sampler).
  base::Error AdmitPython(const base::Context& ctx);

 private:
  struct memorySample {
    uint64_t bytes = 0;
    bool known = false;
  };
  memorySample refreshAvailableMemory(const base::Context& ctx, base::Time now);
  void onWorkerLifecycle(const PythonLifecycleEvent& ev);
  void emit(std::string_view type, std::string_view reason, base::Duration d, const PythonWorkerSnapshot& snap);
  void emitRuntimeDiagnostic(const RuntimeDiagnostic& d);
  void detach(const std::shared_ptr<PythonWorkerSupervised>& worker);
  void attach(const std::shared_ptr<PythonWorkerSupervised>& worker, const RuntimeDiagnosticObserverFunc& diag);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PythonWorkerSupervised>> workers_;
  PythonWorkerSupervisorConfig config_;
  bool started_ = false;
  base::CancelFunc runCancel_;
  std::jthread loop_;

  std::mutex memoryMu_;
  base::Time memoryAt_{};
  uint64_t memoryBytes_ = 0;
  bool memoryKnown_ = false;
};

}  // namespace quillo::core::runs
