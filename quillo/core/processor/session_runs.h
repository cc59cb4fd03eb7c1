// What session deletion and account transitions need of the run manager beyond RunManager: stopping
// one session's run and waiting for it, and draining every run before a final step. A run manager
// offers it by implementing SessionRunStopper beside RunManager; the processor finds it with a
// dynamic cast of the installed run manager.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

class SessionRunStopper {
 public:
  virtual ~SessionRunStopper() = default;
  // InterruptAndWait: when the session has a running run that is not already being interrupted,
  // its deferred inputs are dropped, it is marked as interrupted by the user and cancelled; then
  // the call waits until the session's active run has ended (success) or ctx ends (ctx's error).
  virtual base::Error InterruptAndWait(const base::Context& ctx, const std::string& sessionID) = 0;
  // DiscardDeferredInputs drops the run inputs the session still keeps for a later run.
  virtual void DiscardDeferredInputs(const std::string& sessionID) = 0;
  // DrainContext cancels every running run with the cancellation reason, refuses new runs while it
  // lasts, waits until all runs have ended and then runs final (when given), returning its error.
  // When ctx ends before the runs do, it returns ctx's error and final does not run.
  virtual base::Error DrainContext(const base::Context& ctx, const std::string& reason,
                                   const std::function<base::Error(const base::Context&)>& final) = 0;
};

// sessionRunStopper: the installed run manager's SessionRunStopper, or none.
inline std::shared_ptr<SessionRunStopper> sessionRunStopper(const std::shared_ptr<RunManager>& runs) {
  return std::dynamic_pointer_cast<SessionRunStopper>(runs);
}

}  // namespace quillo::core::processor
