// Detached: the context of a wait that must run to its end whatever became of its caller's.
#pragma once

#include "base/context.h"

namespace base {

// Detached is for collecting the exit of a child already killed: a wait cut short by its caller's
// cancellation would leave the child unreaped. It never ends and carries no values. Nothing else
// uses it: library code takes its caller's context (WithoutCancel where work must not be cut short).
inline Context Detached() { return Context(); }

}  // namespace base
