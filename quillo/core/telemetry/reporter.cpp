#include "quillo/core/telemetry/reporter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "base/fmt.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::telemetry {

namespace http = ::rer_over::pkg::httpclient;
namespace api = ::rer_over::pkg::metrics::api;

namespace internal {

base::Result<std::string> normalizeEndpoint(std::string_view endpoint) {
  const base::Error invalid = base::New("invalid metrics endpoint");
  std::string_view trimmed = base::TrimRight(base::TrimSpace(endpoint), "/");
  auto u = base::ParseURL(trimmed);
  if (!u) return std::unexpected(invalid);
  const std::string scheme = base::ToLower(u->scheme);
  if ((scheme != "http" && scheme != "https") || u->host.empty()) return std::unexpected(invalid);
  u->path = std::string(base::TrimRight(u->path, "/")) + "/api/logs/v1/metrics";
  u->raw_path.clear();
  u->force_query = false;
  u->raw_query.clear();
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

}  // namespace internal

Reporter::Reporter(ReporterOptions o, std::string endpoint)
    : endpoint_(std::move(endpoint)),
      httpClient_(o.HTTPClient ? std::move(o.HTTPClient) : http::NewClient({.Timeout = FlushTimeout})),
      flushInterval_(o.FlushInterval > base::Duration::zero() ? o.FlushInterval : DefaultFlushInterval),
      schema_(std::move(o.Schema)),
      xCCRegion_(base::TrimSpace(o.Region)),
      clock_(o.Clock ? *o.Clock : base::RealClock()) {}

base::Result<std::shared_ptr<Reporter>> NewReporter(ReporterOptions opts) {
  auto endpoint = internal::normalizeEndpoint(opts.Endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::make_shared<Reporter>(std::move(opts), std::move(*endpoint));
}

void Reporter::AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) {
  record(MetricType::Counter, name, value, labels);
}
void Reporter::ObserveHistogram(std::string_view name, double value, const std::vector<std::string>& labels) {
  record(MetricType::Histogram, name, value, labels);
}
void Reporter::SetGauge(std::string_view name, double value, const std::vector<std::string>& labels) {
  record(MetricType::Gauge, name, value, labels);
}

std::string Reporter::seriesKey(std::string_view name, const std::vector<std::string>& labels) {
  size_t n = name.size() + labels.size();
  for (const auto& l : labels) n += l.size();
  std::string key;
  key.reserve(n);
  key.append(name);
  for (const auto& l : labels) {
    key.push_back('\0');
    key.append(l);
  }
  return key;
}

void Reporter::signalLocked() {
  std::lock_guard g(wake_->mu);
  if (wake_->signaled) return;
  wake_->signaled = true;
  wake_->cv.notify_all();
}

void Reporter::record(MetricType kind, std::string_view name, double value, const std::vector<std::string>& labels) {
  if (!Accepts(schema_, kind, name, value, labels)) return;
  if (kind == MetricType::Histogram) {
    observation o{std::string(name), labels, value};
    std::lock_guard g(mu_);
    if (queued_ >= MaxPendingEntries) return;
    if (++queued_ >= FlushSignalEntries) signalLocked();
    histograms_.push_back(std::move(o));
    return;
  }
  std::string key = seriesKey(name, labels);
  auto& table = kind == MetricType::Counter ? counters_ : gauges_;
  std::lock_guard g(mu_);
  auto it = table.find(key);
  if (it == table.end()) {
    // The limit stops new series only: a pending series keeps adding up.
    if (queued_ >= MaxPendingEntries) return;
    if (++queued_ >= FlushSignalEntries) signalLocked();
    it = table.emplace(std::move(key), series{labels, 0}).first;
  }
  if (kind == MetricType::Counter) {
    it->second.value += value;
  } else {
    it->second.value = value;
  }
}

int64_t Reporter::Pending() const {
  std::lock_guard g(mu_);
  return queued_;
}

std::vector<std::pair<std::string, std::vector<Reporter::row>>> Reporter::takeSnapshot() {
  std::map<std::string, std::vector<row>, std::less<>> byName;
  size_t taken = 0;
  {
    std::lock_guard g(mu_);
    for (auto* table : {&counters_, &gauges_}) {
      for (auto it = table->begin(); it != table->end() && taken < MaxRowsPerPost; ++taken) {
        const std::string_view name(it->first.data(), std::min(it->first.find('\0'), it->first.size()));
        byName[std::string(name)].push_back(row{it->second.value, std::move(it->second.labels)});
        it = table->erase(it);
      }
    }
    while (!histograms_.empty() && taken < MaxRowsPerPost) {
      observation& o = histograms_.front();
      byName[o.name].push_back(row{o.value, std::move(o.labels)});
      histograms_.pop_front();
      ++taken;
    }
    queued_ -= static_cast<int64_t>(taken);
  }
  return {std::make_move_iterator(byName.begin()), std::make_move_iterator(byName.end())};
}

base::Error Reporter::Flush(const base::Context& ctx) {
  std::lock_guard flushing(flushMu_);
  for (;;) {
    auto batch = takeSnapshot();
    if (batch.empty()) return {};
    base::json::Writer w;
    w.BeginObject().Key("metrics").BeginArray();
    for (const auto& [name, rows] : batch) {
      w.BeginObject().Key("name").String(name).Key("data").BeginArray();
      for (const auto& r : rows) {
        // A counter's sum can leave the finite range; JSON has no number for that.
        if (!std::isfinite(r.value))
          return base::Errorf("marshal metrics: %w",
                              base::Errorf("value of %s is %v, not a finite number", name, r.value));
        w.BeginArray().Double(r.value);
        for (const auto& l : r.labels) w.String(l);
        w.EndArray();
      }
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
    if (base::Error err = post(ctx, w.Take())) return err;
  }
}

base::Error Reporter::post(const base::Context& ctx, const std::string& body) {
  auto req = http::NewRequest(ctx, "POST", endpoint_, body);
  if (!req) return base::Errorf("create metrics request: %w", req.error());
  req->Headers.Set("Content-Type", "application/json");
  if (!xCCRegion_.empty()) req->Headers.Set("X-Cc-Region", xCCRegion_);
  auto resp = httpClient_->Do(std::move(*req));
  if (!resp) return base::Errorf("send metrics: %w", resp.error());
  const int status = resp->StatusCode;
  if (status == 200 || status == 204) {
    if (resp->Body) (void)resp->Body->Close();  // unread: nothing in it is wanted
    return {};
  }
  base::Result<std::string> text = std::string();
  if (resp->Body) {
    text = base::ReadAll(*resp->Body, MaxErrorBodyBytes);
    (void)resp->Body->Close();  // the status is the answer
  }
  if (!text) {
    if (base::As<quillo::internal::backendapi::HTTPStatusError>(text.error())) return text.error();
    return base::Errorf("metrics response status: %d", status);
  }
  if (text->size() > MaxErrorBodyBytes) text->resize(MaxErrorBodyBytes);
  if (status >= 300 && status <= 599 && base::TrimSpace(*text).empty())
    return quillo::internal::backendapi::NewHTTPStatusError(status);
  return base::Errorf("metrics response status: %d", status);
}

void Reporter::flushPeriodic(const base::Context& ctx) {
  auto [fctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), FlushTimeout, clock_);
  (void)Flush(fctx);  // a failing metrics service stays silent
  cancel();
}

void Reporter::Run(const base::Context& ctx) {
  const std::shared_ptr<wakeup> w = wake_;
  base::Subscription ended = ctx.Done().OnFire([w] { w->Notify(); });
  auto arm = [&] {
    return clock_.AfterFunc(flushInterval_, [w] {
      std::lock_guard g(w->mu);
      w->ticked = true;
      w->cv.notify_all();
    });
  };
  base::Timer ticker = arm();
  for (;;) {
    bool ticked = false;
    {
      std::unique_lock l(w->mu);
      w->cv.wait(l, [&] { return w->signaled || w->ticked || ctx.Done().Fired(); });
      if (ctx.Done().Fired()) break;
      ticked = std::exchange(w->ticked, false);
      w->signaled = false;
    }
    // The timer is armed again outside the lock: a clock may run due callbacks under its own.
    if (ticked) ticker = arm();
    flushPeriodic(ctx);
  }
  ticker.Stop();
}

// ---- the metrics API backend

namespace {

std::vector<std::string> labelsOf(api::LabelValues v) { return {v.begin(), v.end()}; }

class reporterCounter final : public api::CounterMetric {
 public:
  reporterCounter(std::shared_ptr<Reporter> r, std::string name) : r_(std::move(r)), name_(std::move(name)) {}
  void Collect(api::LabelValues v) const override { r_->AddCounter(name_, 1, labelsOf(v)); }
  void CollectWithCount(int64_t count, api::LabelValues v) const override {
    if (count > 0) r_->AddCounter(name_, static_cast<double>(count), labelsOf(v));
  }
  void CollectWithCountFloat(double count, api::LabelValues v) const override {
    if (count > 0) r_->AddCounter(name_, count, labelsOf(v));
  }
  double Value(api::LabelValues) const override { return 0; }

