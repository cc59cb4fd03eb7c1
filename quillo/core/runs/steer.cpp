// Steering a run: the input queue, steering admission and the inputs a run leaves for the next.
#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/run_state.h"

namespace quillo::core::runs {

// ---- input queue

base::Error RunInputQueue::enqueueFromRun(const std::string& steerID, const TurnPtr& turn,
                                          const std::function<base::Error()>& accept) {
  std::lock_guard g(mu_);
  if (!open_) return runapi::ErrRunNotSteerable;
  if (accept) {
    if (auto err = accept()) return err;
  }
  inputs_.push_back(queuedRunInput{steerID, turn});
  return {};
}

void RunInputQueue::preload(const std::vector<queuedRunInput>& inputs) {
  std::lock_guard g(mu_);
  inputs_.insert(inputs_.end(), inputs.begin(), inputs.end());
}

std::vector<queuedRunInput> RunInputQueue::Drain() {
  std::lock_guard g(mu_);
  return std::exchange(inputs_, {});
}

std::vector<queuedRunInput> RunInputQueue::DrainOrSeal() {
  std::lock_guard g(mu_);
  if (inputs_.empty()) open_ = false;
  return std::exchange(inputs_, {});
}

void RunInputQueue::Close() {
  std::lock_guard g(mu_);
  open_ = false;
}

bool RunInputQueue::Open() const {
  std::lock_guard g(mu_);
  return open_;
}

std::vector<queuedRunInput> RunInputQueue::closeAndTake() {
  std::lock_guard g(mu_);
  open_ = false;
  return std::exchange(inputs_, {});
}

void RunInputQueue::seal() {
  std::lock_guard g(mu_);
  open_ = false;
  inputs_.clear();
}

// ---- steering

base::Result<std::string> Manager::Steer(const std::string& sessionID, const std::string& runID,
                                         const TurnPtr& turn) {
  return steerWithID(sessionID, runID, "", false, nullptr, turn);
}

base::Result<std::string> Manager::SteerWithID(const std::string& sessionID, const std::string& runID,
                                               const std::string& steerID, const TurnPtr& turn,
                                               const std::function<base::Error(const std::string&)>& accepted) {
  return steerWithID(sessionID, runID, steerID, true, accepted, turn);
}

base::Result<std::string> Manager::steerWithID(const std::string& sessionID, const std::string& expectedRunID,
                                               const std::string& steerID, bool requireSteerID,
                                               const std::function<base::Error(const std::string&)>& accepted,
                                               const TurnPtr& turn) {
  if (auto err = runapi::validateSteerTurn(turn)) return std::unexpected(err);
  if (requireSteerID && base::TrimSpace(steerID).empty())
    return std::unexpected(base::Errorf("%w: steer_id is required", runapi::ErrInvalidSteerID));

  // check finds the session's running, unclaimed, steerable run of that id, with the manager mutex
  // held. A run whose start failed says so, even once the failure has claimed it.
  auto check = [&]() -> base::Result<std::shared_ptr<activeRun>> {
    auto it = runs_.find(sessionID);
    if (it == runs_.end() || it->second->run.Status != RunStatusRunning)
      return std::unexpected(runapi::ErrRunNotActive);
    const activeRun& a = *it->second;
    if (a.run.RunID == expectedRunID && a.steerAdmissionReady && a.steerAdmissionReady->Fired() &&
        a.steerAdmissionErr)
      return std::unexpected(base::Errorf("%w: run startup failed", runapi::ErrRunNotSteerable));
    if (a.owner != terminalOwner::none) return std::unexpected(runapi::ErrRunNotActive);
    if (it->second->run.RunID != expectedRunID)
      return std::unexpected(runapi::NewRunIDMismatchError(expectedRunID, it->second->run.RunID));
    if (!a.inputQueue) return std::unexpected(runapi::ErrRunNotSteerable);
    return it->second;
  };
  std::optional<base::Signal> admission;
  base::Signal lifecycleDone;
  {
    std::lock_guard g(*mu_);
    auto a = check();
    if (!a) return std::unexpected(a.error());
    admission = (*a)->steerAdmissionReady;
    lifecycleDone = (*a)->lifecycleCtx.Done();
  }
  // A run takes input only once its agent has started.
  if (admission && !admission->Fired()) {
    base::Signal woke;
    base::Subscription s1 = admission->OnFire([woke] { woke.Fire(); });
    base::Subscription s2 = lifecycleDone.OnFire([woke] { woke.Fire(); });
    woke.Wait();
    if (!admission->Fired()) return std::unexpected(runapi::ErrRunNotActive);
  }
  std::shared_ptr<RunInputQueue> queue;
  std::string runID;
  {
    std::lock_guard g(*mu_);
    auto a = check();
    if (!a) return std::unexpected(a.error());
    queue = (*a)->inputQueue;
    runID = (*a)->run.RunID;
  }
  // accepted stores the steer: it runs under the run's queue lock only, so that the other runs
  // (and this one's interrupt) do not wait for the store. A run that ended meanwhile has sealed
  // its queue, and the refusal says what ended it.
  auto err = queue->enqueueFromRun(steerID, turn, [&]() -> base::Error {
    return accepted ? accepted(runID) : base::Error{};
  });
  if (base::Is(err, runapi::ErrRunNotSteerable)) {
    std::lock_guard g(*mu_);
    if (auto a = check(); !a) return std::unexpected(a.error());
  }
  if (err) return std::unexpected(err);
  return runID;
}

// ---- deferred inputs

void Manager::claimDeferredInputsLocked(const std::string& sessionID, activeRun& a) {
  auto it = deferredInputs_.find(sessionID);
  if (it == deferredInputs_.end()) return;
  std::vector<queuedRunInput> inputs = std::move(it->second);
  deferredInputs_.erase(it);
  if (!a.inputQueue) return;
  a.inputQueue->preload(inputs);
  a.claimedDeferred = std::move(inputs);
}

std::vector<queuedRunInput> Manager::finalizeSteerInputs(const std::string& sessionID, const std::string& runID,
                                                         bool deferRemaining) {
  std::lock_guard g(*mu_);
  auto it = runs_.find(sessionID);
  if (it == runs_.end() || it->second->run.RunID != runID || !it->second->inputQueue) return {};
  activeRun& a = *it->second;
  std::vector<queuedRunInput> taken = a.inputQueue->closeAndTake();
  if (deferRemaining && a.cancelSource.empty() && a.owner == terminalOwner::runEnd && !taken.empty()) {
    deferredInputs_[sessionID] = std::move(taken);
    return {};
  }
  return taken;
}

void Manager::DiscardDeferredInputs(const std::string& sessionID) {
  std::lock_guard g(*mu_);
  deferredInputs_.erase(sessionID);
}

}  // namespace quillo::core::runs
