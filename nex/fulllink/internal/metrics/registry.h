// A small process-wide metrics registry: counters, gauges and histograms, each optionally a family
// told apart by variable labels, read back as samples or as the text exposition format.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nex::fulllink::internal::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  // AddFloat adds a non-integral amount (a cost, a fractional count); negative amounts are ignored.
  void AddFloat(double v);
  // Value is the sum of the integral adds; FloatValue the sum of all.
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }
  double FloatValue() const;

 private:
  std::atomic<uint64_t> v_{0};
  std::atomic<uint64_t> fbits_{0};  // the float adds, as a double's bits
};

class Gauge {
 public:
  void Inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Dec() { v_.fetch_sub(1, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// CounterVec is a family of counters told apart by the values of its variable labels.
class CounterVec {
 public:
  CounterVec(std::string name, std::string help, Labels constLabels, std::vector<std::string> labelNames);
  // With returns the counter for the label values (in the order of the label names); the pointer
  // stays valid for the life of the family.
  Counter* With(std::span<const std::string> labelValues);
  Counter* With(std::initializer_list<std::string> labelValues) {
    return With(std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
  // Value is the counter's value, 0 when it was never touched; FloatValue its sum with the float adds.
  uint64_t Value(std::initializer_list<std::string> labelValues) const;
  double FloatValue(std::initializer_list<std::string> labelValues) const;
  // Has reports whether the counter of the label values was ever made.
  bool Has(std::initializer_list<std::string> labelValues) const;
  const std::vector<std::string>& LabelNames() const { return labelNames_; }

  const std::string& Name() const { return name_; }
  void WriteText(std::string& out) const;

 private:
  std::string name_, help_;
  Labels constLabels_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> children_;
};

// GaugeVec is a family of gauges told apart by the values of its variable labels.
class GaugeVec {
 public:
  GaugeVec(std::string name, std::string help, Labels constLabels, std::vector<std::string> labelNames);
  Gauge* With(std::span<const std::string> labelValues);
  Gauge* With(std::initializer_list<std::string> labelValues) {
    return With(std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
  int64_t Value(std::initializer_list<std::string> labelValues) const;
  const std::vector<std::string>& LabelNames() const { return labelNames_; }

  const std::string& Name() const { return name_; }
  void WriteText(std::string& out) const;

 private:
  std::string name_, help_;
  Labels constLabels_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Gauge>> children_;
};

class Histogram {
 public:
  Histogram(std::string name, std::string help, Labels constLabels, std::vector<double> buckets);
  void Observe(double v);
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const;
  // BucketCount is the cumulative count of observations at or below buckets[i].
  uint64_t BucketCount(size_t i) const;
  const std::vector<double>& Buckets() const { return buckets_; }

  const std::string& Name() const { return name_; }
  void WriteText(std::string& out) const;
  // WriteSamples writes the bucket, sum and count lines without the family's header.
  void WriteSamples(std::string& out) const;

 private:
  std::string name_, help_;
  Labels constLabels_;
  std::vector<double> buckets_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumBits_{0};
};

// HistogramVec is a family of histograms with one bucket layout, told apart by variable labels.
class HistogramVec {
 public:
  HistogramVec(std::string name, std::string help, Labels constLabels, std::vector<std::string> labelNames,
               std::vector<double> buckets);
  Histogram* With(std::span<const std::string> labelValues);
  Histogram* With(std::initializer_list<std::string> labelValues) {
    return With(std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
  // Find is the histogram of the label values, null when it was never touched.
  const Histogram* Find(std::initializer_list<std::string> labelValues) const;
  const std::vector<std::string>& LabelNames() const { return labelNames_; }

  const std::string& Name() const { return name_; }
  void WriteText(std::string& out) const;

 private:
  std::string name_, help_;
  Labels constLabels_;
  std::vector<std::string> labelNames_;
  std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> children_;
};

class Registry {
 public:
  // Register adds a family; a second family of the same name is refused (nullptr).
  std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, Labels constLabels,
                                            std::vector<std::string> labelNames);
  std::shared_ptr<Histogram> NewHistogram(std::string name, std::string help, Labels constLabels,
                                          std::vector<double> buckets);
  std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, Labels constLabels,
                                        std::vector<std::string> labelNames);
  std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, Labels constLabels,
                                                std::vector<std::string> labelNames, std::vector<double> buckets);
  // WriteText writes every family in the text exposition format, sorted by name.
  std::string WriteText() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CounterVec>> counters_;
  std::map<std::string, std::shared_ptr<Histogram>> histograms_;
  std::map<std::string, std::shared_ptr<GaugeVec>> gauges_;
  std::map<std::string, std::shared_ptr<HistogramVec>> histogramVecs_;

  bool taken(const std::string& name) const;
};

// DefaultRegistry is the process-wide registry.
Registry& DefaultRegistry();

}  // namespace nex::fulllink::internal::metrics
