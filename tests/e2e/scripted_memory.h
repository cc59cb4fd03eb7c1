// The memory side of quillo_scripted_agent: the answer of the memory pipeline's phase-1 agent, and
// with QUILLO_TEST_CONSOLIDATION_DIGEST set a consolidation that publishes every loaded stage-1
// output under that digest. Test program only.
#pragma once

#include <functional>
#include <string>

#include "quillo/memory/pipeline/snapshot.h"

namespace quillo::core::sessions {
class RuntimeSessionRegistry;
}

namespace tests::e2e {

// ConsolidationDigestEnv names the digest of the test consolidation.
inline constexpr const char* ConsolidationDigestEnv = "QUILLO_TEST_CONSOLIDATION_DIGEST";

// TestConsolidation is the test consolidation when the variable is set (none otherwise), which the
// test program hands to the server it builds.
quillo::memory::pipeline::ConsolidatorFactory TestConsolidation();

// AnswerPhaseRun answers a run of a phase-1 session with a summary and a slug through text, and
// says whether the run was one.
bool AnswerPhaseRun(quillo::core::sessions::RuntimeSessionRegistry& sessions, const std::string& sessionID,
                    const std::function<void(const std::string&)>& text);

}  // namespace tests::e2e
