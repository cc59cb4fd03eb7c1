// project/version/preview: a preview of a local web project, as it is or at one saved version.
#pragma once

#include "base/error.h"
#include "quillo/core/dispatch/dispatch.h"

namespace quillo::core::methods::projects {

// Register adds project/version/preview to the table. The preview itself is not built yet: the
// method is known (it passes the login admission) and answers -32601 "NoImpl".
base::Error Register(dispatch::Table& table);

}  // namespace quillo::core::methods::projects