 private:
  std::shared_ptr<Reporter> r_;
  std::string name_;
};

// gaugeSteps notes, once for the process each, that a gauge's Inc or Dec was dropped.
struct gaugeSteps {
  std::atomic<bool> incNoted{false}, decNoted{false};
};
gaugeSteps& gaugeStepNotes() {
  static gaugeSteps* s = new gaugeSteps();
  return *s;
}

void gaugeStepDropped(std::atomic<bool>& noted, std::string_view text, const std::string& name, api::LabelValues v) {
  if (noted.exchange(true)) return;
  applog::StandardPlainLogger().Printf(text, name, labelsOf(v));
}

class reporterGauge final : public api::GaugeMetric {
 public:
  reporterGauge(std::shared_ptr<Reporter> r, std::string name) : r_(std::move(r)), name_(std::move(name)) {}
  void Collect(int64_t value, api::LabelValues v) const override {
    r_->SetGauge(name_, static_cast<double>(value), labelsOf(v));
  }
  void Inc(api::LabelValues v) const override {
    gaugeStepDropped(gaugeStepNotes().incNoted,
                     "[telemetry] Gauge.Inc 未桥接（Reporter 无自增语义）被丢弃: name=%s labels=%v；如需观测请改走 "
                     "SetGauge 通道",
                     name_, v);
  }
  void Dec(api::LabelValues v) const override {
    gaugeStepDropped(gaugeStepNotes().decNoted,
                     "[telemetry] Gauge.Dec 未桥接（Reporter 无自减语义）被丢弃: name=%s labels=%v；如需观测请改走 "
                     "SetGauge 通道",
                     name_, v);
  }

