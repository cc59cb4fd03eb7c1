// The processor's side of run/start: the registration of the run methods over the run pipeline's
// path.
#include "quillo/core/processor/run_start.h"

#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/methods/runs/handlers.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/run_config.h"
#include "quillo/core/store/store.h"

namespace quillo::core::processor {

base::Error MessageProcessor::registerRunMethods() {
  return methods::runs::Register(
      methods_, {.Admit = [this](dispatch::Responder& rsp) { return admitPersistenceOperation(rsp); },
                 .CurrentStore = [this] { return persistence_->ConversationStore(); },
                 .Sessions = sessionMgr_,
                 .Engine = [this] { return runMgr_; },
                 .Path = runpipeline::NewRunPath(pipeline_),
                 .ResolveModel = [this] { return resolveModel_; },
                 .ReplaceWait = [this] { return replaceInterrupt_; },
                 .Closing =
                     [this] {
                       std::lock_guard g(closeMu_);
                       return closeStarted_;
                     },
                 .Title = [titles = titles_](const std::string& sessionID, const std::string& runID,
                                             const TurnPtr& input, const std::string& language) {
                   titles->Start(sessionID, runID, input, language);
                 },
                 .TriggerMemory =
                     [memory = memory_, sessions = sessionMgr_, device = device_](
                         const base::Context& ctx, const std::string& sessionID, bool compact) {
                       memory->TriggerAfterStart(ctx, *sessions, sessionID, device->ID(), compact);
                     },
                 .ApplyMemoryBasePath =
                     [this](const std::shared_ptr<const sessions::AccountBinding>& lease,
                            sessions::SessionRunConfig cfg) {
                       return memory_->ApplyBasePath(lease, std::move(cfg), device_->ID());
                     },
                 .MemoryImportHasNoSources =
                     [this](const base::Context& ctx, const std::string& sessionID,
                            const adk::extagent::common::UserInput& input) {
                       return methods::memory::ImportHasNoSources(ctx, persistence_->ConversationStore(), sessionID,
                                                                  input);
                     },
                 .ReportStartFailure =
                     [pipeline = pipeline_](const base::Context& ctx, const sessions::Session* session,
                                            const base::Error& err) {
                       pipeline->ReportMemoryImportRefusal(ctx, session, err);
                     },
                 .Clock = clock_,
                 .Go = [this](std::function<void()> fn) { return execution_->Go(std::move(fn)); }});
}

}  // namespace quillo::core::processor
