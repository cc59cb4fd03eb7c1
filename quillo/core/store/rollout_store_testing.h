// What tests of the conversation store's owners use to see its terminal-group flushes end.
#pragma once

#include <functional>

#include "base/error.h"

namespace quillo::core::store::internal {

// SetFlushEndHookForTesting installs fn, called on the flush's task with its result as each
// terminal-group flush of a rollout conversation store ends. Null removes it.
void SetFlushEndHookForTesting(std::function<void(const base::Error&)> fn);

}  // namespace quillo::core::store::internal
