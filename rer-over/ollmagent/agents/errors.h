// Errors the function-calling agent loop returns.
#pragma once

#include "base/error.h"

namespace rer_over::ollmagent::agents {

// ErrMaxGenerationExceed: "max generation exceed", returned when the turn limit is exhausted and no
// step-limit handler is set.
extern const base::Error ErrMaxGenerationExceed;

}  // namespace rer_over::ollmagent::agents
