#include "quillo/core/methods/memory/account_memory.h"

#include <array>
#include <utility>

#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/store/store.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::memory {

namespace {

// The pipeline's own sessions, and the sessions of its agents, never ask for a pass.
constexpr std::array<std::string_view, 3> kNoMemorySessionTypes = {
    "tandem_wiki_client", "tandem_memory_import", "tandem_memory_presentation"};
constexpr std::array<std::string_view, 4> kNoMemoryAgents = {
    "session_memory_phase1", "session_memory_phase2", "session_memory_phase3", "my_quillo_presentation"};

// memoryStoredTurn is a stored user input: the turn itself, or (as the server stores it) an
// envelope holding the turn under AgentInput, or agent_input in the client's form.
struct memoryStoredTurn {
  std::string Camel;
  std::string Snake;
  static constexpr std::string_view kRecordName = "memoryStoredTurn";
  static constexpr std::string_view kRecordPackage = "memory";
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

bool ShouldTriggerMemory(const sessions::Session* s) {
  if (!s) return false;
  const std::string type = sessionTypeOf(*s);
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

AccountMemory::AccountMemory(AccountMemoryPaths paths) : paths_(std::move(paths)) {}

void AccountMemory::Install(std::shared_ptr<Runtime> rt) {
  std::shared_ptr<Runtime> old;
  {
    std::unique_lock g(mu_);
    old = std::exchange(rt_, std::move(rt));
  }
  if (old) (void)old->Close();  // replaced by a newer binding's pipeline; nobody waits for its error
}

base::Error AccountMemory::Detach() {
  std::shared_ptr<Runtime> rt;
  {
    std::unique_lock g(mu_);
    rt = std::exchange(rt_, nullptr);
  }
  return rt ? rt->Close() : base::Error{};
}

std::shared_ptr<Runtime> AccountMemory::Current() const {
  std::shared_lock g(mu_);
  return rt_;
}

void AccountMemory::TriggerAfterStart(const base::Context& ctx, const sessions::RuntimeSessionRegistry& sessions,
                                      const std::string& sessionID, const std::string& deviceID, bool compact) {
  if (compact || !Current()) return;
  auto session = sessions.Get(sessionID);
  if (!session) return;
  Trigger(ctx, session->get(), sessionID, deviceID);
}

void AccountMemory::Trigger(const base::Context& ctx, const sessions::Session* session,
                            const std::string& sessionID, const std::string& deviceID) {
  auto rt = Current();
  if (!rt || !ShouldTriggerMemory(session)) return;
  // The pass belongs to the pipeline: the request's end does not cancel it.
  if (base::Error err = rt->Run(base::WithoutCancel(ctx), sessionID, deviceID)) {
    rer_over::pkg::logs::WithContext(ctx)
        ->WithFields({"component", "memory", "operation", "orchestrate", "session_id",
                      rer_over::pkg::diagnosticlog::truncate(sessionID, 128), "error",
                      rer_over::pkg::diagnosticlog::SafeError(err)})
        ->Warn("memory orchestration was not admitted");
  }
}

void AccountMemory::FinishImport(const base::Context& ctx, const sessions::Session* session,
                                 const std::string& sessionID, const std::shared_ptr<store::ConversationStore>& st,
                                 bool success, const std::string& executionStatus,
                                 const adk::extagent::common::TurnPtr& input) {
  if (!success || executionStatus != "completed" || ctx.Err()) return;
  if (!session || sessionTypeOf(*session) != MemoryImportSessionType) return;
  auto rt = Current();
  if (!rt) return;
  auto noSources = ImportHasNoSources(ctx, st, sessionID, input ? input->Input : adk::extagent::common::UserInput{});
  if (!noSources) {
    dispatch::logOperationFailure(ctx, "memory.import", "read_sources", "", sessionID, "", noSources.error());
    return;
  }
  // Nothing was imported: there is nothing to remember.
  if (*noSources) return;
  if (auto [status, err] = rt->QueueImport(ctx, sessionID, false); err) {
    dispatch::logOperationFailure(ctx, "memory.import", "enqueue", "", sessionID, "", err);
  }
}

base::Result<bool> ImportHasNoSources(const base::Context& ctx, const std::shared_ptr<store::ConversationStore>& st,
                                      const std::string& sessionID, const adk::extagent::common::UserInput& input) {
  std::vector<std::string> turns;
  if (st) {
    auto records = st->ReadContinuation(ctx, sessionID);
    if (!records) return std::unexpected(records.error());
    for (const auto& r : *records) {
      if (r.EventType == "user.input") turns.push_back(memoryTurnOf(r.Data));
    }
  }
  const auto sources = adk::extagent::common::ResolveMemoryImportSources(turns, input);
  return !sources.Cloud && !sources.Desktop;
}

sessions::SessionRunConfig AccountMemory::ApplyBasePath(const std::shared_ptr<const sessions::AccountBinding>& lease,
                                                        sessions::SessionRunConfig cfg,
                                                        const std::string& deviceID) const {
  // Without a bound account a run has no memory workspace.
  if (!paths_.BasePath || !lease) return cfg;
  std::string base = paths_.BasePath(lease->Identity.UserID);
  if (base.empty()) return cfg;
  cfg.MemoryBasePath = std::move(base);
  cfg.MemoryDeviceID = paths_.DeviceIDValid && paths_.DeviceIDValid(deviceID) ? deviceID : "";
  return cfg;
}

}  // namespace quillo::core::methods::memory
