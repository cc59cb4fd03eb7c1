// What a run carries in its contexts beside the run manager's own values: the data-warehouse
// metadata of the run, built from the session, the model and the agent input at start, which the
// run carries as its data-warehouse span attributes (quillo/core/dw).
#pragma once

#include "adk/extagent/common/user_input.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "quillo/core/dw/dw.h"
#include "quillo/core/sessions/session.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::runs {

// RunDWMetadata is the data-warehouse record of a run as the run summary reports it.
using RunDWMetadata = dw::RunDWMetadata;

// dwMetadataForRun builds a run's record; a null session reads as an empty one, a null turn as
// one without members. modelAware: the start named its model (otherwise the model is "pro").
RunDWMetadata dwMetadataForRun(const sessions::Session* session, const std::string& runID, bool modelAware,
                               const adk::extagent::common::Turn* turn, const protocol::ModelRef& model);


}  // namespace quillo::core::runs
