// The processor's side of the bound account's memory pipeline: the pass asked for after a run
// started, and the report of a memory import refused before it ran.
#include "quillo/core/processor/processor.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/runs/lifecycle.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"

namespace quillo::core::processor {

void MessageProcessor::triggerMemory(const base::Context& ctx, const std::string& sessionID, bool compact) {
  if (compact || !memory_->Current()) return;
  auto session = sessionMgr_->Get(sessionID);
  if (!session) return;
  memory_->Trigger(ctx, session->get(), sessionID, device_->ID());
}

void MessageProcessor::reportMemoryImportStartFailure(const base::Context& ctx,
                                                      const sessions::Session* session,
                                                      const base::Error& err) {
  if (!session || !err) return;
  {
    std::shared_lock g(session->mu);
    if (session->SessionType != methods::memory::MemoryImportSessionType) return;
  }
  const std::string result = internal::errors::BusinessErrorDataFor(err).Result;
  if (result != "CreditInsufficient" && result != "TeamCreditInsufficient") return;
  const auto group = runs::creditGroupIDFromError(err);
  if (group.GroupID.empty()) {
    logOperationFailure(ctx, "memory.import", "report_start_failure", "", session->SessionID, "",
                        base::Errorf("credit rejection has no valid group ID: %s", group.SkipReason));
    return;
  }
  store::RunTerminalOutcome outcome{
      .Status = "failed",
      .TerminalReason = "runtime_error",
      .ErrorDetail = store::TerminalErrorDetail{.Kind = "admission",
                                         .Type = "",
                                         .Code = result,
                                         .Message = "memory import run rejected before startup",
                                         .Chain = {},
                                         .Stack = ""}};
  pipeline_->reportTerminalAsync(ctx, session->SessionID, group.GroupID, outcome);
}

}  // namespace quillo::core::processor
