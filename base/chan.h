// Chan is a bounded, closable queue shared by its copies; Send and Recv give up when a context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace base {

// ErrChanClosed is what Send on a closed channel and Recv on a closed, drained one return.
extern const Error ErrChanClosed;

template <class T>
class Chan {
 public:
  // capacity 0 is treated as 1: a send completes once the value is queued.
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<State>()) { s_->cap = capacity ? capacity : 1; }

  // Send queues v, waiting while the queue is full.
  Error Send(const Context& ctx, T v) const {
    {
      std::unique_lock g(s_->mu);
      if (s_->closed) return ErrChanClosed;
      if (s_->q.size() < s_->cap) {
        Push(g, std::move(v));
        return {};
      }
    }
    if (auto err = ctx.Err()) return err;
    // Registered without the lock: the callback runs at once, on this thread, if ctx has just ended.
    // Declared before the lock so that it is released after the lock: cancelling waits for a
    // running callback, which needs the lock.
    Subscription sub = WakeOn(ctx);
    std::unique_lock lk(s_->mu);
    ++s_->sendWaiters;
    s_->not_full.wait(lk, [&] { return s_->closed || s_->q.size() < s_->cap || ctx.Done().Fired(); });
    --s_->sendWaiters;
    if (s_->closed) return ErrChanClosed;
    if (s_->q.size() < s_->cap) {
      Push(lk, std::move(v));
      return {};
    }
    return ctx.Err();
  }

  // TrySend queues v when there is room; false when full or closed.
  bool TrySend(T v) const {
    std::unique_lock g(s_->mu);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    Push(g, std::move(v));
    return true;
  }

  // Recv takes the oldest value, waiting while the queue is empty. After Close the queued values
  // are still delivered, then ErrChanClosed.
  Result<T> Recv(const Context& ctx) const {
    {
      std::unique_lock g(s_->mu);
      if (!s_->q.empty()) return Pop(g);
      if (s_->closed) return std::unexpected(ErrChanClosed);
    }
    if (auto err = ctx.Err()) return std::unexpected(err);
    Subscription sub = WakeOn(ctx);  // released after the lock, as in Send
    std::unique_lock lk(s_->mu);
    ++s_->recvWaiters;
    s_->not_empty.wait(lk, [&] { return s_->closed || !s_->q.empty() || ctx.Done().Fired(); });
    --s_->recvWaiters;
    // A value that is there is taken even when ctx ended too: its wake-up may have been ours.
    if (!s_->q.empty()) return Pop(lk);
    if (s_->closed) return std::unexpected(ErrChanClosed);
    return std::unexpected(ctx.Err());
  }

  std::optional<T> TryRecv() const {
    std::unique_lock g(s_->mu);
    if (s_->q.empty()) return std::nullopt;
    return Pop(g);
  }

  // Close refuses further sends and wakes every waiter. Idempotent.
  void Close() const {
    std::function<void()> ready;
    {
      std::lock_guard g(s_->mu);
      s_->closed = true;
      ready = std::move(s_->ready);
      s_->ready = nullptr;
      s_->not_full.notify_all();
      s_->not_empty.notify_all();
    }
    if (ready) ready();
  }

  // WhenReady runs fn once there is a value to take or the channel is closed: at once, on this
  // thread, when that is so already; else on the thread whose send or close made it so, once that
  // has let the lock go. It is how a reader that holds no thread while it waits is woken: it arms
  // fn, returns its thread, and takes the value with TryRecv when fn runs. One fn is armed at a
  // time: a later call replaces the one armed (null disarms it).
  void WhenReady(std::function<void()> fn) const {
    {
      std::lock_guard g(s_->mu);
      if (s_->q.empty() && !s_->closed) {
        s_->ready = std::move(fn);
        return;
      }
      s_->ready = nullptr;
    }
    if (fn) fn();
  }

  bool Closed() const {
    std::lock_guard g(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard g(s_->mu);
    return s_->q.size();
  }
  size_t Cap() const { return s_->cap; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable not_full, not_empty;
    std::deque<T> q;
    size_t cap = 1;
    size_t sendWaiters = 0, recvWaiters = 0;  // threads blocked in Send, in Recv
    bool closed = false;
    std::function<void()> ready;  // armed by WhenReady, run (once) by the next push or the close
  };

  // Push and Pop are called with the lock held and release it. A waiter, if there is one, is woken
  // after the lock is released, so that it does not wake only to wait for the lock; nobody waiting,
  // nobody is woken.
  void Push(std::unique_lock<std::mutex>& lk, T v) const {
    s_->q.push_back(std::move(v));
    const bool wake = s_->recvWaiters > 0;
    std::function<void()> ready = std::move(s_->ready);
    s_->ready = nullptr;
    lk.unlock();
    if (wake) s_->not_empty.notify_one();
    if (ready) ready();
  }
  T Pop(std::unique_lock<std::mutex>& lk) const {
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    const bool wake = s_->sendWaiters > 0;
    lk.unlock();
    if (wake) s_->not_full.notify_one();
    return v;
  }

  // WakeOn wakes this channel's waiters when ctx ends; they check their own context.
  Subscription WakeOn(const Context& ctx) const {
    return ctx.Done().OnFire([s = s_] {
      std::lock_guard g(s->mu);
      s->not_full.notify_all();
      s->not_empty.notify_all();
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace base
