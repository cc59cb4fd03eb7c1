// The compressed body form of the message-group uploads. Package-internal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::qvoclients::publicapi::internal {

// GzipJSON compresses one JSON text, followed by a newline as the service's encoder ends a value,
// into a gzip stream at the default level.
base::Result<std::string> GzipJSON(std::string_view json);

}  // namespace rer_over::qvoclients::publicapi::internal
