// Run is the record of one run as the run engine reports it: which session it belongs to, when it
// started and ended, and its status ("running", then "completed", "interrupted" or another terminal
// value).
#pragma once

#include <string>

#include "base/clock.h"

namespace quillo::core::sessions {

struct Run {
  std::string RunID;
  std::string SessionID;
  base::Time StartTime{};
  base::Time EndTime{};  // zero while the run is active
  std::string Status;
};

}  // namespace quillo::core::sessions
