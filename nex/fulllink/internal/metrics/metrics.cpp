#include "nex/fulllink/internal/metrics/metrics.h"

#include <array>
#include <atomic>

namespace nex::fulllink::internal::metrics {
namespace {

const Labels& constLabels() {
  static const Labels l{{"instrumentation_provider", "nex"}};
  return l;
}

// A family with a "level" label keeps one counter per known level name, so that counting a
// record takes no lock.
class levelCounters {
 public:
  levelCounters(const char* name, const char* help)
      : vec_(DefaultRegistry().NewCounterVec(name, help, constLabels(), {"level"})) {
    if (!vec_)
      vec_ = std::make_shared<CounterVec>(name, help, constLabels(), std::vector<std::string>{"level"});
    for (int l = types::TraceLevel; l <= types::FatalLevel; ++l) {
      known_[l - types::TraceLevel] =
          vec_->With({std::string(types::LevelName(static_cast<types::Level>(l)))});
    }
  }
  void Inc(std::string_view level) {
    for (int l = types::TraceLevel; l <= types::FatalLevel; ++l) {
      if (types::LevelName(static_cast<types::Level>(l)) == level) {
        known_[l - types::TraceLevel]->Inc();
        return;
      }
    }
    vec_->With({std::string(level)})->Inc();
  }
  CounterVec& vec() { return *vec_; }

 private:
  std::shared_ptr<CounterVec> vec_;
  std::array<Counter*, 8> known_{};
};

struct families {
  levelCounters truncated{"nex_logging_truncated_total", "Total number of log messages truncated."};
  levelCounters dropped{"nex_logging_dropped_total",
                        "Total number of log messages dropped due to rate limiting."};
  levelCounters total{
      "nex_logging_log_total",
      "Total number of log messages processed (including dropped/truncated, excluding level-filtered)."};
  std::shared_ptr<CounterVec> asyncDropped;
  Counter* asyncDroppedCounter = nullptr;
  levelCounters contextSampled{"nex_logging_context_sampled_total",
                               "Total number of log messages passed context sampling."};
  std::shared_ptr<Histogram> size;

  families() {
    const char* help =
        "Total number of log messages dropped because the asynchronous logging buffer/queue was full.";
    asyncDropped =
        DefaultRegistry().NewCounterVec("nex_logging_async_buffer_dropped_total", help, constLabels(), {});
    if (!asyncDropped) {
      asyncDropped = std::make_shared<CounterVec>("nex_logging_async_buffer_dropped_total", help,
                                                  constLabels(), std::vector<std::string>{});
    }
    asyncDroppedCounter = asyncDropped->With(std::span<const std::string>{});
    const char* sizeHelp = "Distribution of log message sizes (after truncation), in bytes.";
    const std::vector<double> buckets{128, 512, 1024, 2048, 4096, 8192};
    size = DefaultRegistry().NewHistogram("nex_logging_log_size_bytes", sizeHelp, constLabels(), buckets);
    if (!size)
      size = std::make_shared<Histogram>("nex_logging_log_size_bytes", sizeHelp, constLabels(), buckets);
  }
};

families& fam() {
  static auto* f = new families();
  return *f;
}

struct interval {
  std::atomic<uint64_t> total{0}, drop{0}, truncate{0}, asyncDrop{0}, sampled{0};
};

interval& iv() {
  static interval i;
  return i;
}

// Registered when the process starts, so the families exist before the first record.
[[maybe_unused]] const bool registeredAtStart = (fam(), true);

}  // namespace

void IntervalLogStats::AppendJSON(std::string& out) const {
  out += "{\"total\":" + std::to_string(Total) + ",\"drop\":" + std::to_string(Drop) +
         ",\"truncate\":" + std::to_string(Truncate) + ",\"async_drop\":" + std::to_string(AsyncDrop) +
         ",\"sampled\":" + std::to_string(Sampled) + "}";
}

void RecordTotal(std::string_view level) {
  fam().total.Inc(level);
  iv().total.fetch_add(1, std::memory_order_relaxed);
}

void RecordContextSampled(std::string_view level) {
  fam().contextSampled.Inc(level);
  iv().sampled.fetch_add(1, std::memory_order_relaxed);
}

void RecordDrop(std::string_view level) {
  fam().dropped.Inc(level);
  iv().drop.fetch_add(1, std::memory_order_relaxed);
}

void RecordTruncation(std::string_view level) {
  fam().truncated.Inc(level);
  iv().truncate.fetch_add(1, std::memory_order_relaxed);
}

void RecordAsyncBufferDrop() {
  fam().asyncDroppedCounter->Inc();
  iv().asyncDrop.fetch_add(1, std::memory_order_relaxed);
}

void RecordLogSize(size_t bytes) { fam().size->Observe(static_cast<double>(bytes)); }

IntervalLogStats TakeIntervalStats() {
  IntervalLogStats s;
  s.Total = iv().total.exchange(0);
  s.Drop = iv().drop.exchange(0);
  s.Truncate = iv().truncate.exchange(0);
  s.AsyncDrop = iv().asyncDrop.exchange(0);
  s.Sampled = iv().sampled.exchange(0);
  return s;
}

IntervalLogStats PeekIntervalStats() {
  IntervalLogStats s;
  s.Total = iv().total.load();
  s.Drop = iv().drop.load();
  s.Truncate = iv().truncate.load();
  s.AsyncDrop = iv().asyncDrop.load();
  s.Sampled = iv().sampled.load();
  return s;
}

CounterVec& TruncatedTotal() { return fam().truncated.vec(); }
CounterVec& DroppedTotal() { return fam().dropped.vec(); }
CounterVec& LogTotal() { return fam().total.vec(); }
CounterVec& AsyncBufferDroppedTotal() { return *fam().asyncDropped; }
CounterVec& ContextSampledTotal() { return fam().contextSampled.vec(); }
Histogram& LogSizeBytes() { return *fam().size; }

}  // namespace nex::fulllink::internal::metrics
