#include "adk/sandbox/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/context.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace adk::sandbox::telemetry {
namespace {

// linesRecorder keeps each sample as "kind name label..." with its value.
class linesRecorder final : public Recorder {
 public:
  void AddCounter(std::string_view n, double v, const std::vector<std::string>& l) override { add("counter", n, v, l); }
  void ObserveHistogram(std::string_view n, double v, const std::vector<std::string>& l) override {
    add("histogram", n, v, l);
  }
  void SetGauge(std::string_view n, double v, const std::vector<std::string>& l) override { add("gauge", n, v, l); }
  std::vector<std::pair<std::string, double>> samples;

 private:
  void add(std::string_view kind, std::string_view n, double v, const std::vector<std::string>& l) {
    std::string line = std::string(kind) + " " + std::string(n);
    for (const auto& x : l) line += " " + x;
    samples.emplace_back(std::move(line), v);
  }
};

TEST(RecordOutbound, LabelsEachFinishedRequest) {
  namespace http = rer_over::pkg::httpclient::core;
  struct Case {
    int status;
    base::Error err;
    std::string tail;  // outcome, http_status, status_class, error_kind
  };
  const std::vector<Case> cases = {
      {200, {}, "success 200 2xx none"},
      {0, {}, "success 0 0 none"},
      {503, {}, "failure 503 5xx http"},
      {404, base::New("unexpected status"), "failure 404 4xx other"},
      {0, http::NewOpError("read", "127.0.0.1:1", base::New("i/o timeout"), true), "failure 0 0 timeout"},
      {0, http::NewOpError("dial", "127.0.0.1:1", base::New("connection refused")), "failure 0 0 network"},
      {0, base::Errorf("download: %w", base::DeadlineExceeded), "failure 0 0 timeout"},
      {99, {}, "failure 0 0 http"},
      {1, {}, "failure 0 0 http"},
      {-5, {}, "failure 0 0 http"},
      {600, {}, "failure 0 0 http"},
      {418, {}, "failure 418 4xx http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    linesRecorder r;
    RecordOutbound(&r, "download", "file_download", "GET", std::chrono::milliseconds(1500), c.status, c.err);
    ASSERT_EQ(r.samples.size(), 2u);
    EXPECT_EQ(r.samples[0].first, "counter app_server_outbound_requests_total download file_download GET " + c.tail);
    EXPECT_EQ(r.samples[0].second, 1);
    const std::string outcome = c.tail.substr(0, c.tail.find(' '));
    const std::string klass = c.tail.substr(0, c.tail.rfind(' ')).substr(c.tail.substr(0, c.tail.rfind(' ')).rfind(' ') + 1);
    EXPECT_EQ(r.samples[1].first,
              "histogram app_server_outbound_duration_seconds download file_download GET " + outcome + " " + klass);
    EXPECT_DOUBLE_EQ(r.samples[1].second, 1.5);
  }
}

TEST(RecordOutbound, WithoutRecorderNothingHappens) {
  RecordOutbound(nullptr, "download", "file_download", "GET", std::chrono::seconds(1), 200, {});
  NoopRecorder noop;
  RecordOutbound(&noop, "download", "file_download", "GET", std::chrono::seconds(1), 500, base::New("x"));
}

TEST(HTTPStatusLabels, EdgesOfTheKnownRange) {
  EXPECT_EQ(HTTPStatusLabels(100), std::make_pair(std::string("100"), std::string("1xx")));
  EXPECT_EQ(HTTPStatusLabels(599), std::make_pair(std::string("599"), std::string("5xx")));
  EXPECT_EQ(HTTPStatusLabels(0), std::make_pair(std::string("0"), std::string("0")));
}

}  // namespace
}  // namespace adk::sandbox::telemetry
