// What tests of the runner's owners use to see its background loops end.
#pragma once

#include <functional>
#include <string_view>

namespace quillo::core::runs::internal {

// SetLoopEndHookForTesting installs fn, called on the loop's own thread as one of a runner's
// background loops ends: "runtime collection" or "tracing prewarm". Null removes it.
void SetLoopEndHookForTesting(std::function<void(std::string_view loop)> fn);

}  // namespace quillo::core::runs::internal
