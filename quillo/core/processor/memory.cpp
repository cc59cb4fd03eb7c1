// The processor's side of the bound account's memory pipeline: the pipeline installed by a binding
// and detached by the next transition or the shutdown, and the pass asked for after a run started.
#include <array>

#include "base/strings.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {
namespace mlogs = rer_over::pkg::logs;
namespace mdiag = rer_over::pkg::diagnosticlog;

// The pipeline's own sessions, and the sessions of its agents, never ask for a pass.
constexpr std::array<std::string_view, 3> kNoMemorySessionTypes = {
    "tandem_wiki_client", "tandem_memory_import", "tandem_memory_presentation"};
constexpr std::array<std::string_view, 4> kNoMemoryAgents = {
    "session_memory_phase1", "session_memory_phase2", "session_memory_phase3", "my_quillo_presentation"};
}  // namespace

// shouldTriggerMemory says whether a run of the session may ask for a memory pass.
bool shouldTriggerMemory(const sessions::Session* s) {
  if (!s) return false;
  std::string type;
  {
    std::shared_lock g(s->mu);
    type = s->SessionType;
  }
  for (auto t : kNoMemorySessionTypes) {
    if (base::TrimSpace(type) == t) return false;
  }
  const sessions::SessionRunConfig cfg = s->CurrentRunConfig();
  if (cfg.AgentProfile) {
    const std::string_view agent = base::TrimSpace(cfg.AgentProfile->BuiltinAgentID);
    for (auto a : kNoMemoryAgents) {
      if (agent == a) return false;
    }
  }
  return true;
}

void MessageProcessor::SetMemoryRuntime(std::shared_ptr<methods::memory::Runtime> rt) {
  std::shared_ptr<methods::memory::Runtime> old;
  {
    std::unique_lock g(memoryMu_);
    old = std::exchange(memoryRuntime_, std::move(rt));
  }
  if (old) (void)old->Close();  // replaced by a newer binding's pipeline; nobody waits for its error
}

base::Error MessageProcessor::DetachMemoryOrchestrator() {
  std::shared_ptr<methods::memory::Runtime> rt;
  {
    std::unique_lock g(memoryMu_);
    rt = std::move(memoryRuntime_);
    memoryRuntime_ = nullptr;
  }
  return rt ? rt->Close() : base::Error{};
}

std::shared_ptr<methods::memory::Runtime> MessageProcessor::memoryOrchestratorSnapshot() const {
  std::shared_lock g(memoryMu_);
  return memoryRuntime_;
}

void MessageProcessor::triggerMemory(const base::Context& ctx, const std::string& sessionID, bool compact) {
  auto rt = memoryOrchestratorSnapshot();
  if (!rt || compact) return;
  auto session = sessionMgr_->Get(sessionID);
  if (!session || !shouldTriggerMemory(session->get())) return;
  // The pass belongs to the pipeline: the request's end does not cancel it.
  if (base::Error err = rt->Run(base::WithoutCancel(ctx), sessionID, CurrentDeviceID())) {
    mlogs::WithContext(ctx)
        ->WithFields({"component", "memory", "operation", "orchestrate", "session_id",
                      mdiag::truncate(sessionID, 128), "error", mdiag::SafeError(err)})
        ->Warn("memory orchestration was not admitted");
  }
}

void MessageProcessor::finishMemoryImport(const base::Context& ctx, const std::string& sessionID) {
  if (ctx.Err()) return;
  auto session = sessionMgr_->Get(sessionID);
  if (!session) return;
  {
    std::shared_lock g((*session)->mu);
    if ((*session)->SessionType != "tandem_memory_import") return;
  }
  auto rt = memoryOrchestratorSnapshot();
  if (!rt) return;
  if (auto [status, err] = rt->QueueImport(ctx, sessionID, false); err) {
    mlogs::WithContext(ctx)
        ->WithFields({"component", "memory", "operation", "memory.import", "stage", "enqueue", "session_id",
                      mdiag::truncate(sessionID, 128), "error", mdiag::SafeError(err)})
        ->Warn("operation failed");
  }
}

}  // namespace quillo::core::processor
