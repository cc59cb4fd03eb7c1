// The processor's title jobs: one methods::titles::Titles over its sessions, outgoing queue and
// side tasks, made at construction.
#include "quillo/core/processor/titles.h"

#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

bool MessageProcessor::sessionAlreadyTitled(const std::string& sessionID) const {
  return titles().AlreadyTitled(sessionID);
}
void MessageProcessor::closeTitleAdmission() { titles().CloseAdmission(); }
void MessageProcessor::openTitleAdmission() { titles().OpenAdmission(); }
bool MessageProcessor::hasTitleJobs() const { return titles().HasJobs(); }
base::Error MessageProcessor::cancelAndWaitTitleJobs(const base::Context& ctx) {
  return titles().CancelAndWait(ctx);
}
void MessageProcessor::startTitleGeneration(const std::string& sessionID, const std::string& runID,
                                            const TurnPtr& turn, const std::string& language) {
  titles().Start(sessionID, runID, turn, language);
}

}  // namespace quillo::core::processor
