// immemory/compact as this processor serves it: its compaction settings and compactor.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "quillo/core/imcompact/imcompact.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

methods::immemory::CompactFunc MessageProcessor::newIMHistoryCompactor(std::string backendBaseURL) {
  std::weak_ptr<MessageProcessor> self = weak_from_this();
  return imcompact::NewIMHistoryCompactor(
      {.ChatModel = imcompact::CatalogChatModels(
           [self] {
             auto p = self.lock();
             return p ? p->modelCatalog_ : nullptr;
           },
           std::move(backendBaseURL)),
       .Persist = [self](const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                         std::vector<sessions::RunUIEvent> events, const sessions::RunUIEvent& terminal) -> base::Error {
         auto p = self.lock();
         if (!p || !p->recorder_) return base::New("no run recorder");
         return p->recorder_->PersistRunGroup(ctx, sessionID, groupID, &terminal, std::move(events));
       },
       .NewID = [self] {
         auto p = self.lock();
         return p && p->idGen_ ? p->idGen_->NewGroupID() : std::string();
       }});
}

base::Error MessageProcessor::registerIMMethods() {
  return methods::immemory::Register(
      methods_, {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
                 .Borrow = [this] { return admitPersistence().Admission; },
                 .CurrentStore = [this] { return persistence_->ConversationStore(); },
                 .Readiness = [this] { return AccountReadiness(); },
                 .Request =
                     [settings = imSettings_](const protocol::IMMemoryCompactRequest& req) {
                       return methods::immemory::NewCompactRequest(req, settings->Current());
                     },
                 .Compactor = [this] { return imCompactor_ ? imCompactor_ : historyCompactor_; },
                 .SendTokenUsage =
                     [this](const std::string& sessionID, const std::string& groupID, const std::string& report) {
                       return pipeline_->trySendTokenUsageNotification(sessionID, groupID, report);
                     }});
}

}  // namespace quillo::core::processor
