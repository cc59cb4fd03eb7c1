// Time comes from a Clock that tests replace with a FakeClock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace base {

class Context;

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// Timer is a handle to a callback scheduled by Clock::AfterFunc.
class Timer {
 public:
  struct State;
  Timer() = default;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // Stop prevents the callback from running; true when it had not run yet.
  bool Stop() const;

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Now is the wall-clock time.
  virtual Time Now() const = 0;
  // AfterFunc runs fn on a timer task once d has passed.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) const = 0;

  // Sleep waits for d or until ctx ends; it returns ctx's error in the second case.
  Error Sleep(const Context& ctx, Duration d) const;
};

// RealClock is the system clock, with one shared timer task.
const Clock& RealClock();

namespace internal {
// QueuedRealTimers is how many entries RealClock's timer queue holds, those of stopped timers
// not yet dropped included.
size_t QueuedRealTimers();
// DropStoppedRealTimers drops the entries of stopped timers from the queue now (each holds its
// timer's state): what a burst set and stopped does not wait for the queue to fill.
void DropStoppedRealTimers();
}  // namespace internal

// FakeClock stands still until a test moves it; due timers run inside Advance and Set, in time
// order, each seeing Now() at its due time. A timer for zero or less is due at once and runs at the
// next Advance or Set (Advance(0) will do), never inside AfterFunc itself.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{} + std::chrono::hours(24 * 365 * 56));
  Time Now() const override;
  Timer AfterFunc(Duration d, std::function<void()> fn) const override;
  void Advance(Duration d);
  void Set(Time t);
  // Waiters is the number of timers not yet fired or stopped.
  size_t Waiters() const;
  // BlockUntilWaiters waits (on the real clock, up to limit) until at least n timers are pending.
  bool BlockUntilWaiters(size_t n, Duration limit = std::chrono::seconds(10)) const;
  // BlockUntilWaitersAtMost waits (on the real clock, up to limit) until at most n timers are pending.
  bool BlockUntilWaitersAtMost(size_t n, Duration limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// UnixMilli is t as milliseconds since the Unix epoch.
int64_t UnixMilli(Time t);
Time FromUnixMilli(int64_t ms);

}  // namespace base
