// Starting a run: the model a run is started with and the helpers of run/start. What it needs of
// the run engine (RunEngine, RunHandle) and the values it attaches to the run's context are the
// run API's.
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

using runapi::ConsumeRun;
using runapi::ErrNoRunStarter;
using runapi::isPositiveDecimalInt64;
using runapi::RunHandle;
using runapi::RunRegistration;
using runapi::RunStartOutcome;
using runapi::sessionSupportsRunSteer;
using runapi::SteerConsumedHandlerFromContext;
using runapi::SteerFailedHandler;
using runapi::SteerFailedHandlerFromContext;
using runapi::UserInputCreateTimeFromContext;
using runapi::UserInputRequestIDFromContext;

// ---- helpers of run start
// requestIDText: a JSON string id's contents, else the raw id text.
std::string requestIDText(std::string_view rawID);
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
// newSmartDeskUserInput: the user-input payload of a turn; wireUserInputEvent: the payload as
// clients receive it (AgentInput renamed agent_input, group_id set).
using sessions::newSmartDeskUserInput;
using sessions::wireUserInputEvent;

}  // namespace quillo::core::processor
