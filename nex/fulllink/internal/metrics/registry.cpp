#include "nex/fulllink/internal/metrics/registry.h"

#include <bit>

#include "base/strings.h"

namespace nex::fulllink::internal::metrics {
namespace {

void appendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

void appendLabels(std::string& out, const Labels& labels) {
  if (labels.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += k;
    out += "=\"";
    appendEscaped(out, v);
    out.push_back('"');
  }
  out.push_back('}');
}

void appendNumber(std::string& out, double v) { base::AppendFloat(out, v, 'g', -1); }

std::vector<std::string> labelKey(std::span<const std::string> values, size_t n) {
  std::vector<std::string> key(values.begin(), values.end());
  key.resize(n);
  return key;
}

void writeHeader(std::string& out, const std::string& name, const std::string& help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ");
  appendEscaped(out, help);
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

Labels withVariable(const Labels& constLabels, const std::vector<std::string>& names,
                    const std::vector<std::string>& values) {
  Labels labels = constLabels;
  for (size_t i = 0; i < names.size(); ++i) labels.emplace_back(names[i], values[i]);
  return labels;
}

void addDoubleBits(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

void Counter::AddFloat(double v) {
  if (!(v > 0)) return;
  addDoubleBits(fbits_, v);
}

double Counter::FloatValue() const {
  return static_cast<double>(Value()) + std::bit_cast<double>(fbits_.load(std::memory_order_relaxed));
}

CounterVec::CounterVec(std::string name, std::string help, Labels constLabels,
                       std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      constLabels_(std::move(constLabels)),
      labelNames_(std::move(labelNames)) {}

Counter* CounterVec::With(std::span<const std::string> labelValues) {
  std::vector<std::string> key(labelValues.begin(), labelValues.end());
  key.resize(labelNames_.size());
  std::lock_guard lock(mu_);
  auto& slot = children_[std::move(key)];
  if (!slot) slot = std::make_unique<Counter>();
  return slot.get();
}

uint64_t CounterVec::Value(std::initializer_list<std::string> labelValues) const {
  std::vector<std::string> key(labelValues.begin(), labelValues.end());
  key.resize(labelNames_.size());
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  return it == children_.end() ? 0 : it->second->Value();
}

double CounterVec::FloatValue(std::initializer_list<std::string> labelValues) const {
  const auto key = labelKey(std::span<const std::string>(labelValues.begin(), labelValues.size()), labelNames_.size());
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  return it == children_.end() ? 0 : it->second->FloatValue();
}

bool CounterVec::Has(std::initializer_list<std::string> labelValues) const {
  const auto key = labelKey(std::span<const std::string>(labelValues.begin(), labelValues.size()), labelNames_.size());
  std::lock_guard lock(mu_);
  return children_.contains(key);
}

void CounterVec::WriteText(std::string& out) const {
  out.append("# HELP ").append(name_).append(" ");
  appendEscaped(out, help_);
  out.append("\n# TYPE ").append(name_).append(" counter\n");
  std::lock_guard lock(mu_);
  for (const auto& [values, c] : children_) {
    Labels labels = constLabels_;
    for (size_t i = 0; i < labelNames_.size(); ++i) labels.emplace_back(labelNames_[i], values[i]);
    out += name_;
    appendLabels(out, labels);
    out.push_back(' ');
    if (const double f = c->FloatValue(); f != static_cast<double>(c->Value())) {
      appendNumber(out, f);
    } else {
      out += std::to_string(c->Value());
    }
    out.push_back('\n');
  }
}

GaugeVec::GaugeVec(std::string name, std::string help, Labels constLabels, std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      constLabels_(std::move(constLabels)),
      labelNames_(std::move(labelNames)) {}

Gauge* GaugeVec::With(std::span<const std::string> labelValues) {
  auto key = labelKey(labelValues, labelNames_.size());
  std::lock_guard lock(mu_);
  auto& slot = children_[std::move(key)];
  if (!slot) slot = std::make_unique<Gauge>();
  return slot.get();
}

int64_t GaugeVec::Value(std::initializer_list<std::string> labelValues) const {
  const auto key = labelKey(std::span<const std::string>(labelValues.begin(), labelValues.size()), labelNames_.size());
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  return it == children_.end() ? 0 : it->second->Value();
}

void GaugeVec::WriteText(std::string& out) const {
  writeHeader(out, name_, help_, "gauge");
  std::lock_guard lock(mu_);
  for (const auto& [values, g] : children_) {
    out += name_;
    appendLabels(out, withVariable(constLabels_, labelNames_, values));
    out.append(" ").append(std::to_string(g->Value())).append("\n");
  }
}

Histogram::Histogram(std::string name, std::string help, Labels constLabels, std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      constLabels_(std::move(constLabels)),
      buckets_(std::move(buckets)),
      counts_(new std::atomic<uint64_t>[buckets_.size() + 1]) {
  for (size_t i = 0; i <= buckets_.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < buckets_.size() && v > buckets_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  addDoubleBits(sumBits_, v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

double Histogram::Sum() const { return std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed)); }

uint64_t Histogram::BucketCount(size_t i) const {
  uint64_t n = 0;
  for (size_t j = 0; j <= i && j <= buckets_.size(); ++j) n += counts_[j].load(std::memory_order_relaxed);
  return n;
}

void Histogram::WriteText(std::string& out) const {
  writeHeader(out, name_, help_, "histogram");
  WriteSamples(out);
}

void Histogram::WriteSamples(std::string& out) const {
  for (size_t i = 0; i <= buckets_.size(); ++i) {
    Labels labels = constLabels_;
    std::string le;
    if (i < buckets_.size()) {
      appendNumber(le, buckets_[i]);
    } else {
      le = "+Inf";
    }
    labels.emplace_back("le", le);
    out.append(name_).append("_bucket");
    appendLabels(out, labels);
    out.append(" ").append(std::to_string(BucketCount(i))).append("\n");
  }
  out.append(name_).append("_sum");
  appendLabels(out, constLabels_);
  out.push_back(' ');
  appendNumber(out, Sum());
  out.append("\n").append(name_).append("_count");
  appendLabels(out, constLabels_);
  out.append(" ").append(std::to_string(Count())).append("\n");
}

HistogramVec::HistogramVec(std::string name, std::string help, Labels constLabels,
                           std::vector<std::string> labelNames, std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      constLabels_(std::move(constLabels)),
      labelNames_(std::move(labelNames)),
      buckets_(std::move(buckets)) {}

Histogram* HistogramVec::With(std::span<const std::string> labelValues) {
  auto key = labelKey(labelValues, labelNames_.size());
  std::lock_guard lock(mu_);
  auto& slot = children_[key];
  if (!slot) slot = std::make_unique<Histogram>(name_, help_, withVariable(constLabels_, labelNames_, key), buckets_);
  return slot.get();
}

const Histogram* HistogramVec::Find(std::initializer_list<std::string> labelValues) const {
  const auto key = labelKey(std::span<const std::string>(labelValues.begin(), labelValues.size()), labelNames_.size());
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  return it == children_.end() ? nullptr : it->second.get();
}

void HistogramVec::WriteText(std::string& out) const {
  writeHeader(out, name_, help_, "histogram");
  std::lock_guard lock(mu_);
  for (const auto& [_, h] : children_) h->WriteSamples(out);
}

bool Registry::taken(const std::string& name) const {
  return counters_.contains(name) || histograms_.contains(name) || gauges_.contains(name) ||
         histogramVecs_.contains(name);
}

std::shared_ptr<CounterVec> Registry::NewCounterVec(std::string name, std::string help, Labels constLabels,
                                                    std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  if (taken(name)) return nullptr;
  auto c = std::make_shared<CounterVec>(name, std::move(help), std::move(constLabels), std::move(labelNames));
  counters_[std::move(name)] = c;
  return c;
}

std::shared_ptr<Histogram> Registry::NewHistogram(std::string name, std::string help, Labels constLabels,
                                                  std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  if (taken(name)) return nullptr;
  auto h = std::make_shared<Histogram>(name, std::move(help), std::move(constLabels), std::move(buckets));
  histograms_[std::move(name)] = h;
  return h;
}

std::shared_ptr<GaugeVec> Registry::NewGaugeVec(std::string name, std::string help, Labels constLabels,
                                                std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  if (taken(name)) return nullptr;
  auto g = std::make_shared<GaugeVec>(name, std::move(help), std::move(constLabels), std::move(labelNames));
  gauges_[std::move(name)] = g;
  return g;
}

std::shared_ptr<HistogramVec> Registry::NewHistogramVec(std::string name, std::string help, Labels constLabels,
                                                        std::vector<std::string> labelNames,
                                                        std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  if (taken(name)) return nullptr;
  auto h = std::make_shared<HistogramVec>(name, std::move(help), std::move(constLabels), std::move(labelNames),
                                          std::move(buckets));
  histogramVecs_[std::move(name)] = h;
  return h;
}

std::string Registry::WriteText() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> parts;
  for (const auto& [name, c] : counters_) c->WriteText(parts[name]);
  for (const auto& [name, h] : histograms_) h->WriteText(parts[name]);
  for (const auto& [name, g] : gauges_) g->WriteText(parts[name]);
  for (const auto& [name, h] : histogramVecs_) h->WriteText(parts[name]);
  std::string out;
  for (const auto& [_, text] : parts) out += text;
  return out;
}

Registry& DefaultRegistry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace nex::fulllink::internal::metrics
