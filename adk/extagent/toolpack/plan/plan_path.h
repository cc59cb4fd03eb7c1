// Where plan documents live: one Markdown file per plan under the workspace's .quillo/plans
// folder, named after the plan. The plan tool writes there, and the live preview of a plan that is
// still streaming shows the same path. Where that folder lies in the server's own read-only
// .quillo (the home as the workspace), the session's sandbox opens it alone for writing
// (quillo/core/toolruntime/profile.cpp names the same folder).
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace adk::extagent::toolpack::plan {

// PlanPathForName is <workDir>/.quillo/plans/<stem>.md, cleaned. Names with the same stem share a
// file. The clock names a plan whose name leaves no stem (see the stem rules below).
std::string PlanPathForName(std::string_view workDir, std::string_view name,
                            const base::Clock& clock = base::RealClock());

namespace internal {
// sanitizePlanFileStem keeps lower-cased ASCII letters, digits and Han characters, turns runs of
// white space and "-" into one "-" and drops the rest; "-" is trimmed from both ends. A name that
// leaves nothing gives "plan-HHMM" of the local time.
std::string sanitizePlanFileStem(std::string_view name, const base::Clock& clock);
}  // namespace internal

}  // namespace adk::extagent::toolpack::plan
