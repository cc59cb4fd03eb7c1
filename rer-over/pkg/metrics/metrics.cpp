#include "rer-over/pkg/metrics/metrics.h"

#include <atomic>
#include <mutex>

namespace rer_over::pkg::metrics {

namespace {

struct state {
  std::mutex mu;
  bool backendSet = false;
  std::vector<std::shared_ptr<const LatencyMetric>> metrics;
  std::vector<MetricDesc> declared;
  BasicAuthPasswordDecryptor decryptor;
};

state& st() {
  static state* s = new state;  // lives until the process ends; metrics may be used at exit
  return *s;
}

std::atomic<std::shared_ptr<Backend>>& backendSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Backend>>();
  return *slot;
}

}  // namespace

base::Error SetBackend(BackendFactory factory) {
  if (!factory) return base::New("metrics backend factory is nil");
  std::lock_guard l(st().mu);
  if (st().backendSet) return base::New("metrics backend is already set");
  st().backendSet = true;
  backendSlot().store(factory());
  return {};
}

void LatencyMetric::Collect(base::Duration d, std::span<const std::string> labelValues) const {
  // The backend is looked up at each observation, so metrics registered before SetBackend are
  // bound to it as soon as it is installed.
  if (auto b = backendSlot().load()) b->ObserveLatency(*this, d, labelValues);
}

std::shared_ptr<const LatencyMetric> RegisterLatency(std::string name, std::vector<std::string> labelNames,
                                                     std::vector<double> buckets) {
  auto m = std::make_shared<const LatencyMetric>(std::move(name), std::move(labelNames), std::move(buckets));
  std::lock_guard l(st().mu);
  st().metrics.push_back(m);
  st().declared.emplace_back(MetricKind::Latency, m->Name(), m->LabelNames(), m->Buckets());
  return m;
}

namespace {

template <class M>
std::shared_ptr<const M> declare(MetricKind kind, std::string name, std::vector<std::string> labelNames,
                                 std::vector<double> buckets) {
  auto m = std::make_shared<const M>(kind, std::move(name), std::move(labelNames), std::move(buckets));
  std::lock_guard l(st().mu);
  st().declared.push_back(*m);
  return m;
}

}  // namespace

void LatencyRawMetric::Collect(double value, std::span<const std::string> labelValues) const {
  if (auto b = backendSlot().load()) b->ObserveRaw(*this, value, labelValues);
}

void CounterMetric::CollectWithCount(int64_t count, std::span<const std::string> labelValues) const {
  if (auto b = backendSlot().load()) b->AddCounter(*this, static_cast<double>(count), labelValues);
}

void GaugeMetric::Inc(std::span<const std::string> labelValues) const {
  if (auto b = backendSlot().load()) b->AddGauge(*this, 1, labelValues);
}

void GaugeMetric::Dec(std::span<const std::string> labelValues) const {
  if (auto b = backendSlot().load()) b->AddGauge(*this, -1, labelValues);
}

std::shared_ptr<const LatencyRawMetric> RegisterLatencyRaw(std::string name,
                                                           std::vector<std::string> labelNames,
                                                           std::vector<double> buckets) {
  return declare<LatencyRawMetric>(MetricKind::LatencyRaw, std::move(name), std::move(labelNames),
                                   std::move(buckets));
}

std::shared_ptr<const CounterMetric> RegisterCounter(std::string name, std::vector<std::string> labelNames) {
  return declare<CounterMetric>(MetricKind::Counter, std::move(name), std::move(labelNames), {});
}

std::shared_ptr<const GaugeMetric> RegisterGauge(std::string name, std::vector<std::string> labelNames) {
  return declare<GaugeMetric>(MetricKind::Gauge, std::move(name), std::move(labelNames), {});
}

std::vector<MetricDesc> Declared() {
  std::lock_guard l(st().mu);
  return st().declared;
}

std::vector<std::shared_ptr<const LatencyMetric>> Registered() {
  std::lock_guard l(st().mu);
  return st().metrics;
}

void SetBasicAuthPasswordDecryptor(BasicAuthPasswordDecryptor fn) {
  std::lock_guard l(st().mu);
  st().decryptor = std::move(fn);
}

base::Result<std::string> DecryptBasicAuthPassword(const std::string& text) {
  BasicAuthPasswordDecryptor fn;
  {
    std::lock_guard l(st().mu);
    fn = st().decryptor;
  }
  if (!fn) return text;
  return fn(text);
}

}  // namespace rer_over::pkg::metrics
