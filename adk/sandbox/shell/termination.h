// The sentinel of a managed process termination that could not be confirmed: every shutdown error
// of the process manager matches it, and callers test for it without the manager's header.
#pragma once

#include "base/error.h"

namespace adk::sandbox::shell {

extern const base::Error ErrManagedProcessTerminationUnconfirmed;  // "managed process termination is unconfirmed"

}  // namespace adk::sandbox::shell
