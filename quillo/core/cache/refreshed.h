// Refreshed keeps the one value a load answers, for callers that should not wait for the backend
// once it has answered: an account's settings, which every run reads. Load asks ahead (as the
// account is bound); a caller that comes while a load is under way waits for that one load,
// bounded by its own context, instead of sending another; a value older than its lifetime is
// handed out as it stands while a refresh loads the next one beside the caller. A failed load
// keeps what was there, and a caller that finds nothing kept makes the next load.
//
//   cache::Refreshed<Policy> policy(load, {.Lifetime = 30s, .Go = [&](auto fn) { return tasks.Go(fn); }});
//   (void)policy.Load(ctx);           // when the account is bound
//   auto p = policy.Get(runCtx);      // on a run's path: at once once answered
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace quillo::core::cache {

template <class T>
class Refreshed {
 public:
  // LoadFunc gets the context of the caller that made the load (or of the refresh task); it bounds
  // its own call.
  using LoadFunc = std::function<base::Result<T>(const base::Context&)>;
  struct Options {
    // Lifetime is how long a value stands; the default: for good.
    base::Duration Lifetime = base::Duration::max();
    // Go runs a refresh of an old value beside the caller, handing it the task's context; false
    // when it cannot. Without one (or when it cannot) the caller makes the load itself and waits.
    // Its tasks must end before the Refreshed does (the owner closes their group first).
    std::function<bool(std::function<void(const base::Context&)>)> Go;
    const base::Clock* Clock = nullptr;  // the real clock when null
  };

  Refreshed(LoadFunc load, Options opts)
      : load_(std::move(load)), opts_(std::move(opts)), clock_(opts_.Clock ? opts_.Clock : &base::RealClock()) {}
  Refreshed(const Refreshed&) = delete;
  Refreshed& operator=(const Refreshed&) = delete;

  // Load asks now and keeps the answer; a load under way is joined instead of sending another.
  base::Result<T> Load(const base::Context& ctx) {
    std::unique_lock l(mu_);
    if (auto f = loading_) {
      l.unlock();
      return wait(ctx, *f);
    }
    auto f = beginLocked();
    l.unlock();
    return run(ctx, f);
  }

  // Get is the kept value while it stands; an older one while a refresh loads the next beside the
  // caller; with nothing kept, the answer of the load under way (or of one the caller makes),
  // waited for within ctx. A load the caller makes itself runs under loadCtx (by default ctx).
  base::Result<T> Get(const base::Context& ctx) { return Get(ctx, ctx); }
  base::Result<T> Get(const base::Context& ctx, const base::Context& loadCtx) {
    std::unique_lock l(mu_);
    if (value_) {
      if (standsLocked()) return *value_;
      if (!loading_ && opts_.Go) {
        auto f = beginLocked();
        T old = *value_;
        l.unlock();
        if (opts_.Go([this, f](const base::Context& tctx) { (void)run(tctx, f); })) return old;
        // No task to refresh on: the refresh is this caller's.
        return run(loadCtx, f);
      }
      if (loading_) return *value_;  // a refresh is under way beside some caller
    }
    if (auto f = loading_) {
      l.unlock();
      return wait(ctx, *f);
    }
    auto f = beginLocked();
    l.unlock();
    return run(loadCtx, f);
  }

  // Kept is the value kept, whatever its age, without waiting.
  std::optional<T> Kept() const {
    std::lock_guard g(mu_);
    return value_;
  }
  // Stands: a value is kept and younger than its lifetime.
  bool Stands() const {
    std::lock_guard g(mu_);
    return value_ && standsLocked();
  }
  // Drop forgets the kept value; what a load under way answers is not kept either (it was asked
  // for what was dropped), though its callers get it.
  void Drop() {
    std::lock_guard g(mu_);
    value_.reset();
    loading_.reset();
    ++generation_;
  }

 private:
  struct flight {
    base::Signal done;
    std::optional<base::Result<T>> result;  // set before done fires
    uint64_t generation = 0;
  };

  bool standsLocked() const {
    return opts_.Lifetime == base::Duration::max() || clock_->Now() - loadedAt_ < opts_.Lifetime;
  }
  std::shared_ptr<flight> beginLocked() {
    loading_ = std::make_shared<flight>();
    loading_->generation = generation_;
    return loading_;
  }
  base::Result<T> run(const base::Context& ctx, const std::shared_ptr<flight>& f) {
    base::Result<T> got = load_(ctx);
    {
      std::lock_guard g(mu_);
      if (f->generation == generation_) {
        if (got) {
          value_ = *got;
          loadedAt_ = clock_->Now();
        }
        if (loading_ == f) loading_.reset();
      }
      f->result = got;
    }
    f->done.Fire();
    return got;
  }
  static base::Result<T> wait(const base::Context& ctx, const flight& f) {
    base::Signal woken;
    base::Subscription onDone = f.done.OnFire([woken] { woken.Fire(); });
    base::Subscription onEnd = ctx.Done().OnFire([woken] { woken.Fire(); });
    woken.Wait();
    if (!f.done.Fired()) return std::unexpected(ctx.Err());
    return *f.result;
  }

  const LoadFunc load_;
  const Options opts_;
  const base::Clock* const clock_;
  mutable std::mutex mu_;
  std::optional<T> value_;
  base::Time loadedAt_{};
  std::shared_ptr<flight> loading_;
  uint64_t generation_ = 0;
};

}  // namespace quillo::core::cache
