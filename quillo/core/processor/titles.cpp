// The processor's title jobs: one methods::titles::Titles over its sessions, outgoing queue and
// side tasks, made on first use.
#include "quillo/core/processor/titles.h"

#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

methods::titles::Titles& MessageProcessor::titles() const {
  std::call_once(titlesOnce_, [&] {
    auto* self = const_cast<MessageProcessor*>(this);
    titles_ = std::make_shared<methods::titles::Titles>(methods::titles::Services{
        .Sessions = sessionMgr_,
        .Publish = [out = outgoing_](protocol::JSONRPCMessage msg) { return out.TrySend(std::move(msg)); },
        .Tasks = [self]() -> base::TaskGroup& { return self->sideTasks_; },
        .Clock = &Clock()});
  });
  return *titles_;
}

void MessageProcessor::SetSessionTitleService(std::shared_ptr<SessionTitleService> svc) {
  titles().SetService(std::move(svc));
}
void MessageProcessor::SetTitleJobTimings(const TitleJobTimings& timings) { titles().SetTimings(timings); }
bool MessageProcessor::sessionAlreadyTitled(const std::string& sessionID) const {
  return titles().AlreadyTitled(sessionID);
}
void MessageProcessor::closeTitleAdmission() { titles().CloseAdmission(); }
void MessageProcessor::openTitleAdmission() { titles().OpenAdmission(); }
base::Error MessageProcessor::waitTitleJobs(const base::Context& ctx) const { return titles().Wait(ctx); }
bool MessageProcessor::hasTitleJobs() const { return titles().HasJobs(); }
base::Error MessageProcessor::cancelAndWaitTitleJobs(const base::Context& ctx) {
  return titles().CancelAndWait(ctx);
}
void MessageProcessor::startTitleGeneration(const std::string& sessionID, const std::string& runID,
                                            const TurnPtr& turn, const std::string& language) {
  titles().Start(sessionID, runID, turn, language);
}

}  // namespace quillo::core::processor
