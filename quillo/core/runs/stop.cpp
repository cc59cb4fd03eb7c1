// Ending runs from outside: interrupt, failure, drain and close. Each claims the run's terminal
// cause before it cancels, so that the run's status says who ended it.
#include "base/fmt.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/run_state.h"

namespace quillo::core::runs {

base::Error Manager::Interrupt(const std::string& sessionID) { return interruptIfMatch(sessionID, ""); }

base::Error Manager::InterruptIfMatch(const base::Context&, const std::string& sessionID, const std::string& runID) {
  return interruptIfMatch(sessionID, runID);
}

// The interrupts cancel after the manager's lock is let go, as Fail does: what the run's
// cancellation calls (its tasks' and tools' own watchers) may ask the manager again.
base::Error Manager::interruptIfMatch(const std::string& sessionID, const std::string& runID) {
  base::CancelFunc cancel;
  {
    std::lock_guard g(*mu_);
    auto it = runs_.find(sessionID);
    if (it == runs_.end())
      return base::Errorf("%w: no active run for session %s", runapi::ErrRunNotActive, sessionID);
    activeRun& a = *it->second;
    if (!runID.empty() && runID != a.run.RunID) return runapi::NewRunIDMismatchError(runID, a.run.RunID);
    if (a.run.Status != RunStatusRunning)
      return base::Errorf("%w: run is not running (status: %s)", runapi::ErrRunNotActive, a.run.Status);
    if (a.owner != terminalOwner::none)
      return base::Errorf("%w: run terminal is already owned", runapi::ErrRunNotActive);
    a.owner = terminalOwner::forceStop;
    a.cancelSource = RunCancellationSourceUser;
    deferredInputs_.erase(sessionID);
    cancel = a.cancelLifecycle;
  }
  cancel();
  return {};
}

base::Error Manager::InterruptAndWait(const base::Context& ctx, const std::string& sessionID) {
  base::Signal done;
  base::CancelFunc cancel;
  {
    std::lock_guard g(*mu_);
    auto it = runs_.find(sessionID);
    if (it == runs_.end()) return {};
    activeRun& a = *it->second;
    if (a.run.Status == RunStatusRunning && a.owner == terminalOwner::none) {
      deferredInputs_.erase(sessionID);
      a.owner = terminalOwner::forceStop;
      a.cancelSource = RunCancellationSourceUser;
      cancel = a.cancelLifecycle;
    }
    done = a.done;
  }
  if (cancel) cancel();
  base::Signal woke;
  base::Subscription s1 = done.OnFire([woke] { woke.Fire(); });
  base::Subscription s2 = ctx.Done().OnFire([woke] { woke.Fire(); });
  woke.Wait();
  if (done.Fired()) return {};
  return ctx.Err();
}

base::Error Manager::Fail(const std::string& sessionID, const std::string& runID, const base::Error& failure) {
  if (!failure) return base::New("fail run: nil failure");
  std::shared_ptr<activeRun> a;
  {
    std::lock_guard g(*mu_);
    auto it = runs_.find(sessionID);
    if (it == runs_.end() || it->second->run.RunID != runID || it->second->run.Status != RunStatusRunning)
      return base::Errorf("no active run %s for session %s", runID, sessionID);
    a = it->second;
    if (a->owner != terminalOwner::none) return base::New("run terminal is already owned");
    a->failureErr = base::Join(a->failureErr, failure);
    a->owner = terminalOwner::failure;
  }
  a->cancelLifecycle();
  a->closeRelayAbort();
  return {};
}

base::Error Manager::waitIdle(const base::Context& ctx) {
  if (auto err = startWG_.Wait(ctx)) return err;
  return wg_.Wait(ctx);
}

base::Error Manager::drain(const base::Context& ctx, std::string source, const std::function<base::Error()>& final) {
  std::vector<std::shared_ptr<activeRun>> collected;
  {
    std::lock_guard g(*mu_);
    if (closed_) return base::New("run manager closed");
    if (draining_) return ErrRunManagerDraining;
    draining_ = true;
    deferredInputs_.clear();
    for (auto& [id, a] : runs_) {
      if (a->run.Status != RunStatusRunning) continue;
      collected.push_back(a);
      if (a->owner == terminalOwner::none) {
        a->owner = terminalOwner::forceStop;
        a->cancelSource = source;
      }
    }
  }
  struct undrain {
    Manager& m;
    ~undrain() {
      std::lock_guard g(*m.mu_);
      m.draining_ = false;
    }
  } reopen{*this};
  for (auto& a : collected) a->cancelLifecycle();
  if (auto err = waitIdle(ctx)) {
    // The runs keep finishing in the background; their consumers see their queues end now.
    for (auto& a : collected) a->closeRelayAbort();
    return err;
  }
  return final ? final() : base::Error{};
}

base::Error Manager::DrainContext(const base::Context& ctx, const std::string& reason,
                                  const std::function<base::Error(const base::Context&)>& final) {
  std::string source = reason.empty() ? std::string(RunCancellationSourceLogout) : reason;
  return drain(ctx, std::move(source), final ? std::function<base::Error()>([&] { return final(ctx); }) : nullptr);
}

base::Error Manager::DrainAndRunContext(const base::Context& ctx, const std::function<base::Error()>& final) {
  return drain(ctx, std::string(RunCancellationSourceLogout), final);
}

base::Error Manager::CloseContext(const base::Context& ctx) {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard g(*mu_);
    closed_ = true;
    deferredInputs_.clear();
    for (auto& [id, a] : runs_) {
      if (a->run.Status == RunStatusRunning && a->owner == terminalOwner::none) {
        a->owner = terminalOwner::forceStop;
        a->cancelSource = RunCancellationSourceShutdown;
      }
      cancels.push_back(a->cancelLifecycle);
    }
  }
  for (auto& cancel : cancels) cancel();
  closeAbort_();
  return waitIdle(ctx);
}

}  // namespace quillo::core::runs
