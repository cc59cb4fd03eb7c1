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
#include "quillo/core/methods/runs/handlers.h"
#include "quillo/core/models/models.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/sessions/run_event.h"

namespace quillo::core::sessions {
class Session;
}

namespace quillo::core::processor {

// RunModelResolver completes the requested model (the model catalog's Validate); an error is
// answered as a model error.
using RunModelResolver = std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)>;

// The records a run shares with the engine are the run API's.
using sessions::RunUIEvent;
using runapi::ErrRunAlreadyRunning;
using runapi::ErrRunNotActive;
using runapi::NewRunIDMismatchError;
using runapi::queuedRunInput;
using runapi::RunEvent;
using runapi::runSteerConsumption;
using runapi::SteerConsumedHandler;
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

// ---- helpers of run start (the run methods' package)
using methods::runs::compactionRun;
using methods::runs::compactionTurn;
using methods::runs::deprecatedGroupIDOf;
using methods::runs::paramsError;
using methods::runs::parseDeprecatedGroupID;
using methods::runs::requestIDText;
using methods::runs::rewriteCompactionInput;
// newSmartDeskUserInput: the user-input payload of a turn; wireUserInputEvent: the payload as
// clients receive it (AgentInput renamed agent_input, group_id set).
using sessions::newSmartDeskUserInput;
using sessions::wireUserInputEvent;

}  // namespace quillo::core::processor
