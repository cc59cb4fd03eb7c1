// The state of one run's forwarder, shared by the receive loop, the terminal resolution and the
// finish sequence (all on the forwarder's task).
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "quillo/core/runpipeline/pipeline.h"

namespace quillo::core::runpipeline {

// idOnlyRunEnd is the run.end made for a run whose events held none: its record with the run's id
// alone, so that its figures (agent time, credits) are there, at zero, as in every run.end.
RunUIEvent idOnlyRunEnd(const std::string& runID, int64_t createTime = 0);

class runForwarder {
 public:
  runForwarder(RunPipeline& pl, base::Context ctx, std::string sessionID, std::string runID,
               TurnPtr runInput)
      : pl_(pl),
        ctx_(std::move(ctx)),
        out_(base::WithoutCancel(ctx_)),
        sessionID_(std::move(sessionID)),
        runID_(std::move(runID)),
        runInput_(std::move(runInput)) {}

  // run reads the run's events to their end, resolves the outcome and finishes the run.
  base::Error run(runapi::RunEventSource& events);
  // begin, handle and end are the same as steps, for a run that hands its items as they come:
  // begin once, handle for each item in order, end once after the last (failed: what stopped the
  // items early, which leaves the outcome unresolved); the finish sequence runs in end, or as an
  // exception leaves it.
  void begin();
  void handle(RunEvent item);
  base::Error end(const base::Error& failed);

 private:
  void resolveTerminal();
  // settleSkillComponents settles the run's skill directives and ends the open components of
  // registered skill types for rt.
  void settleSkillComponents(RunTerminal rt);
  void finish();
  void flushDW();
  // finalizeSteers settles the steers the run did not take; their failures are stored with times
  // after `after` (the run's terminal events' latest), so that they read after the run's end.
  void finalizeSteers(bool pending, int64_t after = 0);
  bool runInputCompact() const;
  void logRecommendationDecision(std::string_view reason);

  RunPipeline& pl_;
  base::Context ctx_;
  // out_ is what the forwarder stores and sends under: the run's values without its cancellation,
  // so that an interrupted run's end is still stored and delivered.
  base::Context out_;
  std::string sessionID_;
  std::string runID_;
  TurnPtr runInput_;  // null for none

  base::Error runErr_;
  base::Error forwardErr_;
  // Failures of side work that must not decide the run's outcome (a token usage notification).
  base::Error sideErr_;
  std::vector<RunUIEvent> terminal_;
  std::vector<std::optional<RunUIEvent>> delivery_;
  std::vector<openComponent> open_;
  bool awaitingInteraction_ = false;
  bool forceStopped_ = false;
  std::string cancelReason_;
  std::string errorStack_;
  std::string subscriptionEndReason_ = "failed";
  AnswerAccumulator answers_;
  base::Time start_;
  std::shared_ptr<RunDWAccumulator> dw_;
  std::shared_ptr<runapi::skillRunSlot> skillSlot_;
  RunTerminalOutcome outcome_;
  base::Error hintErr_;
  // The terminal group's refused write, as the client is told of it after the run.end: a run the
  // store did not take is never shown as a plain end.
  base::Error historyErr_;
  bool noChargeHint_ = false;
  bool pending_ = false;
  bool completed_ = false;
  bool steersFinalized_ = false;
};

std::string mapCancellationSource(std::string_view source);

}  // namespace quillo::core::runpipeline
