// The process-wide metrics interface of the service base: latency metrics registered by name and
// label names, recorded through one backend installed at start-up (no-op until then), and the hook
// that turns a configured basic-auth password of the metrics push client into its plain form.
//
//   static const auto latency = metrics::RegisterLatency("zim_kms", {"method", "status", "result"}, {});
//   latency->Collect(cost, {"GET", "200", "ok"});
#pragma once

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

// Backend records observations; the application's reporter implements it.
class Backend {
 public:
  virtual ~Backend() = default;
  // ObserveLatency records one duration of the metric under label values given in the order of
  // the metric's label names.
  virtual void ObserveLatency(const LatencyMetric& metric, base::Duration d,
                              std::span<const std::string> labelValues) = 0;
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
