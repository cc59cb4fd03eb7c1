// The logging library's own counters: six metrics in the process-wide registry and five interval
// counters that the periodic statistics report reads and zeroes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nex/fulllink/internal/metrics/registry.h"
#include "nex/fulllink/types/types.h"

namespace nex::fulllink::internal::metrics {

// IntervalLogStats is one interval's counts; its JSON form has the keys "total", "drop", "truncate",
// "async_drop" and "sampled".
struct IntervalLogStats : types::JSONMarshaler {
  uint64_t Total = 0;
  uint64_t Drop = 0;
  uint64_t Truncate = 0;
  uint64_t AsyncDrop = 0;
  uint64_t Sampled = 0;
  void AppendJSON(std::string& out) const override;
};

void RecordTotal(std::string_view level);
void RecordContextSampled(std::string_view level);
void RecordDrop(std::string_view level);
void RecordTruncation(std::string_view level);
void RecordAsyncBufferDrop();
void RecordLogSize(size_t bytes);

// TakeIntervalStats reads each interval counter and zeroes it in one atomic exchange.
IntervalLogStats TakeIntervalStats();
// PeekIntervalStats reads the interval counters without zeroing them.
IntervalLogStats PeekIntervalStats();

// The families, for readers of the registry.
CounterVec& TruncatedTotal();
CounterVec& DroppedTotal();
CounterVec& LogTotal();
CounterVec& AsyncBufferDroppedTotal();
CounterVec& ContextSampledTotal();
Histogram& LogSizeBytes();

}  // namespace nex::fulllink::internal::metrics
