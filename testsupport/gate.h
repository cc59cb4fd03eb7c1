// Gate is a one-shot event: a fake handler or a task blocks on it until the test opens it. Every
// wait is bounded (kWaitBound), so a gate that is never opened fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testsupport/wait.h"

namespace testsupport {

class Gate {
 public:
  // Open lets every waiter through, now and later; opening twice is harmless.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Wait returns true once the gate is open, false when the bound passes first.
  bool Wait(std::chrono::nanoseconds bound = kWaitBound) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] { return open_; });
  }
  bool IsOpen() const {
    std::lock_guard l(mu_);
    return open_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace testsupport
