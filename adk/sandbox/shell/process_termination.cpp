// Ending tasks: kills of a task's process domain, the exit record, the kill-wait window, timed
// removal, shutdown with its final pass, and the process-tree kill.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "adk/sandbox/shell/process_internal.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/kept_heap.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::shell {

namespace {

namespace logs = rer_over::pkg::logs;

bool isNoSuchProcess(const base::Error& err) {
  auto e = base::As<base::ErrnoError>(err);
  return e && e->Code() == ESRCH;
}

// setDiagnosticLocked keeps a task's diagnostic within the fixed texts.
void setDiagnosticLocked(ProcessManager::managedProcess& mp, std::string_view text) {
  static const std::set<std::string, std::less<>> fixed = {
      std::string(DiagTerminationRequested), std::string(DiagKillWaitTimeout), std::string(DiagShutdownKillFailed),
      std::string(DiagShutdownTimeout),      std::string(DiagStatusUnknown),   std::string(DiagVolumeExceeded),
      DiagInteractivePrompt};
  std::string value;
  // A child ended by a signal nobody asked for is told by that signal ("signal: killed").
  if (!text.empty())
    value = fixed.contains(text) || text.starts_with("signal: ") ? std::string(text)
                                                                 : std::string(DiagStatusUnknown);
  mp.err = value;
  mp.info.Error = value;
}

std::string_view unconfirmedReason(std::string_view text) {
  if (text == DiagKillWaitTimeout) return "kill_wait_timeout";
  if (text == DiagShutdownKillFailed) return "shutdown_kill_failure";
  if (text == DiagShutdownTimeout) return "shutdown_timeout";
  return "unknown";
}

// groupOf is the process group of pid as /proc records it.
std::optional<int> groupOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  char state;
  int ppid, pgrp;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return pgrp;
}

// killProcessGroupMembers kills a group's members one by one, found in the process table.
base::Error killProcessGroupMembers(int pgid) {
  DIR* d = ::opendir("/proc");
  if (!d) return base::Errorf("enumerate process group %d members: %w", pgid, base::PathErr("open", "/proc", errno));
  std::vector<int> members;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (groupOf(static_cast<int>(pid)) == pgid) members.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  bool killed = false;
  std::vector<base::Error> errs;
  for (int pid : members) {
    if (::getpgid(pid) != pgid) continue;  // it left the group, or ended, since the table was read
    if (::kill(pid, SIGKILL) == 0) {
      killed = true;
    } else if (errno != ESRCH) {
      errs.push_back(base::Errorf("kill process group %d member %d: %w", pgid, pid, base::Errno(errno)));
    }
  }
  if (!killed && errs.empty()) return base::Errno(ESRCH);
  return base::Join(std::move(errs));
}

base::Error killProcessGroup(int pid) {
  if (::kill(-pid, SIGKILL) == 0) return {};
  const int e = errno;
  if (e == ESRCH) return base::Errno(ESRCH);
  if (e == EPERM) {
    base::Error members = killProcessGroupMembers(pid);
    if (!members) return {};
    return base::Errorf("kill process group %d: %w", -pid, base::Join(base::Errno(EPERM), members));
  }
  return base::Errorf("kill process group %d: %w", -pid, base::Errno(e));
}

}  // namespace

base::Error KillProcessTree(int pid) {
  if (pid <= 0) return {};
  std::vector<base::Error> errs;
  if (auto err = killProcessGroup(pid); err && !isNoSuchProcess(err)) errs.push_back(err);
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
    errs.push_back(base::Errorf("kill process %d: %w", pid, base::Errno(errno)));
  return base::Join(std::move(errs));
}

base::Error ProcessManager::KillForSession(const std::string& sessionID, const std::string& taskID) {
  return kill(taskID, sessionID, nullptr);
}

base::Error ProcessManager::kill(const std::string& taskID, const std::string& sessionID, const managedProcess* given) {
  std::shared_ptr<managedProcess> mp;
  bool made = false;
  base::Duration d{};
  {
    std::lock_guard l(mu_);
    auto it = processes_.find(taskID);
    if (it != processes_.end() && (given ? it->second.get() == given : it->second->ownerSessionID == sessionID))
      mp = it->second;
    if (!mp) return base::Errorf("task %s not found", taskID);
    if (mp->info.Status != StatusRunning)
      return base::Errorf("task %s is not running (status: %s)", taskID, mp->info.Status);
    made = markTerminationRequestedLocked(mp);
    d = processDiagnosticDuration(*mp);
  }
  if (made) emitProcessDiagnostic("bash.termination.requested", "termination_requested", "termination_requested", d, 0);
  terminateExecution(mp);
  return {};
}

