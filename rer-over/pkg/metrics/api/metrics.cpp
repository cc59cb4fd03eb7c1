#include "rer-over/pkg/metrics/api/metrics.h"

#include <atomic>
#include <mutex>

namespace rer_over::pkg::metrics::api {

namespace {

struct nopLatency final : LatencyMetric {
  void Collect(base::Duration, LabelValues) const override {}
};
struct nopLatencyRaw final : LatencyRawMetric {
  void Collect(double, LabelValues) const override {}
};
struct nopCounter final : CounterMetric {
  void Collect(LabelValues) const override {}
  void CollectWithCount(int64_t, LabelValues) const override {}
  void CollectWithCountFloat(double, LabelValues) const override {}
  double Value(LabelValues) const override { return 0; }
};
struct nopGauge final : GaugeMetric {
  void Collect(int64_t, LabelValues) const override {}
  void Dec(LabelValues) const override {}
  void Inc(LabelValues) const override {}
};

// backendMetric is what the registry keeps of every declared metric.
class backendMetric {
 public:
  virtual ~backendMetric() = default;
  // install switches the metric over to factory's metric of its kind. The registry calls it at most
  // once per metric, under its lock.
  virtual void install(Factory& factory) = 0;
};

// delegate holds the metric a declared metric forwards to. Recording reads `current` alone (one
// atomic load, no reference count touched); the metrics it points to are kept alive by the two
// slots, and `installed` is written once, before `current` points to it.
template <class M>
class delegate {
 public:
  explicit delegate(std::shared_ptr<const M> first) : first_(std::move(first)), current_(first_.get()) {}
  const M& get() const { return *current_.load(std::memory_order_acquire); }
  void set(std::shared_ptr<const M> m) {
    if (!m || installed_) return;  // a factory that makes no metric leaves the no-op in place
    installed_ = std::move(m);
    current_.store(installed_.get(), std::memory_order_release);
  }

 private:
  std::shared_ptr<const M> first_;
  std::shared_ptr<const M> installed_;
  std::atomic<const M*> current_;
};

struct metricDecl {
  std::string name;
  std::vector<std::string> extraLabels;
  std::vector<double> buckets;
};

class latencyMetric final : public LatencyMetric, public backendMetric {
 public:
  latencyMetric(metricDecl d, Factory& first)
      : d_(std::move(d)), delegate_(first.NewLatency(d_.name, d_.extraLabels, d_.buckets)) {}
  void Collect(base::Duration dur, LabelValues v) const override { delegate_.get().Collect(dur, v); }
  void install(Factory& f) override { delegate_.set(f.NewLatency(d_.name, d_.extraLabels, d_.buckets)); }

 private:
  metricDecl d_;
  delegate<LatencyMetric> delegate_;
};

class latencyRawMetric final : public LatencyRawMetric, public backendMetric {
 public:
  latencyRawMetric(metricDecl d, Factory& first)
      : d_(std::move(d)), delegate_(first.NewLatencyRaw(d_.name, d_.extraLabels, d_.buckets)) {}
  void Collect(double value, LabelValues v) const override { delegate_.get().Collect(value, v); }
  void install(Factory& f) override { delegate_.set(f.NewLatencyRaw(d_.name, d_.extraLabels, d_.buckets)); }

 private:
  metricDecl d_;
  delegate<LatencyRawMetric> delegate_;
};

class counterMetric final : public CounterMetric, public backendMetric {
 public:
  counterMetric(metricDecl d, Factory& first) : d_(std::move(d)), delegate_(first.NewCounter(d_.name, d_.extraLabels)) {}
  void Collect(LabelValues v) const override { delegate_.get().Collect(v); }
  void CollectWithCount(int64_t n, LabelValues v) const override { delegate_.get().CollectWithCount(n, v); }
  void CollectWithCountFloat(double n, LabelValues v) const override { delegate_.get().CollectWithCountFloat(n, v); }
  double Value(LabelValues v) const override { return delegate_.get().Value(v); }
  void install(Factory& f) override { delegate_.set(f.NewCounter(d_.name, d_.extraLabels)); }

 private:
  metricDecl d_;
  delegate<CounterMetric> delegate_;
};

class gaugeMetric final : public GaugeMetric, public backendMetric {
 public:
  gaugeMetric(metricDecl d, Factory& first) : d_(std::move(d)), delegate_(first.NewGauge(d_.name, d_.extraLabels)) {}
  void Collect(int64_t value, LabelValues v) const override { delegate_.get().Collect(value, v); }
  void Dec(LabelValues v) const override { delegate_.get().Dec(v); }
  void Inc(LabelValues v) const override { delegate_.get().Inc(v); }
  void install(Factory& f) override { delegate_.set(f.NewGauge(d_.name, d_.extraLabels)); }

