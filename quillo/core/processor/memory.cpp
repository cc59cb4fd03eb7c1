// The processor's side of the bound account's memory pipeline: the pipeline installed by a binding
// and detached by the next transition or the shutdown, and the pass asked for after a run started.
#include <array>

#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/run_events.h"
#include "quillo/core/runs/lifecycle.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/run_config.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/store/store.h"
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

constexpr std::string_view kMemoryImportSessionType = "tandem_memory_import";

// memoryStoredTurn is a stored user input: the turn itself, or (as the server stores it) an
// envelope holding the turn under AgentInput, or agent_input in the client's form.
struct memoryStoredTurn {
  std::string Camel;
  std::string Snake;
  static constexpr std::string_view kRecordName = "memoryStoredTurn";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("AgentInput", s.Camel, base::record::Raw);
    v("agent_input", s.Snake, base::record::Raw);
  }
};

std::string memoryTurnOf(const std::string& data) {
  auto env = base::record::Decode<memoryStoredTurn>(data);
  if (!env) return data;
  for (const std::string* raw : {&env->Camel, &env->Snake}) {
    if (!raw->empty() && base::TrimSpace(*raw) != "null") return *raw;
  }
  return data;
}

std::string sessionTypeOf(const sessions::Session& s) {
  std::shared_lock g(s.mu);
  return s.SessionType;
}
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

void MessageProcessor::finishMemoryImport(const base::Context& ctx, const std::string& sessionID,
                                          bool success, const std::string& executionStatus,
                                          const TurnPtr& input) {
  if (!success || executionStatus != "completed" || ctx.Err()) return;
  auto session = sessionMgr_->Get(sessionID);
  if (!session || sessionTypeOf(**session) != kMemoryImportSessionType) return;
  auto rt = memoryOrchestratorSnapshot();
  if (!rt) return;
  auto noSources =
      memoryImportHasNoSources(ctx, sessionID, input ? input->Input : adk::extagent::common::UserInput{});
  if (!noSources) {
    logOperationFailure(ctx, "memory.import", "read_sources", "", sessionID, "", noSources.error());
    return;
  }
  // Nothing was imported: there is nothing to remember.
  if (*noSources) return;
  if (auto [status, err] = rt->QueueImport(ctx, sessionID, false); err) {
    logOperationFailure(ctx, "memory.import", "enqueue", "", sessionID, "", err);
  }
}

base::Result<bool> MessageProcessor::memoryImportHasNoSources(const base::Context& ctx,
                                                              const std::string& sessionID,
                                                              const adk::extagent::common::UserInput& input) {
  std::vector<std::string> turns;
  if (auto st = persistence_->ConversationStore()) {
    auto records = st->ReadContinuation(ctx, sessionID);
    if (!records) return std::unexpected(records.error());
    for (const auto& r : *records) {
      if (r.EventType == "user.input") turns.push_back(memoryTurnOf(r.Data));
    }
  }
  const auto sources = adk::extagent::common::ResolveMemoryImportSources(turns, input);
  return !sources.Cloud && !sources.Desktop;
}

sessions::SessionRunConfig MessageProcessor::applyMemoryBasePath(
    const std::shared_ptr<const sessions::AccountBinding>& lease, sessions::SessionRunConfig cfg) const {
  const AccountMemoryPaths& paths = accountMemoryPaths_;
  // Without a bound account a run has no memory workspace.
  if (!paths.BasePath || !lease) return cfg;
  std::string base = paths.BasePath(lease->Identity.UserID);
  if (base.empty()) return cfg;
  cfg.MemoryBasePath = std::move(base);
  const std::string device = CurrentDeviceID();
  cfg.MemoryDeviceID = paths.DeviceIDValid && paths.DeviceIDValid(device) ? device : "";
  return cfg;
}

void MessageProcessor::reportMemoryImportStartFailure(const base::Context& ctx,
                                                      const sessions::Session* session,
                                                      const base::Error& err) {
  if (!session || !err || sessionTypeOf(*session) != kMemoryImportSessionType) return;
  const std::string result = internal::errors::BusinessErrorDataFor(err).Result;
  if (result != "CreditInsufficient" && result != "TeamCreditInsufficient") return;
  const auto group = runs::creditGroupIDFromError(err);
  if (group.GroupID.empty()) {
    logOperationFailure(ctx, "memory.import", "report_start_failure", "", session->SessionID, "",
                        base::Errorf("credit rejection has no valid group ID: %s", group.SkipReason));
    return;
  }
  RunTerminalOutcome outcome{
      .Status = "failed",
      .TerminalReason = "runtime_error",
      .ErrorDetail = TerminalErrorDetail{.Kind = "admission",
                                         .Type = "",
                                         .Code = result,
                                         .Message = "memory import run rejected before startup",
                                         .Chain = {},
                                         .Stack = ""}};
  RunEvents()->reportTerminalAsync(ctx, session->SessionID, group.GroupID, outcome);
}

}  // namespace quillo::core::processor