bool ProcessManager::markTerminationRequestedLocked(const std::shared_ptr<managedProcess>& mp) {
  if (!mp || mp->finalized || mp->info.Status == StatusTerminationRequested) return false;
  mp->info.Status = std::string(StatusTerminationRequested);
  mp->info.ExitCode = -1;
  setDiagnosticLocked(*mp, DiagTerminationRequested);
  markKilledLocked(mp);
  return true;
}

void ProcessManager::markKilledLocked(const std::shared_ptr<managedProcess>& mp) {
  if (mp->killed) return;
  mp->killed = true;
  mp->killedCh.Fire();
  const base::Duration window = killWaitTimeout_ > base::Duration::zero() ? killWaitTimeout_ : std::chrono::seconds(15);
  std::weak_ptr<ProcessManager> self = weak_from_this();
  std::weak_ptr<managedProcess> task = mp;
  mp->killWaitTimer = clock().AfterFunc(window, [self, task] {
    auto m = self.lock();
    auto p = task.lock();
    if (m && p) m->markTerminationUnconfirmed(p, DiagKillWaitTimeout);
  });
}

void ProcessManager::markTerminationUnconfirmed(const std::shared_ptr<managedProcess>& mp, std::string_view text) {
  bool first = false;
  base::Duration d{};
  {
    std::lock_guard l(mu_);
    if (mp->finalized) return;
    if (!mp->terminationUnconfirmed) {
      first = true;
      mp->terminationUnconfirmed = true;
      mp->info.Status = std::string(StatusTerminationUnconfirmed);
      mp->info.ExitCode = -1;
    }
    setDiagnosticLocked(*mp, text);
    d = processDiagnosticDuration(*mp);
  }
  if (!first) return;
  mp->terminationUnconfirmedCh.Fire();
  emitProcessDiagnostic("bash.termination.unconfirmed", unconfirmedReason(text), "termination_unconfirmed", d, 0);
}

void ProcessManager::terminateExecution(const std::shared_ptr<managedProcess>& mp) {
  if (!mp->runtimeProcess) return;
  std::function<base::Error(int)> killFn;
  {
    std::lock_guard l(mu_);
    killFn = killTree_;
  }
  tasks_.Go([this, mp, killFn] { (void)killDomainWith(mp, killFn); });  // the reaper watches for the exit
}

base::Error ProcessManager::killDomainWith(const std::shared_ptr<managedProcess>& mp,
                                           const std::function<base::Error(int)>& killFn) {
  std::lock_guard l(mp->domainReleaseMu);
  if (mp->domainReleased.load()) return {};
  base::Error err;
  if (mp->runtimeProcess) {
    if (!mp->runtimeProcess->Kill) {
      mp->domainReleased = true;
      releaseSpentLocked(*mp);
      return {};
    }
    err = mp->runtimeProcess->Kill();
  } else {
    err = (killFn ? killFn : KillProcessTree)(static_cast<int>(mp->info.PID));
  }
  if (!err) {
    mp->domainReleased = true;
    releaseSpentLocked(*mp);
  }
  return err;
}

void ProcessManager::releaseSpentLocked(managedProcess& mp) {
  if (!mp.domainReleased.load() || !mp.runtimeProcess || !mp.outputPump.Fired()) return;
  {
    std::lock_guard l(mu_);
    if (!mp.finalized) return;
  }
  // Nothing calls them any more: the exit is recorded, the streams are closed and the domain is
  // gone. What they hold (the sandbox's hand on the child, its wait state) goes with them.
  std::lock_guard l(mp.streamsMu);
  auto& h = *mp.runtimeProcess;
  h.AbortOutput = nullptr;
  h.Wait = nullptr;
  h.Kill = nullptr;
  h.ExitCode = nullptr;
  h.Signal = nullptr;
  h.Resize = nullptr;
}

