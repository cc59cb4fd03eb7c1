#include "base/sync.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void WaitGroup::Add(int64_t n) {
  std::lock_guard g(mu_);
  n_ += n;
  if (n_ < 0) {
    // A Done without its Add: the count can no longer be trusted, as in Go this is fatal.
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0; });
}

Error WaitGroup::Wait(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (n_ == 0) return {};
  }
  if (auto err = ctx.Err()) return err;
  // Registered without the lock and released after it (see Chan::Send).
  Subscription sub = ctx.Done().OnFire([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0 || ctx.Done().Fired(); });
  if (n_ == 0) return {};
  return ctx.Err();
}

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard g(mu_);
  threads_.emplace_back(std::move(fn));
}

void TaskGroup::Wait() {
  // Tasks may start more tasks while we join, and another Wait may be joining some of them: return
  // only when no thread is left and none is being joined.
  std::unique_lock lk(mu_);
  for (;;) {
    if (threads_.empty()) {
      if (joining_ == 0) return;
      joined_.wait(lk);
      continue;
    }
    std::vector<std::thread> batch;
    batch.swap(threads_);
    joining_ += batch.size();
    lk.unlock();
    for (auto& t : batch) t.join();
    lk.lock();
    joining_ -= batch.size();
    joined_.notify_all();
  }
}

}  // namespace base
