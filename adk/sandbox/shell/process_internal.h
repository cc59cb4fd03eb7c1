// What the process manager's source files share: the task record and the waits on its signals.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/shell/collector.h"
#include "adk/sandbox/shell/process_manager.h"
#include "adk/sandbox/shell/script.h"
#include "adk/sandbox/shell/watchdog.h"
#include "base/clock.h"
#include "base/signal.h"

namespace adk::sandbox::shell {

struct ProcessManager::managedProcess {
  // Guarded by the manager's mu_.
  ProcessInfo info;
  std::string ownerSessionID;
  std::string output;
  int64_t outputLimit = 0;
  bool detached = false;
  bool finalized = false;
  bool terminationUnconfirmed = false;
  bool discardOutput = false;
  bool killed = false;
  int endSignal = 0;  // the signal that ended the task when nobody here asked for its end
  base::CancelFunc watchdogCancel;
  TerminationReason watchdogReason;
  std::string err;
  base::Timer killWaitTimer;

  // Set once by Start. Once the task is finished and its domain released, the handle keeps only
  // its pid and exit signal: its operations, and what they hold of the start, are let go.
  std::shared_ptr<pty::SpawnedProcess> runtimeProcess;
  std::unique_ptr<OutputCollector> collector;
  std::shared_ptr<privateShellScript> script;  // let go once finish has removed it

  // Each fires once.
  base::Signal outputPump;
  base::Signal done;
  base::Signal killedCh;
  base::Signal terminationUnconfirmedCh;

  // The pump's final release of the streams and a forced close of them never run together. The
  // filters are let go at finish.
  std::mutex streamsMu;
  // The output pump on the process loop (set by Start, stopped before the streams are closed) and
  // the filters it writes through; the exit's subscription and the watchdog's next tick.
  std::shared_ptr<void> filters;
  std::unique_ptr<pty::StreamPump> pump;
  base::Subscription exitSub;
  std::mutex tickMu;
  base::Timer tick;

  std::mutex domainReleaseMu;
  std::atomic<bool> domainReleased{false};

  // nextOutput fires at the next write into the collector (awaits with an output budget wait on it).
  // The signal is made only when an await asks for it: most tasks are never awaited so.
  base::Signal nextOutput() {
    std::lock_guard l(outMu);
    if (!outputGrew) outputGrew.emplace();
    return *outputGrew;
  }
  void notifyOutput() {
    std::optional<base::Signal> old;
    {
      std::lock_guard l(outMu);
      old.swap(outputGrew);
    }
    if (old) old->Fire();
  }

  bool domainSettledLocked() const { return domainReleased.load() || (!runtimeProcess && finalized); }

 private:
  std::mutex outMu;
  std::optional<base::Signal> outputGrew;
};

namespace internal {

// waitAny waits until one of the signals fires and returns the index of the first that has.
size_t waitAny(std::initializer_list<base::Signal> signals);

// clockTimer fires its signal after a time on the given clock; none for 0 or below when asked.
class clockTimer {
 public:
  clockTimer(const base::Clock& clock, base::Duration d, bool zeroIsNever = false);
  ~clockTimer() { (void)timer_.Stop(); }
  clockTimer(const clockTimer&) = delete;
  clockTimer& operator=(const clockTimer&) = delete;
  const base::Signal& fired() const { return fired_; }

 private:
  base::Signal fired_;
  base::Timer timer_;
};

}  // namespace internal

}  // namespace adk::sandbox::shell
