// Signal is a one-shot event that any number of tasks can wait on, like a closed Go channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

class Subscription;

class Signal {
 public:
  // A fresh, open signal. Copies share the same state.
  Signal();

  // Fire closes the signal: waiters wake and callbacks run (on this thread). Idempotent.
  void Fire() const;
  bool Fired() const;

  void Wait() const;
  // WaitFor and WaitUntil report whether the signal fired before the time ran out.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // OnFire runs cb once the signal fires; at once, on this thread, when it already has.
  // The callback is dropped when the returned subscription is destroyed or cancelled first.
  [[nodiscard]] Subscription OnFire(std::function<void()> cb) const;
  // PendingCallbacks counts the callbacks registered and not yet run or cancelled.
  size_t PendingCallbacks() const;

  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Subscription keeps a callback registered on a Signal; moving it moves the registration.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<Signal::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  // Cancel unregisters the callback; it waits for a callback already running on another thread.
  void Cancel();

 private:
  std::weak_ptr<Signal::State> state_;
  uint64_t id_ = 0;
};

}  // namespace base
