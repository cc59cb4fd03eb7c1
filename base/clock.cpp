#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/context.h"
#include "base/signal.h"
#include "base/thread_name.h"

namespace base {

// A timer is claimed exactly once: by the task that runs it or by Stop.
struct Timer::State {
  enum : int { kPending, kFired, kStopped };
  std::atomic<int> status{kPending};
  // Only the claimant touches fn after scheduling.
  std::function<void()> fn;
  // Set before the timer is scheduled and never changed: told when Stop claims the timer.
  std::function<void()> onStop;

  explicit State(std::function<void()> f) : fn(std::move(f)) {}
  bool Claim(int to) {
    int expected = kPending;
    return status.compare_exchange_strong(expected, to);
  }
  bool Pending() const { return status.load() == kPending; }
  void Run() {
    if (!Claim(kFired)) return;
    std::function<void()> f = std::move(fn);
    f();
  }
};

bool Timer::Stop() const {
  if (!state_ || !state_->Claim(State::kStopped)) return false;
  // Release the callback's captures now rather than when the entry leaves the queue.
  state_->fn = nullptr;
  if (state_->onStop) state_->onStop();
  return true;
}

// An entry of a timer queue. Outside the anonymous namespace: FakeClock::Impl keeps a vector of
// them, and a field of a type from it draws -Wsubobject-linkage in a unity batch.
template <class TimePoint>
struct TimerEntry {
  TimePoint when;
  uint64_t seq;
  std::shared_ptr<Timer::State> state;
};

namespace {

// Orders a std heap so that the earliest entry (first scheduled among equals) is at the front.
struct Later {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }
};

// Stopped entries stay in a heap until they reach the front; drop them in bulk when they would
// otherwise pile up (many long timeouts that are cancelled early).
template <class E>
void compactIfNeeded(std::vector<E>& heap, size_t& compact_at) {
  if (heap.size() < compact_at) return;
  std::erase_if(heap, [](const E& e) { return !e.state->Pending(); });
  std::make_heap(heap.begin(), heap.end(), Later{});
  compact_at = std::max<size_t>(64, heap.size() * 2);
}

// The one task that runs every RealClock timer. It lives for the whole process: it is never
// destroyed, so timers scheduled during exit do not touch a destroyed queue.
class RealTimers {
 public:
  using Entry = TimerEntry<std::chrono::steady_clock::time_point>;

