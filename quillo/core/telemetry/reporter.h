// Reporter is the metrics recorder of the running server: it checks each sample against a schema,
// keeps what it accepts in memory (counters summed, gauges overwritten, histogram samples one by
// one) and posts it as JSON to the metrics service, on a timer, as soon as 200 new entries have
// gathered, and when asked (the shutdown's flush). Recording never waits for the network.
//
//   auto reporter = NewReporter({.Endpoint = "https://metrics.example", .Schema = AppServerSchema()});
//   (*reporter)->AddCounter("app_server_process_starts_total", 1, {"stdio"});
//   tasks.Go([r = *reporter, ctx] { r->Run(ctx); });   // flushes until ctx ends
//   (void)(*reporter)->Flush(shutdownCtx);
//
// Through ReporterFactory the same reporter is the backend of the service base's metrics API, so
// that what library code declares there reaches the report when the schema knows its name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/telemetry/schema.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace rer_over::pkg::httpclient {
class HTTPClient;
}

namespace quillo::core::telemetry {

// Limits of the reporter.
inline constexpr int64_t MaxPendingEntries = 10000;  // counter series + gauge series + samples
inline constexpr int64_t FlushSignalEntries = 200;   // pending entries that wake the flush loop
inline constexpr size_t MaxRowsPerPost = 200;
inline constexpr base::Duration DefaultFlushInterval = std::chrono::seconds(30);
inline constexpr base::Duration FlushTimeout = std::chrono::seconds(2);  // each periodic and the last flush
inline constexpr size_t MaxErrorBodyBytes = 4096;

struct ReporterOptions {
  // Endpoint is the metrics service's base URL; the posts go to its path + "/api/logs/v1/metrics".
  std::string Endpoint;
  // HTTPClient sends the posts; null: a client with a 2-second limit. The posts carry no
  // credential or signature of their own.
  std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> HTTPClient;
  // FlushInterval is the period of the flush timer; 0 or less: 30 seconds.
  base::Duration FlushInterval{};
  telemetry::Schema Schema;
  // Region is sent as X-Cc-Region when it is not blank.
  std::string Region;
  // Clock drives the flush timer and the 2-second limit of the periodic flush; null: the real clock.
  const base::Clock* Clock = nullptr;
};

class Reporter final : public Recorder {
 public:
  void AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) override;
  void ObserveHistogram(std::string_view name, double value, const std::vector<std::string>& labels) override;
  void SetGauge(std::string_view name, double value, const std::vector<std::string>& labels) override;

  // Flush posts everything pending, in batches of at most 200 rows, until nothing is left or a
  // post fails. A failed post loses its batch; what was not in it stays for the next flush. Its
  // errors: "marshal metrics: %w", "create metrics request: %w", "send metrics: %w", the backend
  // HTTP status error for a 3xx to 5xx answer without a body, else "metrics response status: %d"
  // for any answer but 200 and 204. Two flushes never interleave.
  base::Error Flush(const base::Context& ctx);
  // Run is the flush loop: a flush, limited to 2 seconds and ignoring its result, at every tick of
  // the interval and whenever 200 entries have gathered, until ctx ends (no flush then). One Run
  // per reporter.
  void Run(const base::Context& ctx);

  // Endpoint is the full report URL.
  const std::string& Endpoint() const { return endpoint_; }
  // Pending is the number of pending entries.
  int64_t Pending() const;

  // Use NewReporter.
  explicit Reporter(ReporterOptions o, std::string endpoint);

 private:
  struct series {
    std::vector<std::string> labels;
    double value = 0;
  };
  struct observation {
    std::string name;
    std::vector<std::string> labels;
    double value = 0;
  };
  struct row {
    double value;
    std::vector<std::string> labels;
  };
  // seriesKey is the metric name, a NUL byte and the label values joined by NUL bytes.
  static std::string seriesKey(std::string_view name, const std::vector<std::string>& labels);
  void record(MetricType kind, std::string_view name, double value, const std::vector<std::string>& labels);
  void signalLocked();
  // takeSnapshot moves at most 200 rows out (counters, then gauges, then histogram samples from
  // the oldest), grouped by metric name in name order.
  std::vector<std::pair<std::string, std::vector<row>>> takeSnapshot();
  base::Error post(const base::Context& ctx, const std::string& body);
  void flushPeriodic(const base::Context& ctx);

  const std::string endpoint_;
  const std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> httpClient_;
  const base::Duration flushInterval_;
  const Schema schema_;
  const std::string xCCRegion_;
  const base::Clock& clock_;

  mutable std::mutex mu_;  // guards the maps, the list and queued_
  std::unordered_map<std::string, series> counters_;
  std::unordered_map<std::string, series> gauges_;
  std::deque<observation> histograms_;
  int64_t queued_ = 0;

  // wakeup wakes the flush loop; the timer task may still hold it after Run returns. The flush
  // signal has one slot: a second signal while one is pending is dropped.
  struct wakeup {
    std::mutex mu;
    std::condition_variable cv;
    bool signaled = false;  // 200 entries gathered
    bool ticked = false;    // the interval passed
    void Notify() {
      std::lock_guard g(mu);
      cv.notify_all();
    }
  };
  const std::shared_ptr<wakeup> wake_ = std::make_shared<wakeup>();

  std::mutex flushMu_;  // held for the whole of one Flush
};

// NewReporter normalises the endpoint (trimmed, trailing "/" removed, http or https with a host,
// else "invalid metrics endpoint"; its path followed by "/api/logs/v1/metrics", without query or
// fragment) and makes the reporter.
base::Result<std::shared_ptr<Reporter>> NewReporter(ReporterOptions opts);

// ReporterFactory is the metrics API backend over a reporter: counters add (a count of 0 or less
// adds nothing, Value is always 0), gauges set (their Inc and Dec have no counterpart and are
// dropped, the first of each noted once in the process's plain log), latencies and raw latencies
// are histogram samples. The label names and buckets given at creation play no part.
class ReporterFactory final : public rer_over::pkg::metrics::api::Factory {
 public:
  explicit ReporterFactory(std::shared_ptr<Reporter> reporter) : reporter_(std::move(reporter)) {}
  std::shared_ptr<const rer_over::pkg::metrics::api::CounterMetric> NewCounter(
      const std::string& name, const std::vector<std::string>& labelNames) override;
  std::shared_ptr<const rer_over::pkg::metrics::api::GaugeMetric> NewGauge(
      const std::string& name, const std::vector<std::string>& labelNames) override;
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyMetric> NewLatency(
      const std::string& name, const std::vector<std::string>& labelNames, const std::vector<double>& buckets) override;
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyRawMetric> NewLatencyRaw(
      const std::string& name, const std::vector<std::string>& labelNames, const std::vector<double>& buckets) override;

 private:
  std::shared_ptr<Reporter> reporter_;
};

namespace internal {
// normalizeEndpoint is NewReporter's endpoint rule.
base::Result<std::string> normalizeEndpoint(std::string_view endpoint);
// resetGaugeStepNotes lets the next Inc and Dec be noted again (tests).
void resetGaugeStepNotes();
}  // namespace internal

}  // namespace quillo::core::telemetry
