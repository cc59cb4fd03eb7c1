// What the proxy and the bridge share: carrying bytes both ways between two sockets.
#pragma once

#include <string_view>

namespace adk::sandbox::netproxy::internal {

// WriteAll writes data to fd whole; false when fd failed or stopFd (when not -1) became readable.
bool WriteAll(int fd, std::string_view data, int stopFd);

// Relay carries bytes between a and b until both directions ended (an end of input is passed on as
// a shutdown of writing), either failed, or stopFd (when not -1) became readable. It closes
// neither.
void Relay(int a, int b, int stopFd);

}  // namespace adk::sandbox::netproxy::internal
