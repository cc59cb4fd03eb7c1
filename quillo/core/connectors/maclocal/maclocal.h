// The Mac local connectors (Calendar, Reminders, Notes, folders) work through macOS system
// frameworks. On every other platform this package only answers the desktop client's one-shot
// authorisation mode, saying that the connectors are not available.
#pragma once

#include <cstddef>

#include "base/context.h"

namespace quillo::core::connectors::maclocal {

// MaxAuthorizationRequestBytes bounds the one request of the authorisation mode.
inline constexpr size_t MaxAuthorizationRequestBytes = 1 << 20;

// ServeAuthorization reads one JSON request (an object of at most 1 MiB) from the file descriptor
// in and writes one JSON answer line {"version":1,"error":{...}} to out. It returns the process
// exit code: on this platform always 1, since no authorisation can be granted.
int ServeAuthorization(const base::Context& ctx, int in, int out);

}  // namespace quillo::core::connectors::maclocal
