// What tests of the syncer's owners use to see its workers stop.
#pragma once

#include <functional>

namespace quillo::core::store::rolloutsync::internal {

// SetWorkersEndHookForTesting installs fn, called on the last worker's thread once every worker
// of a started syncer has stopped. Null removes it.
void SetWorkersEndHookForTesting(std::function<void()> fn);

}  // namespace quillo::core::store::rolloutsync::internal
