// Detached: the context of a wait that must run to its end whatever became of its caller's.
#pragma once

#include "base/context.h"

namespace base {

// Detached is for a wait nobody may cut short and no caller's context reaches: collecting the exit
// of a child already killed (cut short, the child would stay unreaped), a close that must finish
// (from a destructor), a pause of a fraction of a time step that keeps the order of what follows.
// It never ends and carries no values. Nothing else uses it: library code takes its caller's
// context (WithoutCancel where work must not be cut short).
inline Context Detached() { return Context(); }

}  // namespace base
