#include "base/signal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

struct Signal::State {
  std::mutex mu;
  // Wakes waiters when the signal fires and cancellers when a running callback returns.
  std::condition_variable cv;
  bool fired = false;
  uint64_t next_id = 1;
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback Fire is running now (0: none) and the thread running it.
  uint64_t running = 0;
  std::thread::id runner;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Fire() const {
  // Callbacks may drop the last Signal that owns the state; keep it alive until Fire is done.
  std::shared_ptr<State> st = state_;
  std::unique_lock lk(st->mu);
  if (st->fired) return;
  st->fired = true;
  st->cv.notify_all();
  while (!st->callbacks.empty()) {
    auto it = st->callbacks.begin();
    const uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    st->callbacks.erase(it);
    st->running = id;
    st->runner = std::this_thread::get_id();
    lk.unlock();
    {
      // Clears the running mark even if the callback throws, so a canceller never waits forever.
      struct Done {
        State* st;
        std::unique_lock<std::mutex>& lk;
        std::function<void()>& fn;
        ~Done() {
          fn = nullptr;  // destroy the callback's captures before taking the lock again
          lk.lock();
          st->running = 0;
          st->runner = {};
          st->cv.notify_all();
        }
      } done{st.get(), lk, fn};
      fn();
    }
  }
}

bool Signal::Fired() const {
  std::lock_guard g(state_->mu);
  return state_->fired;
}

void Signal::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->fired; });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->fired; });
}

Subscription Signal::OnFire(std::function<void()> cb) const {
  {
    std::lock_guard g(state_->mu);
    if (!state_->fired) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(cb));
      return Subscription(state_, id);
    }
  }
  cb();
  return Subscription();
}

size_t Signal::PendingCallbacks() const {
  std::lock_guard g(state_->mu);
  return state_->callbacks.size();
}

Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Cancel();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Cancel() {
  std::shared_ptr<Signal::State> st = state_.lock();
  state_.reset();
  const uint64_t id = std::exchange(id_, 0);
  if (!st || id == 0) return;
  std::function<void()> dropped;
  {
    std::unique_lock lk(st->mu);
    if (auto it = st->callbacks.find(id); it != st->callbacks.end()) {
      dropped = std::move(it->second);
      st->callbacks.erase(it);
    } else if (st->running == id && st->runner != std::this_thread::get_id()) {
      // Wait for the callback to return, unless this is the callback cancelling itself.
      st->cv.wait(lk, [&] { return st->running != id; });
    }
  }
  // dropped is destroyed here, outside the lock: its captures may cancel other subscriptions of
  // this same signal.
}

}  // namespace base
