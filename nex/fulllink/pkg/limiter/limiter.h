// The rate sampler: per level and message key, the first records of each window pass, then one in
// every `thereafter`. Slots are updated with atomic operations only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "nex/fulllink/types/types.h"

namespace nex::fulllink::pkg::limiter {

enum SamplingDecision : uint32_t { LogDropped = 1, LogSampled = 2 };

using SamplerHook = std::function<void(types::Level, std::string_view key, SamplingDecision)>;

// counter is one slot: the end of its window and the count within it, both read and written
// atomically. All zero is a slot never used, so a table of them comes zeroed from the allocator and
// only the slots that keys fall on are ever written (the table is 320 KB, most of it never touched).
struct counter {
  int64_t resetAt;
  uint64_t count;
  // IncCheckReset counts one record at now (nanoseconds since the Unix epoch) and returns the count
  // within the current window, starting a new window of length tick when the old one has ended.
  uint64_t IncCheckReset(int64_t now, int64_t tick);
};

inline constexpr size_t kLevels = 5;       // TRACE..ERROR
inline constexpr size_t kKeySlots = 4096;  // per level

class Sampler {
 public:
  // Times come from the clock; the system clock when none is given (a given clock must outlive the
  // sampler).
  Sampler(uint64_t first, uint64_t thereafter, SamplerHook hook, const base::Clock* clock = nullptr,
          base::Duration tick = std::chrono::seconds(1));
  // Sample decides for one record. Levels outside TRACE..ERROR are not rate-limited.
  SamplingDecision Sample(types::Level lvl, std::string_view key);

 private:
  struct freeCounters {
    void operator()(counter* c) const { std::free(c); }
  };
  std::unique_ptr<counter[], freeCounters> counts_;
  int64_t tick_;
  uint64_t first_, thereafter_;
  SamplerHook hook_;
  const base::Clock* clock_;
};

// Fnv32a is the 32-bit FNV-1a hash.
uint32_t Fnv32a(std::string_view s);

}  // namespace nex::fulllink::pkg::limiter