void ProcessManager::finish(const std::shared_ptr<managedProcess>& mp, const base::Error& waitErr) {
  TerminationReason reason;
  base::CancelFunc cancel;
  {
    std::lock_guard l(mu_);
    reason = mp->watchdogReason;
    cancel = std::move(mp->watchdogCancel);
    mp->watchdogCancel = nullptr;
  }
  if (cancel) cancel();
  {
    std::lock_guard l(mp->tickMu);
    (void)mp->tick.Stop();
    mp->tick = base::Timer();  // its watchdog and token go with it
  }
  const std::string head = mp->collector->Head(mp->collector->InlineReadLimit());
  {
    base::KeptScope kept;  // the output is kept with the record, as long as it is
    std::string output = formatProcessOutput(head);
    std::lock_guard l(mu_);
    mp->output = std::move(output);
  }
  mp->collector->ClosePersisted();
  if (auto err = mp->script->remove()) {
    logs::WithFields({"component", "exec", "operation", "process.cleanup", "stage", "remove_script", "err",
                      rer_over::pkg::diagnosticlog::SafeError(err)})
        ->Warn("temporary script cleanup failed after process exit; command result preserved");
  }
  mp->script.reset();
  mp->filters.reset();  // the pump lets go of its own hold when its streams end

  int64_t code = 0;
  std::string_view diag;
  std::string signalText;
  int endSignal = 0;
  auto recorded = [&] {
    std::optional<int> c;
    if (mp->runtimeProcess && mp->runtimeProcess->ExitCode) c = mp->runtimeProcess->ExitCode();
    if (c) {
      code = *c;
    } else {
      code = -1;
      diag = DiagStatusUnknown;
    }
  };
  if (reason == ReasonStallTimeout) {
    code = 1;
    diag = DiagInteractivePrompt;
  } else if (reason == ReasonVolumeExceeded) {
    code = 137;
    diag = DiagVolumeExceeded;
  } else if (auto exit = base::As<pty::ExitError>(waitErr)) {
    code = WIFEXITED(exit->WaitStatus()) ? WEXITSTATUS(exit->WaitStatus()) : -1;
    if (WIFSIGNALED(exit->WaitStatus())) {
      // As a shell reports it: 128 and the signal's number, and the signal named.
      endSignal = WTERMSIG(exit->WaitStatus());
      code = 128 + endSignal;
      signalText = exit->Text();
    }
  } else if (waitErr || mp->runtimeProcess) {
    recorded();
  }

  bool discard;
  {
    std::lock_guard l(mu_);
    const bool running = mp->info.Status == StatusRunning;
    // A signal that the manager sent itself is a termination as asked, told as before; one from
    // elsewhere is the task's end.
    if (!running && endSignal != 0) {
      endSignal = 0;
      code = -1;
    }
    setDiagnosticLocked(*mp, endSignal != 0 ? std::string_view(signalText) : diag);
    mp->info.ExitCode = code;
    mp->finalized = true;
    mp->terminationUnconfirmed = false;
    mp->endSignal = endSignal;
    if (running && endSignal != 0) {
      mp->info.Status = std::string(StatusKilled);
    } else if (running) {
      mp->info.Status = std::string(StatusCompleted);
    } else if (mp->info.Status == StatusTerminationRequested ||
               mp->info.Status == StatusTerminationUnconfirmed) {
      mp->info.Status = std::string(StatusKilled);
    }
    (void)mp->killWaitTimer.Stop();
    discard = mp->discardOutput;
    if (discard) {
      auto it = processes_.find(mp->info.TaskID);
      if (it != processes_.end() && it->second == mp) processes_.erase(it);
    }
  }
  // The retention timer is set before the waiters hear of the end: an awaiter that then drops the
  // manager (and its clock) finds nothing of it still at work.
  if (!discard) scheduleCompletedCleanup(mp);
  {
    std::lock_guard l(mp->domainReleaseMu);
    releaseSpentLocked(*mp);
  }
  mp->done.Fire();
  if (discard) cleanupCompletedProcessOutput(mp);
}

