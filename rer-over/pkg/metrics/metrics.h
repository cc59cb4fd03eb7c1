// The process-wide metrics interface of the service base: latency, raw-histogram, counter and gauge
// metrics registered by name and label names, recorded through one backend installed at start-up
// (no-op until then), and the hook that turns a configured basic-auth password of the metrics push
// client into its plain form.
//
//   static const auto latency = metrics::RegisterLatency("zim_kms", {"method", "status", "result"}, {});
//   latency->Collect(cost, {"GET", "200", "ok"});
//   static const auto requests = metrics::RegisterCounter("requests_total", {"model"});
//   requests->Collect({"pro"});
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rer_over::pkg::metrics {

class LatencyMetric;
class MetricDesc;

// Backend records observations; the application's reporter implements it. Label values are given
// in the order of the metric's label names.
class Backend {
 public:
  virtual ~Backend() = default;
  // ObserveLatency records one duration of the metric.
  virtual void ObserveLatency(const LatencyMetric& metric, base::Duration d,
                              std::span<const std::string> labelValues) = 0;
  // ObserveRaw records one value, taken as measured, into a raw histogram.
  virtual void ObserveRaw(const MetricDesc& /*metric*/, double /*value*/,
                          std::span<const std::string> /*labelValues*/) {}
  // AddCounter adds a count to a counter.
  virtual void AddCounter(const MetricDesc& /*metric*/, double /*count*/,
                          std::span<const std::string> /*labelValues*/) {}
  // AddGauge moves a gauge by delta.
  virtual void AddGauge(const MetricDesc& /*metric*/, double /*delta*/,
                        std::span<const std::string> /*labelValues*/) {}
};
using BackendFactory = std::function<std::shared_ptr<Backend>()>;

// SetBackend installs the process-wide backend once: "metrics backend factory is nil" for no
// factory, "metrics backend is already set" on a second install. Metrics registered earlier record
// through it from then on.
base::Error SetBackend(BackendFactory factory);

// LatencyMetric is a registered latency metric. Collect is safe from any task.
class LatencyMetric {
 public:
  LatencyMetric(std::string name, std::vector<std::string> labelNames, std::vector<double> buckets)
      : name_(std::move(name)), labelNames_(std::move(labelNames)), buckets_(std::move(buckets)) {}
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  // Buckets are the bucket bounds in seconds; empty means the backend's defaults.
  const std::vector<double>& Buckets() const { return buckets_; }

  // Collect records one observation with the backend (nothing while none is set).
  void Collect(base::Duration d, std::span<const std::string> labelValues) const;
  void Collect(base::Duration d, std::initializer_list<std::string> labelValues) const {
    Collect(d, std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }

 private:
  std::string name_;
  std::vector<std::string> labelNames_;
  std::vector<double> buckets_;
};

// MetricKind names the kind of a registered metric.
enum class MetricKind { Latency, LatencyRaw, Counter, Gauge };

// MetricDesc is what a metric was registered with.
class MetricDesc {
 public:
  MetricDesc(MetricKind kind, std::string name, std::vector<std::string> labelNames,
             std::vector<double> buckets)
      : kind_(kind),
        name_(std::move(name)),
        labelNames_(std::move(labelNames)),
        buckets_(std::move(buckets)) {}
  MetricKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  const std::vector<double>& Buckets() const { return buckets_; }

 private:
  MetricKind kind_;
  std::string name_;
  std::vector<std::string> labelNames_;
  std::vector<double> buckets_;
};

// LatencyRawMetric is a histogram whose observations are taken as given (seconds).
class LatencyRawMetric : public MetricDesc {
 public:
  using MetricDesc::MetricDesc;
  void Collect(double value, std::span<const std::string> labelValues) const;
  void Collect(double value, std::initializer_list<std::string> labelValues) const {
    Collect(value, std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
};

// CounterMetric only grows.
class CounterMetric : public MetricDesc {
 public:
  using MetricDesc::MetricDesc;
  void Collect(std::span<const std::string> labelValues) const { CollectWithCount(1, labelValues); }
  void Collect(std::initializer_list<std::string> labelValues) const {
    Collect(std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
  void CollectWithCount(int64_t count, std::span<const std::string> labelValues) const;
  void CollectWithCount(int64_t count, std::initializer_list<std::string> labelValues) const {
    CollectWithCount(count, std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
};

// GaugeMetric goes up and down.
class GaugeMetric : public MetricDesc {
 public:
  using MetricDesc::MetricDesc;
  void Inc(std::span<const std::string> labelValues) const;
  void Inc(std::initializer_list<std::string> labelValues) const {
    Inc(std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
  void Dec(std::span<const std::string> labelValues) const;
  void Dec(std::initializer_list<std::string> labelValues) const {
    Dec(std::span<const std::string>(labelValues.begin(), labelValues.size()));
  }
};

// The Register operations copy the names (and bounds) and register the metric; they cannot fail.
// Handles stay valid for the life of the process and are safe for concurrent use.
std::shared_ptr<const LatencyRawMetric> RegisterLatencyRaw(std::string name,
                                                           std::vector<std::string> labelNames,
                                                           std::vector<double> buckets);
std::shared_ptr<const CounterMetric> RegisterCounter(std::string name, std::vector<std::string> labelNames);
std::shared_ptr<const GaugeMetric> RegisterGauge(std::string name, std::vector<std::string> labelNames);
// Declared lists every metric registered so far, of all kinds, in order of registration.
std::vector<MetricDesc> Declared();

// RegisterLatency copies the names and bounds and registers the metric. It cannot fail.
std::shared_ptr<const LatencyMetric> RegisterLatency(std::string name, std::vector<std::string> labelNames,
                                                     std::vector<double> buckets);
// Registered lists the metrics registered so far, in order.
std::vector<std::shared_ptr<const LatencyMetric>> Registered();

// The basic-auth password hook: by default the text is returned unchanged. Key management replaces
// it at start-up.
using BasicAuthPasswordDecryptor = std::function<base::Result<std::string>(const std::string& text)>;
void SetBasicAuthPasswordDecryptor(BasicAuthPasswordDecryptor fn);
base::Result<std::string> DecryptBasicAuthPassword(const std::string& text);

}  // namespace rer_over::pkg::metrics