 private:
  std::shared_ptr<Reporter> r_;
  std::string name_;
};

class reporterLatency final : public api::LatencyMetric {
 public:
  reporterLatency(std::shared_ptr<Reporter> r, std::string name) : r_(std::move(r)), name_(std::move(name)) {}
  void Collect(base::Duration d, api::LabelValues v) const override {
    r_->ObserveHistogram(name_, Seconds(d), labelsOf(v));
  }

 private:
  std::shared_ptr<Reporter> r_;
  std::string name_;
};

class reporterLatencyRaw final : public api::LatencyRawMetric {
 public:
  reporterLatencyRaw(std::shared_ptr<Reporter> r, std::string name) : r_(std::move(r)), name_(std::move(name)) {}
  void Collect(double value, api::LabelValues v) const override { r_->ObserveHistogram(name_, value, labelsOf(v)); }

 private:
  std::shared_ptr<Reporter> r_;
  std::string name_;
};

}  // namespace

void internal::resetGaugeStepNotes() {
  gaugeStepNotes().incNoted = false;
  gaugeStepNotes().decNoted = false;
}

std::shared_ptr<const api::CounterMetric> ReporterFactory::NewCounter(const std::string& name,
                                                                      const std::vector<std::string>&) {
  return std::make_shared<reporterCounter>(reporter_, name);
}
std::shared_ptr<const api::GaugeMetric> ReporterFactory::NewGauge(const std::string& name,
                                                                  const std::vector<std::string>&) {
  return std::make_shared<reporterGauge>(reporter_, name);
}
std::shared_ptr<const api::LatencyMetric> ReporterFactory::NewLatency(const std::string& name,
                                                                      const std::vector<std::string>&,
                                                                      const std::vector<double>&) {
  return std::make_shared<reporterLatency>(reporter_, name);
}
std::shared_ptr<const api::LatencyRawMetric> ReporterFactory::NewLatencyRaw(const std::string& name,
                                                                            const std::vector<std::string>&,
                                                                            const std::vector<double>&) {
  return std::make_shared<reporterLatencyRaw>(reporter_, name);
}

}  // namespace quillo::core::telemetry
