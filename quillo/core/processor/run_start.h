// Starting a run: what run/start needs of the run engine (RunStarter, RunHandle), the model a run
// is started with, and the values run start attaches to the run's context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/models/models.h"
#include "quillo/core/processor/run_events.h"

namespace quillo::core::sessions {
struct Session;
}

namespace quillo::core::processor {

// RunModelResolver completes the requested model (the model catalog's Validate); an error is
// answered as a model error.
using RunModelResolver = std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)>;

// RunHandle hands a started run's event queue, with the run's own context, to one consumer.
// The run engine's handle finishes the run when the consumer returns (finished); a handle dropped
// without being consumed finishes it too, so that no run is left behind.
class RunHandle {
 public:
  using Consumer = std::function<base::Error(const base::Context&, base::Chan<RunEvent>)>;
  RunHandle(base::Context runCtx, base::Chan<RunEvent> events, std::function<void()> finished = nullptr)
      : ctx_(std::move(runCtx)), events_(std::move(events)), finished_(std::move(finished)) {}
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;
  ~RunHandle();
  // Consume calls consumer at most once, on the calling thread, and returns its error.
  base::Error Consume(const Consumer& consumer);

 private:
  base::Context ctx_;
  base::Chan<RunEvent> events_;
  std::function<void()> finished_;
  std::atomic<bool> consumed_{false};
};
// Consume on a missing handle.
base::Error ConsumeRun(const std::shared_ptr<RunHandle>& handle, const RunHandle::Consumer& consumer);

// RunRegistration is called by the run engine with the final run id before the agent starts; its
// error fails the start ("register run: %w").
using RunRegistration = std::function<base::Error(const std::string& runID)>;

struct RunStartOutcome {
  std::string RunID;  // may be set also on failure
  std::shared_ptr<RunHandle> Handle;
  base::Error Err;
};

// RunStarter is the starting side of the run manager. A run manager that starts runs implements
// it beside RunManager; run/start finds it on the processor's run manager.
class RunStarter {
 public:
  virtual ~RunStarter() = default;
  // StartWithModelRegistrationAsync starts the session's run without waiting for the agent. A
  // session with an active run fails with ErrRunAlreadyRunning.
  virtual RunStartOutcome StartWithModelRegistrationAsync(const base::Context& ctx,
                                                          std::shared_ptr<sessions::Session> session,
                                                          const TurnPtr& turn, const ModelRef& model,
                                                          const RunRegistration& registered) = 0;
  // InterruptAndWait interrupts the session's active run (source "user") and waits until it ended
  // or ctx ends.
  virtual base::Error InterruptAndWait(const base::Context& ctx, const std::string& sessionID) = 0;
};

// ErrNoRunStarter: the processor's run manager cannot start runs.
extern const base::Error ErrNoRunStarter;  // "run manager cannot start runs"

// ---- context values a run reads
// UserInputRequestIDFromContext: the run/start request id as text ("" when absent).
std::string UserInputRequestIDFromContext(const base::Context& ctx);
// UserInputCreateTimeFromContext: the time of the user's input, Unix milliseconds (0 when absent).
int64_t UserInputCreateTimeFromContext(const base::Context& ctx);
// SteerFailedHandler is the run's steer-failed handler (run id, input).
using SteerFailedHandler = std::function<base::Error(const std::string& runID, const queuedRunInput&)>;
// The run's steering handlers, attached when the session supports steering (null otherwise).
SteerConsumedHandler SteerConsumedHandlerFromContext(const base::Context& ctx);
SteerFailedHandler SteerFailedHandlerFromContext(const base::Context& ctx);

// ---- helpers of run start
// requestIDText: a JSON string id's contents, else the raw id text.
std::string requestIDText(std::string_view rawID);
// isPositiveDecimalInt64: digits only, and a signed 64-bit value above 0.
bool isPositiveDecimalInt64(std::string_view text);
// paramsError words a failure to decode run/start or run/steer params: "invalid params: malformed
// JSON", "invalid params: must be a JSON object", "invalid params: session_id must be a string".
base::Error paramsError(const base::Error& err);
// deprecatedGroupIDOf: the trimmed deprecated_group_id member of the turn ("" when absent).
base::Result<std::string> deprecatedGroupIDOf(const Turn& turn);
// parseDeprecatedGroupID is deprecatedGroupIDOf of an encoded agent_input object.
base::Result<std::string> parseDeprecatedGroupID(std::string_view agentInput);
// compactionTurn: the turn with "compact": true (its JSON keys ascending, no white space).
TurnPtr compactionTurn(const TurnPtr& turn);
// compactionRun: the parameter, or the input's member "compact" decoding as true.
bool compactionRun(bool param, std::string_view agentInput);
// rewriteCompactionInput: the JSON of compactionTurn of an encoded agent_input object.
base::Result<std::string> rewriteCompactionInput(std::string_view agentInput);
// sessionSupportsRunSteer: the session's agent steers runs ("quilloperch"), unless its run
// configuration names a built-in agent profile.
bool sessionSupportsRunSteer(const sessions::Session* session);
// newSmartDeskUserInput: the user-input payload of a turn; wireUserInputEvent: the payload as
// clients receive it (AgentInput renamed agent_input, group_id set).
using sessions::newSmartDeskUserInput;
using sessions::wireUserInputEvent;

}  // namespace quillo::core::processor
