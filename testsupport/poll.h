// Waiting for a state that no event tells of: a process of /proc reaching a state.
#pragma once

#include <chrono>
#include <thread>

#include "testsupport/wait.h"

namespace testsupport {

// WaitUntil looks at the state every few milliseconds until done() holds (true) or bound has
// passed (false). Where an event exists (a line written, a file made, a process ended), a test
// waits on that instead.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
