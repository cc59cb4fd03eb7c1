// FullTaskPool fills the process's task pool for the time of a test: every thread it would start
// runs a task of the fixture that waits, and queued tasks stay queued (no thread past the bound),
// so that a task which waits for one queued behind it stalls until the fixture ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/sync.h"
#include "testsupport/gate.h"
#include "testsupport/wait.h"

namespace testsupport {

class FullTaskPool {
 public:
  FullTaskPool() : tasks_(base::Context::Background()) {
    base::internal::HoldQueuedTasks(true);
    // As many tasks as the pool's bound: those with room start now, the rest queue. A thread that
    // an earlier test's task still holds takes one of the queued ones when that task ends, so the
    // pool stays full (with only room's worth, that thread would be free for the test's tasks).
    const int n = base::internal::TaskPoolRoom();
    for (int i = 0; i < base::internal::TaskPoolBound(); ++i) {
      (void)tasks_.Go([this] {
        {
          std::lock_guard g(mu_);
          ++started_;
          cv_.notify_all();
        }
        // Longer than any wait of the test: a test whose code waits for a queued task fails at
        // its own bound instead of passing once the fixture gives up.
        (void)release_.Wait(4 * kWaitBound);
      });
    }
    std::unique_lock l(mu_);
    cv_.wait_for(l, kWaitBound, [&] { return started_ >= n; });
  }
  FullTaskPool(const FullTaskPool&) = delete;
  FullTaskPool& operator=(const FullTaskPool&) = delete;
  ~FullTaskPool() { Release(); }

  // Release ends the fixture's tasks and lets the queued ones run; once is enough.
  void Release() {
    release_.Open();
    base::internal::HoldQueuedTasks(false);
    tasks_.Wait();
  }

 private:
  base::TaskGroup tasks_;
  Gate release_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

}  // namespace testsupport