 private:
  metricDecl d_;
  delegate<GaugeMetric> delegate_;
};

NopFactory& defaultFactory() {
  static auto* f = new NopFactory;
  return *f;
}

}  // namespace

const base::Error ErrBackendAlreadySet = base::New("metrics backend is already set");

std::shared_ptr<const CounterMetric> NopFactory::NewCounter(const std::string&, const std::vector<std::string>&) {
  return std::make_shared<nopCounter>();
}
std::shared_ptr<const GaugeMetric> NopFactory::NewGauge(const std::string&, const std::vector<std::string>&) {
  return std::make_shared<nopGauge>();
}
std::shared_ptr<const LatencyMetric> NopFactory::NewLatency(const std::string&, const std::vector<std::string>&,
                                                            const std::vector<double>&) {
  return std::make_shared<nopLatency>();
}
std::shared_ptr<const LatencyRawMetric> NopFactory::NewLatencyRaw(const std::string&,
                                                                  const std::vector<std::string>&,
                                                                  const std::vector<double>&) {
  return std::make_shared<nopLatencyRaw>();
}

namespace internal {

struct Registry::state {
  std::mutex mu;
  std::vector<std::shared_ptr<backendMetric>> metrics;  // in declaration order
  std::shared_ptr<Factory> factory;
  bool installed = false;

  // registerMetric declares m, switching it to the backend at once when one is installed.
  void registerMetric(const std::shared_ptr<backendMetric>& m) {
    std::lock_guard l(mu);
    metrics.push_back(m);
    if (installed) m->install(*factory);
  }
};

Registry::Registry() : s_(std::make_unique<state>()) {}
Registry::~Registry() = default;

// The arguments are taken by value: the metric keeps copies of its own.
std::shared_ptr<const LatencyMetric> Registry::RegisterLatency(std::string name, std::vector<std::string> labelNames,
                                                               std::vector<double> buckets) {
  auto m = std::make_shared<latencyMetric>(metricDecl{std::move(name), std::move(labelNames), std::move(buckets)},
                                           defaultFactory());
  s_->registerMetric(m);
  return m;
}

std::shared_ptr<const LatencyRawMetric> Registry::RegisterLatencyRaw(std::string name,
                                                                     std::vector<std::string> labelNames,
                                                                     std::vector<double> buckets) {
  auto m = std::make_shared<latencyRawMetric>(
      metricDecl{std::move(name), std::move(labelNames), std::move(buckets)}, defaultFactory());
  s_->registerMetric(m);
  return m;
}

std::shared_ptr<const CounterMetric> Registry::RegisterCounter(std::string name, std::vector<std::string> labelNames) {
  auto m = std::make_shared<counterMetric>(metricDecl{std::move(name), std::move(labelNames), {}}, defaultFactory());
  s_->registerMetric(m);
  return m;
}

std::shared_ptr<const GaugeMetric> Registry::RegisterGauge(std::string name, std::vector<std::string> labelNames) {
  auto m = std::make_shared<gaugeMetric>(metricDecl{std::move(name), std::move(labelNames), {}}, defaultFactory());
  s_->registerMetric(m);
  return m;
}

base::Error Registry::SetBackend(std::shared_ptr<Factory> factory) {
  if (!factory) return base::New("metrics backend factory is nil");
  std::lock_guard l(s_->mu);
  if (s_->installed) return ErrBackendAlreadySet;
  for (const auto& m : s_->metrics) m->install(*factory);
  s_->factory = std::move(factory);
  s_->installed = true;
  return {};
}

Registry& Default() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace internal

std::shared_ptr<const LatencyMetric> RegisterLatency(std::string name, std::vector<std::string> labelNames,
                                                     std::vector<double> buckets) {
  return internal::Default().RegisterLatency(std::move(name), std::move(labelNames), std::move(buckets));
}
std::shared_ptr<const LatencyRawMetric> RegisterLatencyRaw(std::string name, std::vector<std::string> labelNames,
                                                           std::vector<double> buckets) {
  return internal::Default().RegisterLatencyRaw(std::move(name), std::move(labelNames), std::move(buckets));
}
std::shared_ptr<const CounterMetric> RegisterCounter(std::string name, std::vector<std::string> labelNames) {
  return internal::Default().RegisterCounter(std::move(name), std::move(labelNames));
}
std::shared_ptr<const GaugeMetric> RegisterGauge(std::string name, std::vector<std::string> labelNames) {
  return internal::Default().RegisterGauge(std::move(name), std::move(labelNames));
}
base::Error SetBackend(std::shared_ptr<Factory> factory) { return internal::Default().SetBackend(std::move(factory)); }

}  // namespace rer_over::pkg::metrics::api
