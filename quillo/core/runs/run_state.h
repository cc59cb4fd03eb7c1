// The run manager's record of one registered run. Private to the package.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillo/core/runs/manager.h"

namespace quillo::core::runs::internal {

// terminalOwner records which terminal cause claimed a run first; once set it never changes.
enum class terminalOwner : uint8_t { none = 0, runEnd = 1, forceStop = 2, failure = 3 };

// activeRun: fields are guarded by the manager's mutex unless said otherwise.
struct activeRun final : runapi::ActiveRun {
  explicit activeRun(std::shared_ptr<std::mutex> managerMu) : mu(std::move(managerMu)) {}

  std::shared_ptr<std::mutex> mu;  // the manager's
  sessions::Run run;
  std::shared_ptr<sessions::Session> session;  // set at creation
  TurnPtr turn;                                 // set at creation

  // Set at creation: the lifecycle context (a child of the caller's), the agent context (its
  // child), and the relay's abort signal (a child of the manager's, which close cancels).
  base::Context lifecycleCtx;
  base::CancelFunc cancelLifecycle;
  base::Context agentCtx;
  base::CancelFunc cancelAgent;
  base::Context relayAbortCtx;
  base::CancelFunc closeRelayAbort;
  base::Context startCtx;  // set before the relay starts
  // relayStopCtx ends when the relay stops reading (or the manager closes): the agent's last
  // events stop waiting for room then.
  base::Context relayStopCtx;
  base::CancelFunc stopRelay;

  base::Signal done;       // the run is finished, or its start failed
  base::Signal relayDone;  // the relay has stopped
  std::once_flag finishOnce;
  std::atomic<bool> relayErrored{false};  // written by the relay before relayDone

  terminalOwner owner = terminalOwner::none;
  base::Error failureErr;
  std::string cancelSource;

  // The run's one consumer, handed over by its handle; the relay task takes it (guarded by
  // attachMu). attached fires when it is given (null when the handle was dropped).
  std::mutex attachMu;
  bool attachOpen = true;  // the relay still takes a consumer
  bool attachGiven = false;
  runapi::RunHandle::Consumer consumer;  // null: the handle was dropped, or items were given
  runapi::RunHandle::Items items;        // a consumer that takes the items as they come
  runapi::RunHandle::Done consumerDone;
  base::Signal attached;

  std::shared_ptr<RunInputQueue> inputQueue;  // null without steering
  std::optional<std::vector<queuedRunInput>> claimedDeferred;
  std::optional<base::Signal> steerAdmissionReady;  // with an input queue only
  std::once_flag steerAdmissionOnce;
  base::Error steerAdmissionErr;  // written once, before steerAdmissionReady fires

  void markSteerAdmissionReady(const base::Error& err) {
    if (!steerAdmissionReady) return;
    std::call_once(steerAdmissionOnce, [&] {
      steerAdmissionErr = err;
      steerAdmissionReady->Fire();
    });
  }

  sessions::Run Snapshot() const override {
    std::lock_guard g(*mu);
    return run;
  }
  base::Signal Done() const override { return done; }
};

}  // namespace quillo::core::runs::internal

namespace quillo::core::runs {
using internal::terminalOwner;
}
