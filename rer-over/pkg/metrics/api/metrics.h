// The process-wide metrics interface of the service base: a component declares a metric once (while
// the process starts) and records into it from anywhere; the metrics system behind it is a Factory
// installed once, later, with SetBackend. Until then every metric records nothing; SetBackend
// switches every metric declared so far over to the backend, and later ones use it at once.
//
//   static const auto latency = api::RegisterLatency("zim_kms", {"method", "status", "result"}, {});
//   latency->Collect(cost, {"GET", "200", "ok"});
//   static const auto requests = api::RegisterCounter("requests_total", {"model"});
//   requests->Collect({"pro"});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rer_over::pkg::metrics::api {

// Label values are given at each call in the order of the label names given at declaration. Each
// operation has a form taking a braced list, for call sites that name their values inline.
using LabelValues = std::span<const std::string>;

class LatencyMetric {
 public:
  virtual ~LatencyMetric() = default;
  virtual void Collect(base::Duration d, LabelValues labelValues) const = 0;
  void Collect(base::Duration d, std::initializer_list<std::string> labelValues) const {
    Collect(d, LabelValues(labelValues.begin(), labelValues.size()));
  }
};

// LatencyRawMetric is a histogram whose observations are recorded as measured.
class LatencyRawMetric {
 public:
  virtual ~LatencyRawMetric() = default;
  virtual void Collect(double value, LabelValues labelValues) const = 0;
  void Collect(double value, std::initializer_list<std::string> labelValues) const {
    Collect(value, LabelValues(labelValues.begin(), labelValues.size()));
  }
};

class CounterMetric {
 public:
  virtual ~CounterMetric() = default;
  // Collect counts one.
  virtual void Collect(LabelValues labelValues) const = 0;
  virtual void CollectWithCount(int64_t count, LabelValues labelValues) const = 0;
  virtual void CollectWithCountFloat(double count, LabelValues labelValues) const = 0;
  virtual double Value(LabelValues labelValues) const = 0;

  void Collect(std::initializer_list<std::string> labelValues) const {
    Collect(LabelValues(labelValues.begin(), labelValues.size()));
  }
  void CollectWithCount(int64_t count, std::initializer_list<std::string> labelValues) const {
    CollectWithCount(count, LabelValues(labelValues.begin(), labelValues.size()));
  }
  void CollectWithCountFloat(double count, std::initializer_list<std::string> labelValues) const {
    CollectWithCountFloat(count, LabelValues(labelValues.begin(), labelValues.size()));
  }
  double Value(std::initializer_list<std::string> labelValues) const {
    return Value(LabelValues(labelValues.begin(), labelValues.size()));
  }
};

class GaugeMetric {
 public:
  virtual ~GaugeMetric() = default;
  // Collect sets the value.
  virtual void Collect(int64_t value, LabelValues labelValues) const = 0;
  virtual void Dec(LabelValues labelValues) const = 0;
  virtual void Inc(LabelValues labelValues) const = 0;

  void Collect(int64_t value, std::initializer_list<std::string> labelValues) const {
    Collect(value, LabelValues(labelValues.begin(), labelValues.size()));
  }
  void Dec(std::initializer_list<std::string> labelValues) const {
    Dec(LabelValues(labelValues.begin(), labelValues.size()));
  }
  void Inc(std::initializer_list<std::string> labelValues) const {
    Inc(LabelValues(labelValues.begin(), labelValues.size()));
  }
};

// Factory makes the metrics of one metrics system. Bucket bounds are in seconds (latency) or in
// the metric's unit (raw); empty means the backend's defaults.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::shared_ptr<const CounterMetric> NewCounter(const std::string& name,
                                                          const std::vector<std::string>& labelNames) = 0;
  virtual std::shared_ptr<const GaugeMetric> NewGauge(const std::string& name,
                                                      const std::vector<std::string>& labelNames) = 0;
  virtual std::shared_ptr<const LatencyMetric> NewLatency(const std::string& name,
                                                          const std::vector<std::string>& labelNames,
                                                          const std::vector<double>& buckets) = 0;
  virtual std::shared_ptr<const LatencyRawMetric> NewLatencyRaw(const std::string& name,
                                                                const std::vector<std::string>& labelNames,
                                                                const std::vector<double>& buckets) = 0;
};

// NopFactory's metrics do nothing; a counter's Value is 0.
struct NopFactory final : Factory {
  std::shared_ptr<const CounterMetric> NewCounter(const std::string& name,
                                                  const std::vector<std::string>& labelNames) override;
  std::shared_ptr<const GaugeMetric> NewGauge(const std::string& name,
                                              const std::vector<std::string>& labelNames) override;
  std::shared_ptr<const LatencyMetric> NewLatency(const std::string& name, const std::vector<std::string>& labelNames,
                                                  const std::vector<double>& buckets) override;
  std::shared_ptr<const LatencyRawMetric> NewLatencyRaw(const std::string& name,
                                                        const std::vector<std::string>& labelNames,
                                                        const std::vector<double>& buckets) override;
};

// ErrBackendAlreadySet: "metrics backend is already set", a second SetBackend; the first stays.
extern const base::Error ErrBackendAlreadySet;

// The Register operations copy the names (and bounds) and declare the metric; they cannot fail.
// The handles stay valid for the life of the process and are safe for concurrent use; recording
// is one atomic read and one call, with no lock.
std::shared_ptr<const LatencyMetric> RegisterLatency(std::string name, std::vector<std::string> labelNames,
                                                     std::vector<double> buckets);
std::shared_ptr<const LatencyRawMetric> RegisterLatencyRaw(std::string name, std::vector<std::string> labelNames,
                                                           std::vector<double> buckets);
std::shared_ptr<const CounterMetric> RegisterCounter(std::string name, std::vector<std::string> labelNames);
std::shared_ptr<const GaugeMetric> RegisterGauge(std::string name, std::vector<std::string> labelNames);

// SetBackend installs the process-wide backend once: "metrics backend factory is nil" for none
// (nothing changes), ErrBackendAlreadySet after a first install.
base::Error SetBackend(std::shared_ptr<Factory> factory);

namespace internal {

// Registry is the state behind the functions above; tests build their own to start from no backend.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::shared_ptr<const LatencyMetric> RegisterLatency(std::string name, std::vector<std::string> labelNames,
                                                       std::vector<double> buckets);
  std::shared_ptr<const LatencyRawMetric> RegisterLatencyRaw(std::string name, std::vector<std::string> labelNames,
                                                             std::vector<double> buckets);
  std::shared_ptr<const CounterMetric> RegisterCounter(std::string name, std::vector<std::string> labelNames);
  std::shared_ptr<const GaugeMetric> RegisterGauge(std::string name, std::vector<std::string> labelNames);
  base::Error SetBackend(std::shared_ptr<Factory> factory);

  struct state;

 private:
  std::unique_ptr<state> s_;
};

// Default is the process-wide registry; it lives until the process ends (metrics are used at exit).
Registry& Default();

}  // namespace internal

}  // namespace rer_over::pkg::metrics::api
