// The names of the handshake's request and of the notifications a client may send: what the
// connection and the processor read of a message before any method's package does. They never
// change with a new method (method_table.h lists the methods, these among them).
#pragma once

#include <string_view>

namespace quillo::protocol {

inline constexpr std::string_view MethodInitialize = "initialize";

// Client notifications.
inline constexpr std::string_view MethodInitialized = "initialized";
inline constexpr std::string_view MethodCancel = "cancel";

}  // namespace quillo::protocol
