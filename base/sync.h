// WaitGroup, Once and TaskGroup: the small concurrency kit next to Chan and Context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// WaitGroup waits for a counted set of tasks to finish.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Wait until the count is zero or ctx ends; ctx's error in the second case.
  Error Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// Once runs a function exactly once; later calls wait for the first to finish.
class Once {
 public:
  void Do(const std::function<void()>& fn) { std::call_once(flag_, fn); }

 private:
  std::once_flag flag_;
};

// TaskGroup owns the threads it starts; Wait (and the destructor) joins them all.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  void Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  // Threads taken out of threads_ and being joined by some Wait; other Waits wait for them too.
  std::condition_variable joined_;
  size_t joining_ = 0;
};

}  // namespace base
