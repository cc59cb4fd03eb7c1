// The run methods: run/start, run/steer and run/interrupt. They validate the request, reach the
// run engine through the run API and hand a started run to the run path, which stores its events,
// notifies the clients and forwards the run to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/sessions/run_event.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::sessions {
class RuntimeSessionRegistry;
class Session;
struct AccountBinding;
struct SessionRunConfig;
}  // namespace quillo::core::sessions
namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::core::methods::runs {

using adk::extagent::common::TurnPtr;
using core::sessions::RunUIEvent;

// RunModelResolver completes the requested model (the model catalog's Validate); an error is
// answered as a model error.
using RunModelResolver =
    std::function<base::Result<protocol::ModelRef>(const base::Context&, const protocol::ModelRef&)>;

// RunPath is where a run goes once the engine has started it: its event group in the store, the
// live subscriptions, the client's notifications, the steering records and the forwarding of its
// events to its end.
class RunPath {
 public:
  virtual ~RunPath() = default;
  // BeginGroup opens the run's event group (and counts the run as started) before the engine
  // produces its first event; AbortGroup takes back a group whose run did not start.
  virtual base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                 const core::sessions::Session& session) = 0;
  virtual base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& runID) = 0;
  // PublishLocal shows a stored event to the run's live subscribers.
  virtual void PublishLocal(const std::string& sessionID, const std::string& runID, const std::string& event,
                            const std::string& body, int64_t createTime) = 0;
  // The steps below store and send under ctx: the caller's values; a send waits for the client's
  // queue until ctx ends (the callers pass a context without cancellation).
  // SendEnvelope sends "stream.start" (or another envelope) of the run to the clients.
  virtual void SendEnvelope(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            std::string_view method) = 0;
  // Notify sends one run event to the clients, stamped createTime (0: now).
  virtual base::Error Notify(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                             const RunUIEvent& ev, int64_t createTime) = 0;
  // StoreSteerRecord stores a steering record in the run's open group and shows it to the live
  // subscribers; the stored form comes back (none when nothing was stored).
  virtual base::Result<std::optional<RunUIEvent>> StoreSteerRecord(const base::Context& ctx,
                                                                   const std::string& sessionID,
                                                                   const std::string& runID,
                                                                   const RunUIEvent& ev) = 0;
  // SteerConsumed and SteerFailed store and send the record of a steer the run took in, or could
  // not take in.
  virtual base::Error SteerConsumed(const base::Context& ctx, const std::string& sessionID,
                                    const std::string& runID, const std::string& steerID) = 0;
  virtual base::Error SteerFailed(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                  const std::string& steerID) = 0;
  // Forward hands the started run's handle its consumer, which the run runs on its own task until
  // it has ended; start is when the request arrived.
  virtual void Forward(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                       const TurnPtr& input, std::shared_ptr<runapi::RunHandle> handle,
                       std::chrono::steady_clock::time_point start) = 0;
};

// Services are what the run methods use.
struct Services {
  // Admit lends the account's persistence for the request (the methods' admission stage).
  dispatch::Admit Admit;
  // CurrentStore is the store an admission without a binding works on; null when none.
  std::function<std::shared_ptr<store::ConversationStore>()> CurrentStore;
  // Sessions is the registry of runtime sessions; never null.
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> Sessions;
  // Engine is the run engine; null: no run can start, none is active.
  std::function<std::shared_ptr<runapi::RunEngine>()> Engine;
  // Path takes the started runs; never null.
  std::shared_ptr<RunPath> Path;
  // ResolveModel gives the installed model resolution; empty: the requested model as given.
  std::function<RunModelResolver()> ResolveModel;
  // ReplaceWait bounds the wait for the run a new run/start replaces.
  std::function<base::Duration()> ReplaceWait;
  // Closing: the server's shutdown has started and no run may start.
  std::function<bool()> Closing;
  // Title asks for a session title after a run/start (runID empty when no run started).
  std::function<void(const std::string& sessionID, const std::string& runID, const TurnPtr& input,
                     const std::string& language)>
      Title;
  // TriggerMemory asks the memory pipeline for a pass after a run started.
  std::function<void(const base::Context&, const std::string& sessionID, bool compact)> TriggerMemory;
  // ApplyMemoryBasePath gives a run's configuration the memory workspace of the lease's account;
  // empty: the configuration as prepared.
  std::function<core::sessions::SessionRunConfig(const std::shared_ptr<const core::sessions::AccountBinding>&,
                                                 core::sessions::SessionRunConfig)>
      ApplyMemoryBasePath;
  // MemoryImportHasNoSources says whether a memory-import session's run names nothing to import
  // (then it asks for no title); empty: every import has sources.
  std::function<base::Result<bool>(const base::Context&, const std::string& sessionID,
                                   const adk::extagent::common::UserInput& input)>
      MemoryImportHasNoSources;
  // ReportStartFailure tells the backend about a run that failed to start, where that applies.
  std::function<void(const base::Context&, const core::sessions::Session* session, const base::Error& err)>
      ReportStartFailure;
  const base::Clock* Clock = nullptr;  // bounds the replacement wait; null: the real clock
  // Go runs a short task on the server's pool (false once it is shut down); empty: what run/start
  // does beside its preparation runs after it, on the request's thread.
  std::function<bool(std::function<void()>)> Go;
};

// Register adds run/start, run/steer and run/interrupt to table.
base::Error Register(dispatch::Table& table, Services svc);

// ---- the run input helpers of run/start

// requestIDText: a JSON string id's contents, else the raw id text.
std::string requestIDText(std::string_view rawID);
// paramsError words a failure to decode run/start or run/steer params: "invalid params: malformed
// JSON", "invalid params: must be a JSON object", "invalid params: session_id must be a string".
base::Error paramsError(const base::Error& err);
// deprecatedGroupIDOf: the trimmed deprecated_group_id member of the turn ("" when absent).
base::Result<std::string> deprecatedGroupIDOf(const adk::extagent::common::Turn& turn);
// parseDeprecatedGroupID is deprecatedGroupIDOf of an encoded agent_input object.
base::Result<std::string> parseDeprecatedGroupID(std::string_view agentInput);
// compactionTurn: the turn with "compact": true (its JSON keys ascending, no white space).
TurnPtr compactionTurn(const TurnPtr& turn);
// compactionRun: the parameter, or the input's member "compact" decoding as true.
bool compactionRun(bool param, std::string_view agentInput);
// rewriteCompactionInput: the JSON of compactionTurn of an encoded agent_input object.
base::Result<std::string> rewriteCompactionInput(std::string_view agentInput);

namespace internal {
// decodeRunParams reads the params of a run method, its errors worded as paramsError words them.
template <class Params>
base::Error decodeRunParams(std::string_view raw, Params& out) {
  return paramsError(base::record::Unmarshal(raw.empty() ? "null" : raw, out));
}
// registerSteering adds run/steer and run/interrupt (steer.cpp).
base::Error registerSteering(dispatch::Table& t, const std::shared_ptr<const Services>& svc);
}  // namespace internal

}  // namespace quillo::core::methods::runs
