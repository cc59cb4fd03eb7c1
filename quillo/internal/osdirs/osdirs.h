// Well-known folders of the user.
#pragma once

#include <string>

#include "base/error.h"

namespace quillo::internal::osdirs {

// Documents is the user's home directory joined with "Documents".
base::Result<std::string> Documents();

}  // namespace quillo::internal::osdirs
