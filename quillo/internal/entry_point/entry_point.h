// The client types the desktop and mobile front ends identify themselves with.
#pragma once

#include <string_view>

namespace quillo::internal::entry_point {

// DefaultClientType is the command line's default; components that talk to the backend or the AI
// gateway send it in place of any client type IsValid refuses.
inline constexpr std::string_view DefaultClientType = "quillo_perch";

// IsValid reports whether clientType is one of the known client types (exact comparison).
bool IsValid(std::string_view clientType);

}  // namespace quillo::internal::entry_point
