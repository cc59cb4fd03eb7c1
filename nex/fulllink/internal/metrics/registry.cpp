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

}  // namespace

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
    out += std::to_string(c->Value());
    out.push_back('\n');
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
  uint64_t old = sumBits_.load(std::memory_order_relaxed);
  while (!sumBits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                         std::memory_order_relaxed)) {
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

double Histogram::Sum() const { return std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed)); }

uint64_t Histogram::BucketCount(size_t i) const {
  uint64_t n = 0;
  for (size_t j = 0; j <= i && j <= buckets_.size(); ++j) n += counts_[j].load(std::memory_order_relaxed);
  return n;
}

void Histogram::WriteText(std::string& out) const {
  out.append("# HELP ").append(name_).append(" ");
  appendEscaped(out, help_);
  out.append("\n# TYPE ").append(name_).append(" histogram\n");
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

std::shared_ptr<CounterVec> Registry::NewCounterVec(std::string name, std::string help, Labels constLabels,
                                                    std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  if (counters_.contains(name) || histograms_.contains(name)) return nullptr;
  auto c = std::make_shared<CounterVec>(name, std::move(help), std::move(constLabels), std::move(labelNames));
  counters_[std::move(name)] = c;
  return c;
}

std::shared_ptr<Histogram> Registry::NewHistogram(std::string name, std::string help, Labels constLabels,
                                                  std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  if (counters_.contains(name) || histograms_.contains(name)) return nullptr;
  auto h = std::make_shared<Histogram>(name, std::move(help), std::move(constLabels), std::move(buckets));
  histograms_[std::move(name)] = h;
  return h;
}

std::string Registry::WriteText() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> parts;
  for (const auto& [name, c] : counters_) c->WriteText(parts[name]);
  for (const auto& [name, h] : histograms_) h->WriteText(parts[name]);
  std::string out;
  for (const auto& [_, text] : parts) out += text;
  return out;
}

Registry& DefaultRegistry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace nex::fulllink::internal::metrics
