// The sentinels of shutdown work whose process termination was not confirmed. The host tests
// for them in what a runtime's close returns.
#pragma once

#include "base/error.h"

namespace quillo::core::runs {

extern const base::Error ErrPythonWorkerTerminationUnconfirmed;    // "python worker termination is unconfirmed"
extern const base::Error ErrManagedProcessTerminationUnconfirmed;  // "managed process termination is unconfirmed"
extern const base::Error ErrRuntimeShutdownCleanupUnconfirmed;     // "runtime shutdown cleanup is unconfirmed"

}  // namespace quillo::core::runs