void ProcessManager::scheduleCompletedCleanup(const std::shared_ptr<managedProcess>& mp) {
  base::Duration retention;
  {
    std::lock_guard l(mu_);
    retention = completedRetention_;
  }
  if (retention <= base::Duration::zero()) return;
  base::KeptScope kept;  // the timer waits as long as the record is kept
  std::weak_ptr<ProcessManager> self = weak_from_this();
  std::weak_ptr<managedProcess> task = mp;
  (void)clock().AfterFunc(retention, [self, task] {
    auto m = self.lock();
    auto p = task.lock();
    if (!m || !p) return;
    std::lock_guard l(m->mu_);
    auto it = m->processes_.find(p->info.TaskID);
    if (it != m->processes_.end() && it->second == p && p->finalized && p->domainSettledLocked())
      m->processes_.erase(it);
  });
}

void ProcessManager::cleanupCompletedProcessOutput(const std::shared_ptr<managedProcess>& mp) {
  if (!mp->collector) return;
  bool finalized, detached;
  {
    std::lock_guard l(mu_);
    finalized = mp->finalized;
    detached = mp->detached;
  }
  if (finalized && !detached && !mp->collector->ShouldRetainPersistedOutput()) {
    mp->collector->RemovePersisted();
  } else {
    mp->collector->ClosePersisted();
  }
}

void ProcessManager::Cleanup() {
  std::vector<std::shared_ptr<managedProcess>> noted;
  {
    std::lock_guard l(mu_);
    for (auto it = processes_.begin(); it != processes_.end();) {
      auto& mp = it->second;
      if (mp->done.Fired() && mp->domainSettledLocked()) {
        if (mp->finalized && mp->collector) noted.push_back(mp);
        it = processes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& mp : noted) cleanupCompletedProcessOutput(mp);
}

void ProcessManager::ReleaseTaskDomainForSession(const std::string& sessionID, const std::string& taskID) {
  std::shared_ptr<managedProcess> mp;
  std::function<base::Error(int)> killFn;
  {
    std::lock_guard l(mu_);
    mp = findLocked(sessionID, taskID);
    if (!mp) return;
    killFn = killTree_;
  }
  (void)killDomainWith(mp, killFn);  // what the command left behind is gone or beyond reach either way
}

base::Error ProcessManager::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::unique_lock l(lifecycleMu_);
      closed_ = true;
    }
    closeErr_ = shutdown();
  });
  return closeErr_;
}

base::Error ProcessManager::shutdown() {
  std::vector<std::shared_ptr<managedProcess>> noted, list;
  std::vector<std::pair<std::shared_ptr<managedProcess>, base::Duration>> requested;
  std::function<base::Error(int)> killFn;
  {
    std::lock_guard l(mu_);
    for (auto it = processes_.begin(); it != processes_.end();) {
      auto mp = it->second;
      if (mp->finalized && mp->domainSettledLocked()) {
        if (mp->collector) noted.push_back(mp);
        it = processes_.erase(it);
        continue;
      }
      mp->discardOutput = true;
      if (mp->finalized || mp->terminationUnconfirmed) {
        markKilledLocked(mp);
      } else if (markTerminationRequestedLocked(mp)) {
        requested.emplace_back(mp, processDiagnosticDuration(*mp));
      }
      list.push_back(mp);
      ++it;
    }
    killFn = killTree_;
  }
  for (auto& mp : noted) cleanupCompletedProcessOutput(mp);
  noted.clear();
  for (auto& [mp, d] : requested)
    emitProcessDiagnostic("bash.termination.requested", "termination_requested", "termination_requested", d, 0);
  base::Error err = finalShutdownPass(list, killFn ? killFn : KillProcessTree);
  {
    std::lock_guard l(mu_);
    for (auto& mp : list) {
      auto it = processes_.find(mp->info.TaskID);
      if (it != processes_.end() && it->second == mp && mp->finalized && mp->domainSettledLocked()) {
        if (mp->collector) noted.push_back(mp);
        processes_.erase(it);
      }
    }
  }
  for (auto& mp : noted) cleanupCompletedProcessOutput(mp);
  return err;
}

