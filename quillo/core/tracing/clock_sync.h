// The server clock offset: while a user is logged in and client tracing is on, one background loop
// asks the backend's time service for its time once per sync interval and keeps the offset between
// the two clocks; the export client shifts every ended span's times by CurrentOffsetMs. A
// calibration is dropped as soon as the local wall clock is seen to jump, and expires when it is
// twice the interval old.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace quillo::core::tracing {

// MaybeStartClockSyncRoutine (re)starts the loop when client tracing, a token provider and a clock
// endpoint are all present; the new loop's first round runs at once.
void MaybeStartClockSyncRoutine();
// StopClockSyncRoutine stops the loop; the calibration is kept.
void StopClockSyncRoutine();
// CurrentOffsetMs is server time minus client time in milliseconds, 0 without a valid
// calibration. One lock, one reading of each clock, no allocation.
int64_t CurrentOffsetMs();

namespace internal {

// resetClockSync stops the loop, forgets the calibration and stores the settings (a time-out not
// above 0 is 15 s, an interval not above 0 one hour).
void resetClockSync(std::string endpoint, base::Duration timeout, base::Duration interval);

// ClockSources are the clocks the clock sync reads: a steady clock that never goes back, the wall
// clock, and the clock its waits run on.
struct ClockSources {
  std::function<std::chrono::nanoseconds()> Monotonic;
  std::function<base::Time()> Wall;
  const base::Clock* Waits = nullptr;
};
// SetClockSourcesForTesting replaces the clocks (empty members: the system's); call it while no
// loop runs.
void SetClockSourcesForTesting(ClockSources sources);

// validatedClockOffsetMs checks both times and the offset of at most 10 s.
base::Result<int64_t> validatedClockOffsetMs(int64_t serverMs, int64_t clientMs);
// SetCalibrationForTesting stores a calibration taken now.
void SetCalibrationForTesting(int64_t offsetMs, base::Duration interval);
// ClockSyncRunning: a loop task runs.
bool ClockSyncRunning();

}  // namespace internal

}  // namespace quillo::core::tracing
