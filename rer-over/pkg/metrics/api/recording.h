// RecordingFactory, a metrics backend for tests: it notes every metric it makes and every value
// recorded into them as a line of text, and keeps counters' values.
//
//   made:     "counter hits [model]", "histogram ttfb [model] [0.5 1]", "latency l [m] []", "gauge g [e]"
//   recorded: "add hits 1 {pro}", "observe ttfb 0.5 {pro}", "latency l 0.25 {GET}",
//             "gauge g 1 {e}" (Inc), "gauge g -1 {e}" (Dec), "set g 7 {e}" (Collect)
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace rer_over::pkg::metrics::api {

class RecordingFactory final : public Factory, public std::enable_shared_from_this<RecordingFactory> {
 public:
  // Made lists the metrics made so far, in order.
  std::vector<std::string> Made() {
    std::lock_guard l(mu_);
    return made_;
  }
  // Take returns the values recorded since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(seen_, {});
  }

  std::shared_ptr<const CounterMetric> NewCounter(const std::string& name,
                                                  const std::vector<std::string>& labelNames) override {
    noteMade("counter", name, labelNames, nullptr);
    return std::make_shared<counter>(shared_from_this(), name);
  }
  std::shared_ptr<const GaugeMetric> NewGauge(const std::string& name,
                                              const std::vector<std::string>& labelNames) override {
    noteMade("gauge", name, labelNames, nullptr);
    return std::make_shared<gauge>(shared_from_this(), name);
  }
  std::shared_ptr<const LatencyMetric> NewLatency(const std::string& name, const std::vector<std::string>& labelNames,
                                                  const std::vector<double>& buckets) override {
    noteMade("latency", name, labelNames, &buckets);
    return std::make_shared<latency>(shared_from_this(), name);
  }
  std::shared_ptr<const LatencyRawMetric> NewLatencyRaw(const std::string& name,
                                                        const std::vector<std::string>& labelNames,
                                                        const std::vector<double>& buckets) override {
    noteMade("histogram", name, labelNames, &buckets);
    return std::make_shared<raw>(shared_from_this(), name);
  }

 private:
  using self = std::shared_ptr<RecordingFactory>;

  void noteMade(const char* kind, const std::string& name, const std::vector<std::string>& labels,
                const std::vector<double>* buckets) {
    std::string line = base::Sprintf("%s %s [%s]", kind, name, base::Join(labels, " "));
    if (buckets) line += base::Sprintf(" %v", *buckets);
    std::lock_guard l(mu_);
    made_.push_back(std::move(line));
  }
  void note(const char* op, const std::string& name, double v, LabelValues labels) {
    std::string line = base::Sprintf("%s %s %v {%s}", op, name, v,
                                     base::Join(std::vector<std::string>(labels.begin(), labels.end()), ","));
    std::lock_guard l(mu_);
    seen_.push_back(std::move(line));
  }
  double add(const std::string& name, double v, LabelValues labels) {
    std::lock_guard l(mu_);
    return values_[name + "{" + base::Join(std::vector<std::string>(labels.begin(), labels.end()), ",") + "}"] += v;
  }

  struct counter final : CounterMetric {
    self f;
    std::string name;
    counter(self f, std::string n) : f(std::move(f)), name(std::move(n)) {}
    void Collect(LabelValues v) const override { CollectWithCountFloat(1, v); }
    void CollectWithCount(int64_t n, LabelValues v) const override { CollectWithCountFloat(double(n), v); }
    void CollectWithCountFloat(double n, LabelValues v) const override {
      f->add(name, n, v);
      f->note("add", name, n, v);
    }
    double Value(LabelValues v) const override { return f->add(name, 0, v); }
  };
  struct gauge final : GaugeMetric {
    self f;
    std::string name;
    gauge(self f, std::string n) : f(std::move(f)), name(std::move(n)) {}
    void Collect(int64_t value, LabelValues v) const override { f->note("set", name, double(value), v); }
    void Dec(LabelValues v) const override { f->note("gauge", name, -1, v); }
    void Inc(LabelValues v) const override { f->note("gauge", name, 1, v); }
  };
  struct latency final : LatencyMetric {
    self f;
    std::string name;
    latency(self f, std::string n) : f(std::move(f)), name(std::move(n)) {}
    void Collect(base::Duration d, LabelValues v) const override {
      f->note("latency", name, std::chrono::duration<double>(d).count(), v);
    }
  };
  struct raw final : LatencyRawMetric {
    self f;
    std::string name;
    raw(self f, std::string n) : f(std::move(f)), name(std::move(n)) {}
    void Collect(double value, LabelValues v) const override { f->note("observe", name, value, v); }
  };

  std::mutex mu_;
  std::vector<std::string> made_;
  std::vector<std::string> seen_;
  std::map<std::string, double> values_;
};

// SharedRecordingFactory installs one recording backend for the whole test process, shared by
// every suite that uses it (the backend is set once per process); null when a backend of another
// kind was installed first.
inline RecordingFactory* SharedRecordingFactory() {
  static RecordingFactory* shared = [] {
    auto f = std::make_shared<RecordingFactory>();
    if (SetBackend(f)) return static_cast<RecordingFactory*>(nullptr);
    return f.get();  // the registry keeps it for the life of the process
  }();
  return shared;
}

}  // namespace rer_over::pkg::metrics::api