base::Error ProcessManager::finalShutdownPass(std::vector<std::shared_ptr<managedProcess>> list,
                                              const std::function<base::Error(int)>& killFn) {
  if (list.empty()) return {};
  const base::Time start = clock().Now();
  const base::Duration window = killWaitDuration();
  struct passState {
    std::mutex m;
    std::condition_variable cv;
    uint64_t gen = 0;
    std::deque<std::pair<std::shared_ptr<managedProcess>, base::Error>> results;
  };
  auto st = std::make_shared<passState>();
  auto poke = [st] {
    {
      std::lock_guard l(st->m);
      ++st->gen;
    }
    st->cv.notify_all();
  };
  for (auto& mp : list) {
    tasks_.Go([this, mp, killFn, st] {
      base::Error err = killDomainWith(mp, killFn);
      {
        std::lock_guard l(st->m);
        st->results.emplace_back(mp, err);
        ++st->gen;
      }
      st->cv.notify_all();
    });
  }
  internal::clockTimer deadline(clock(), window);
  std::vector<base::Subscription> subs;
  subs.push_back(deadline.fired().OnFire(poke));
  for (auto& mp : list) subs.push_back(mp->done.OnFire(poke));

  std::set<managedProcess*> pending;
  for (auto& mp : list) pending.insert(mp.get());
  for (;;) {
    uint64_t seen;
    std::deque<std::pair<std::shared_ptr<managedProcess>, base::Error>> results;
    {
      std::lock_guard l(st->m);
      seen = st->gen;
      results.swap(st->results);
    }
    for (auto& [mp, err] : results) {
      if (!err) continue;
      markTerminationUnconfirmed(mp, DiagShutdownKillFailed);
      emitProcessDiagnostic("bash.shutdown_retry.failed", "shutdown_kill_failure", "shutdown_retry",
                            clock().Now() - start, 1);
      if (killDomainWith(mp, killFn)) markTerminationUnconfirmed(mp, DiagShutdownKillFailed);
    }
    {
      std::lock_guard l(mu_);
      for (auto& mp : list) {
        if (mp->finalized && mp->domainSettledLocked()) pending.erase(mp.get());
      }
    }
    if (pending.empty()) return {};
    if (deadline.fired().Fired()) {
      emitProcessDiagnostic("bash.shutdown_retry.failed", "shutdown_timeout", "shutdown_retry", clock().Now() - start,
                            pending.size());
      std::vector<std::shared_ptr<managedProcess>> unsettled;
      {
        std::lock_guard l(mu_);
        for (auto& mp : list) {
          if (pending.contains(mp.get()) && !(mp->finalized && mp->domainSettledLocked())) unsettled.push_back(mp);
        }
      }
      int marked = 0;
      for (auto& mp : unsettled) {
        bool finalized;
        {
          std::lock_guard l(mu_);
          finalized = mp->finalized;
        }
        markTerminationUnconfirmed(mp, DiagShutdownTimeout);
        if (!finalized) ++marked;
      }
      if (marked > 0) return base::Error(std::make_shared<ProcessShutdownError>(marked));
      return {};
    }
    std::unique_lock l(st->m);
    st->cv.wait(l, [&] { return st->gen != seen; });
  }
}

std::vector<std::shared_ptr<processCleanupHandle>> ProcessManager::TerminationHandles() {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<processCleanupHandle>> out;
  for (const auto& [id, mp] : processes_) out.push_back(std::make_shared<processCleanupHandle>(weak_from_this(), id));
  return out;
}

base::Error processCleanupHandle::Close() {
  auto m = manager_.lock();
  if (!m) return {};
  return m->retryTerminate(taskID_);
}

base::Error ProcessManager::retryTerminate(const std::string& taskID) {
  std::shared_ptr<managedProcess> mp;
  std::function<base::Error(int)> killFn;
  {
    std::lock_guard l(mu_);
    auto it = processes_.find(taskID);
    if (it == processes_.end()) return {};
    if (it->second->finalized && it->second->domainSettledLocked()) {
      processes_.erase(it);
      return {};
    }
    mp = it->second;
    killFn = killTree_;
  }
  return finalShutdownPass({mp}, killFn ? killFn : KillProcessTree);
}

base::Error ProcessManager::PersistPIDFileForSession(const std::string& sessionID, const std::string& taskID,
                                                     const std::string& path) {
  int64_t pid;
  {
    std::lock_guard l(mu_);
    auto mp = findLocked(sessionID, taskID);
    if (!mp) return base::Errorf("task %s not found", taskID);
    pid = mp->info.PID;
  }
  return base::fs::WriteFile(path, std::to_string(pid), 0644);
}

}  // namespace adk::sandbox::shell
