#include "rer-over/pkg/metrics/metrics.h"

#include <atomic>
#include <mutex>

namespace rer_over::pkg::metrics {

namespace {

struct state {
  std::mutex mu;
  bool backendSet = false;
  std::vector<std::shared_ptr<const LatencyMetric>> metrics;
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
  return m;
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
