// Test helpers of the model kit: a client whose every model is the unserved client's, for a test
// to override what it serves. Test code only.
#pragma once

#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace rer_over::ollmagent::modelkit::testing {

// UnservedClient registers under vendor and serves nothing until a test overrides a kind.
using UnservedClient = internal::UnservedClient;

}  // namespace rer_over::ollmagent::modelkit::testing
