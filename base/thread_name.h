// SetThreadName: long-lived threads carry a name that says their role.
#pragma once

#include <string_view>

namespace base {

// SetThreadName names the calling thread after its role, as tools that list threads show it (the
// first 15 bytes).
void SetThreadName(std::string_view role);

}  // namespace base
