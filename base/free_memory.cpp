#include "base/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

namespace base {

struct FreeMemoryReleaser::State {
  State(const Clock& c, std::function<void()> r) : clock(c), release(std::move(r)) {}
  const Clock& clock;
  const std::function<void()> release;
  std::mutex mu;
  bool armed = false;  // a follow-up is scheduled
  bool closed = false;
  Time first{}, last{};  // the first ask the follow-up answers, and the last one
  Timer timer;
};

FreeMemoryReleaser::FreeMemoryReleaser(const Clock& clock, std::function<void()> release)
    : state_(std::make_shared<State>(clock, std::move(release))) {}

FreeMemoryReleaser::~FreeMemoryReleaser() {
  std::lock_guard g(state_->mu);
  state_->closed = true;
  state_->timer.Stop();
}

void FreeMemoryReleaser::Ask() {
  state_->release();
  std::lock_guard g(state_->mu);
  if (state_->closed) return;
  state_->last = state_->clock.Now();
  if (state_->armed) return;
  state_->armed = true;
  state_->first = state_->last;
  arm(state_, kQuiet);
}

// arm schedules due after d; called with s->mu held.
void FreeMemoryReleaser::arm(const std::shared_ptr<State>& s, Duration d) {
  s->timer = s->clock.AfterFunc(d, [weak = std::weak_ptr<State>(s)] {
    if (auto s = weak.lock()) due(s);
  });
}

void FreeMemoryReleaser::due(const std::shared_ptr<State>& s) {
  {
    std::lock_guard g(s->mu);
    if (s->closed || !s->armed) return;
    const Time now = s->clock.Now();
    const Time at = std::min(s->last + kQuiet, s->first + kLatest);
    if (now < at) {
      arm(s, at - now);  // asked again since: the follow-up waits for the asks to stop
      return;
    }
    s->armed = false;
  }
  s->release();
}

void ReleaseFreeMemory() {
  // Under a sanitizer its own allocator holds the heap: glibc's, never used, has nothing to give
  // back, and its first trim would set it up unguarded (two threads doing so at once break it).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Never destroyed: threads ask until the process ends.
  static auto* releaser = new FreeMemoryReleaser(RealClock(), [] {
    internal::DropStoppedRealTimers();  // the states a burst's stopped timers hold go first
    (void)::malloc_trim(0);
  });
  releaser->Ask();
#endif
}

}  // namespace base
