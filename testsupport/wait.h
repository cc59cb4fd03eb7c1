// The bound of every wait in a test: generous, so that a loaded machine never fails a test that
// is waiting for something that does happen; it only ends a test whose event never comes.
#pragma once

#include <chrono>

namespace testsupport {

inline constexpr std::chrono::seconds kWaitBound{30};

}  // namespace testsupport
