// Handing the allocator's free pages back to the system after a burst of work.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace base {

// ReleaseFreeMemory gives the free pages of the allocator's arenas back to the system now, and
// once more when the asks have stopped for FreeMemoryReleaser::kQuiet: the end of a burst asks
// from many places (its last run, its threads as they go), and what goes right after an ask (an
// exiting thread's own cache of blocks, what the asker frees next) goes back with the rest. The
// entries of stopped timers, which hold their timers' states, are dropped from the queue first.
// Without glibc's allocator (a sanitizer's in its place) it does nothing.
void ReleaseFreeMemory();

// FreeMemoryReleaser is ReleaseFreeMemory over any clock and release, for its tests.
class FreeMemoryReleaser {
 public:
  // The follow-up release comes kQuiet after the last ask, or kLatest after the first ask it
  // answers when asks keep coming.
  static constexpr Duration kQuiet = std::chrono::seconds(2);
  static constexpr Duration kLatest = std::chrono::seconds(30);

  FreeMemoryReleaser(const Clock& clock, std::function<void()> release);
  ~FreeMemoryReleaser();
  FreeMemoryReleaser(const FreeMemoryReleaser&) = delete;
  FreeMemoryReleaser& operator=(const FreeMemoryReleaser&) = delete;

  // Ask releases now and arranges the follow-up.
  void Ask();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& s, Duration d);
  static void due(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace base
