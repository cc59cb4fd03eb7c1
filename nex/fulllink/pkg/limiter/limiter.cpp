#include "nex/fulllink/pkg/limiter/limiter.h"

#include <new>

namespace nex::fulllink::pkg::limiter {

uint64_t counter::IncCheckReset(int64_t now, int64_t tick) {
  std::atomic_ref<int64_t> resetAtRef(resetAt);
  std::atomic_ref<uint64_t> countRef(count);
  int64_t reset = resetAtRef.load();
  if (now >= reset) {
    countRef.store(1);
    if (resetAtRef.compare_exchange_strong(reset, now + tick)) return 1;
    // Another task started the window first.
  }
  return countRef.fetch_add(1) + 1;
}

namespace {

static_assert(alignof(counter) >= std::atomic_ref<int64_t>::required_alignment &&
              alignof(counter) >= std::atomic_ref<uint64_t>::required_alignment);

counter* zeroedCounters(size_t n) {
  // calloc hands fresh pages zeroed without writing them: a slot's page becomes resident only once
  // a key falls on it.
  auto* c = static_cast<counter*>(std::calloc(n, sizeof(counter)));
  if (c == nullptr) throw std::bad_alloc();
  return c;
}

}  // namespace

uint32_t Fnv32a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

Sampler::Sampler(uint64_t first, uint64_t thereafter, SamplerHook hook, const base::Clock* clock,
                 base::Duration tick)
    : counts_(zeroedCounters(kLevels * kKeySlots)),
      tick_(tick.count()),
      first_(first),
      thereafter_(thereafter),
      hook_(std::move(hook)),
      clock_(clock) {}

SamplingDecision Sampler::Sample(types::Level lvl, std::string_view key) {
  if (lvl < types::TraceLevel || lvl > types::ErrorLevel) return LogSampled;
  const size_t row = static_cast<size_t>(lvl - types::TraceLevel);
  counter& c = counts_[row * kKeySlots + (Fnv32a(key) & (kKeySlots - 1))];
  const base::Time now = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const uint64_t n = c.IncCheckReset(ns, tick_);
  SamplingDecision d = LogSampled;
  if (n > first_ && (thereafter_ == 0 || (n - first_) % thereafter_ != 0)) d = LogDropped;
  if (hook_) hook_(lvl, key, d);
  return d;
}

}  // namespace nex::fulllink::pkg::limiter
