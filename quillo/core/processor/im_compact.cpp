// immemory/compact as this processor serves it: its compaction settings and compactor.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/run_events.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

MessageProcessor::IMCompactRequest MessageProcessor::imMemoryCompactRequest(
    const protocol::IMMemoryCompactRequest& req) const {
  IMMemoryCompactConfig cfg = imMemoryCompactConfig();
  IMCompactRequest out;
  out.SessionID = req.SessionID;
  out.Threshold = cfg.TokenThreshold >= 1 ? cfg.TokenThreshold : req.Threshold;
  if (!cfg.Provider.empty() && !cfg.Model.empty()) {
    out.Provider = cfg.Provider;
    out.ModelName = cfg.Model;
  } else {
    out.Provider = req.Model.Provider;
    out.ModelName = req.Model.ModelName;
    out.Endpoint = req.Model.Endpoint;
    out.APIKey = req.Model.APIKey;
    out.Reasoning = req.Model.Reasoning;
    out.ReasoningContentMode = req.Model.ReasoningContentMode;
    out.APIFormat = req.Model.APIFormat;
  }
  return out;
}

base::Error MessageProcessor::registerIMMethods() {
  return methods::immemory::Register(
      methods_, {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
                 .Borrow = [this] { return admitPersistence().Admission; },
                 .CurrentStore = [this] { return persistence_->ConversationStore(); },
                 .Readiness = [this] { return AccountReadiness(); },
                 .Request = [this](const protocol::IMMemoryCompactRequest& req) { return imMemoryCompactRequest(req); },
                 .Compactor = [this] { return imCompactor_; },
                 .SendTokenUsage =
                     [this](const std::string& sessionID, const std::string& groupID, const std::string& report) {
                       return RunEvents()->trySendTokenUsageNotification(sessionID, groupID, report);
                     }});
}

}  // namespace quillo::core::processor