  void Add(Duration d, std::shared_ptr<Timer::State> st) {
    const auto when = std::chrono::steady_clock::now() + std::max(d, Duration::zero());
    std::lock_guard g(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    if (heap_.size() >= compact_at_) {
      compactIfNeeded(heap_, compact_at_);
      stopped_ = 0;
    }
    heap_.push_back(Entry{when, seq_++, std::move(st)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    if (heap_.front().seq == seq_ - 1) cv_.notify_one();
  }

  // Stopped is told of a timer stopped before it ran. Its entry stays queued until it comes to the
  // front, or the queue is compacted: once half the queue is stopped entries it is compacted now,
  // so that the timers a burst set and stopped (a request's timeout, minutes long) do not stay
  // queued, with their state, as long as they would have waited.
  void Stopped() {
    std::lock_guard g(mu_);
    if (++stopped_ * 2 < heap_.size() || heap_.size() < 64) return;
    compactLocked();
  }

  // DropStopped drops every stopped entry now.
  void DropStopped() {
    std::lock_guard g(mu_);
    if (stopped_ > 0) compactLocked();
  }

  // Queued is how many entries the queue holds, stopped ones included.
  size_t Queued() {
    std::lock_guard g(mu_);
    return heap_.size();
  }

 private:
  void compactLocked() {
    std::erase_if(heap_, [](const Entry& e) { return !e.state->Pending(); });
    std::make_heap(heap_.begin(), heap_.end(), Later{});
    stopped_ = 0;
    compact_at_ = std::max<size_t>(64, heap_.size() * 2);
    // The queue of a burst's thousands of timers is given back once the burst is over.
    if (heap_.capacity() > 1024 && heap_.size() * 4 < heap_.capacity()) heap_.shrink_to_fit();
  }

  void loop() {
    SetThreadName("timers");
    std::unique_lock lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // Copied: wait_until reads its deadline again after waking, when the heap may have moved.
      const auto when = heap_.front().when;
      if (heap_.front().state->Pending() && std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      std::shared_ptr<Timer::State> st = std::move(heap_.back().state);
      heap_.pop_back();
      if (!st->Pending() && stopped_ > 0) --stopped_;
      lk.unlock();
      // Callbacks share this task: they must be short and must not wait for another timer.
      st->Run();
      st.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  size_t compact_at_ = 64;
  size_t stopped_ = 0;  // stopped entries still queued, about (a compaction in Add drops some)
  bool started_ = false;
};

RealTimers& realTimers() {
  static RealTimers* timers = new RealTimers();
  return *timers;
}

class RealClockImpl final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) const override {
    auto st = std::make_shared<Timer::State>(std::move(fn));
    st->onStop = [] { realTimers().Stopped(); };
    realTimers().Add(d, st);
    return Timer(st);
  }
};

}  // namespace

const Clock& RealClock() {
  static const RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

size_t internal::QueuedRealTimers() { return realTimers().Queued(); }
void internal::DropStoppedRealTimers() { realTimers().DropStopped(); }

Error Clock::Sleep(const Context& ctx, Duration d) const {
  if (auto err = ctx.Err()) return err;
  if (d <= Duration::zero()) return {};
  Signal wake;
  Timer timer = AfterFunc(d, [wake] { wake.Fire(); });
  Subscription sub = ctx.Done().OnFire([wake] { wake.Fire(); });
  wake.Wait();
  // The timer decides: if it already ran, the sleep completed even when ctx ended meanwhile.
  if (timer.Stop()) return ctx.Err();
  return {};
}

struct FakeClock::Impl {
  using Entry = TimerEntry<Time>;

  mutable std::mutex mu;
  // Told whenever the number of pending timers changes.
  mutable std::condition_variable changed;
  Time now;
  std::vector<Entry> heap;
  uint64_t seq = 0;
  size_t compact_at = 64;

  explicit Impl(Time start) : now(start) {}
  ~Impl() {
    // A clock that is gone never fires; release the callbacks (a context's timer holds the context
    // and the context holds the timer, a cycle only this breaks).
    for (auto& e : heap) {
      if (e.state->Claim(Timer::State::kStopped)) e.state->fn = nullptr;
    }
  }

  size_t pendingLocked() const {
    return std::count_if(heap.begin(), heap.end(), [](const Entry& e) { return e.state->Pending(); });
  }

  // runUntil fires due timers one at a time, outside the lock, so callbacks may use the clock.
  void runUntil(Time target, bool exact) {
    for (;;) {
      std::shared_ptr<Timer::State> st;
      {
        std::lock_guard g(mu);
        while (!heap.empty() && !heap.front().state->Pending()) {
          std::pop_heap(heap.begin(), heap.end(), Later{});
          heap.pop_back();
        }
        if (heap.empty() || heap.front().when > target) {
          now = exact ? target : std::max(now, target);
          return;
        }
        std::pop_heap(heap.begin(), heap.end(), Later{});
        now = std::max(now, heap.back().when);
        st = std::move(heap.back().state);
        heap.pop_back();
      }
      st->Run();
      notifyChanged();
    }
  }

  void notifyChanged() {
    { std::lock_guard g(mu); }  // a waiter between its check and its wait sees the change
    changed.notify_all();
  }
};

FakeClock::FakeClock(Time start) : impl_(std::make_shared<Impl>(start)) {}

Time FakeClock::Now() const {
  std::lock_guard g(impl_->mu);
  return impl_->now;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) const {
  auto st = std::make_shared<Timer::State>(std::move(fn));
  st->onStop = [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->notifyChanged();
  };
  {
    std::lock_guard g(impl_->mu);
    compactIfNeeded(impl_->heap, impl_->compact_at);
    impl_->heap.push_back(Impl::Entry{impl_->now + std::max(d, Duration::zero()), impl_->seq++, st});
    std::push_heap(impl_->heap.begin(), impl_->heap.end(), Later{});
  }
  impl_->changed.notify_all();
  return Timer(st);
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard g(impl_->mu);
    target = impl_->now + d;
  }
  // Moving backwards is a Set: no timer is due in the past that was not already run.
  impl_->runUntil(target, d < Duration::zero());
}

void FakeClock::Set(Time t) { impl_->runUntil(t, true); }

size_t FakeClock::Waiters() const {
  std::lock_guard g(impl_->mu);
  return impl_->pendingLocked();
}

bool FakeClock::BlockUntilWaiters(size_t n, Duration limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, limit, [&] { return impl_->pendingLocked() >= n; });
}

bool FakeClock::BlockUntilWaitersAtMost(size_t n, Duration limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, limit, [&] { return impl_->pendingLocked() <= n; });
}

int64_t UnixMilli(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromUnixMilli(int64_t ms) {
  return Time{} + std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(ms));
}

}  // namespace base
