// The memory side of quillo_scripted_agent: the answer of the memory pipeline's phase-1 agent, and
// with QUILLO_TEST_CONSOLIDATION_DIGEST set a consolidation that publishes every loaded stage-1
// output under that digest; with QUILLO_TEST_PHASE1_HOLD set the phase-1 agent's runs hold until
// they are interrupted; with QUILLO_TEST_MOVABLE_CLOCK set the server runs on a clock that a run
// moves forward. Test program only.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "quillo/memory/pipeline/snapshot.h"

namespace quillo::core::sessions {
class RuntimeSessionRegistry;
}

namespace tests::e2e {

// ConsolidationDigestEnv names the digest of the test consolidation.
inline constexpr const char* ConsolidationDigestEnv = "QUILLO_TEST_CONSOLIDATION_DIGEST";
// PhaseHoldEnv, set, makes the phase-1 agent's runs hold until they are interrupted, so that a
// test can end the server while its stage-1 jobs run.
inline constexpr const char* PhaseHoldEnv = "QUILLO_TEST_PHASE1_HOLD";
// MovableClockEnv, set, gives the server's processor (and with it the memory pipeline) the movable
// clock: the system's, plus what the runs "clock +<seconds>" added.
inline constexpr const char* MovableClockEnv = "QUILLO_TEST_MOVABLE_CLOCK";

// MovableClock is the movable clock when the variable is set; null otherwise.
const base::Clock* MovableClock();
// AnswerClockRun moves the movable clock for a run "clock +<seconds>" and answers "clock moved";
// it says whether the run was one.
bool AnswerClockRun(const std::string& input, const std::function<void(const std::string&)>& text);

// TestConsolidation is the test consolidation when the variable is set (none otherwise), which the
// test program hands to the server it builds.
quillo::memory::pipeline::ConsolidatorFactory TestConsolidation();

// AnswerPhaseRun answers a run of a phase-1 session with a summary and a slug through text, and
// says whether the run was one.
bool AnswerPhaseRun(quillo::core::sessions::RuntimeSessionRegistry& sessions, const std::string& sessionID,
                    const std::function<void(const std::string&)>& text);
// HoldsPhaseRun says whether a run of a phase-1 session is to hold (PhaseHoldEnv).
bool HoldsPhaseRun(quillo::core::sessions::RuntimeSessionRegistry& sessions, const std::string& sessionID);
// HoldPhaseRun holds a phase-1 run until ctx ends (false) or a run "release phase runs" lets every
// held one go on (true: it answers as an unheld one does).
bool HoldPhaseRun(const base::Context& ctx);
// AnswerReleaseRun lets the held phase-1 runs go on for a run "release phase runs", answering
// "released"; it says whether the run was one.
bool AnswerReleaseRun(const std::string& input, const std::function<void(const std::string&)>& text);

}  // namespace tests::e2e
