// The sentinels of shutdown work whose process termination was not confirmed. The host tests
// for them in what a runtime's close returns.
#pragma once

#include "adk/sandbox/pyworker/lifecycle.h"
#include "adk/sandbox/shell/termination.h"
#include "base/error.h"

namespace quillo::core::runs {

// The Python workers' own sentinel: their close errors match it.
inline const base::Error& ErrPythonWorkerTerminationUnconfirmed =
    adk::sandbox::pyworker::ErrPythonWorkerTerminationUnconfirmed;  // "python worker termination is unconfirmed"
// The shell runner's own sentinel: its shutdown errors match it.
inline const base::Error& ErrManagedProcessTerminationUnconfirmed =
    adk::sandbox::shell::ErrManagedProcessTerminationUnconfirmed;  // "managed process termination is unconfirmed"
extern const base::Error ErrRuntimeShutdownCleanupUnconfirmed;     // "runtime shutdown cleanup is unconfirmed"

}  // namespace quillo::core::runs
