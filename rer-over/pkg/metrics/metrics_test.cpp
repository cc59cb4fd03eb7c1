#include "rer-over/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/fmt.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::metrics {
namespace {

class recordingBackend : public Backend {
 public:
  void ObserveLatency(const LatencyMetric& m, base::Duration d,
                      std::span<const std::string> values) override {
    std::lock_guard l(mu);
    seen.push_back(m.Name() + " " + std::to_string(d.count()) + " " + (values.empty() ? "" : values[0]));
  }
  void ObserveRaw(const MetricDesc& m, double v, std::span<const std::string> values) override {
    record("raw", m, v, values);
  }
  void AddCounter(const MetricDesc& m, double v, std::span<const std::string> values) override {
    record("counter", m, v, values);
  }
  void AddGauge(const MetricDesc& m, double v, std::span<const std::string> values) override {
    record("gauge", m, v, values);
  }
  void record(const char* kind, const MetricDesc& m, double v, std::span<const std::string> values) {
    std::lock_guard l(mu);
    std::string line = std::string(kind) + " " + m.Name() + " " + base::Sprintf("%v", v);
    for (const auto& s : values) line += " " + s;
    seen.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// The backend is process-wide and set once, so the whole life cycle is one test.
TEST(Metrics, BackendIsSetOnceAndBindsEarlierMetrics) {
  auto early = RegisterLatency("early", {"method"}, {});
  early->Collect(std::chrono::nanoseconds(5), {"GET"});  // no backend yet: dropped
  auto hits = RegisterCounter("hits", {"model"});
  auto open = RegisterGauge("open", {"endpoint"});
  auto ttfb = RegisterLatencyRaw("ttfb", {"model"}, {0.5, 1});
  hits->Collect({"early"});  // dropped as well

  EXPECT_EQ(SetBackend(nullptr).Text(), "metrics backend factory is nil");
  auto backend = std::make_shared<recordingBackend>();
  ASSERT_OK(SetBackend([&] { return backend; }));
  EXPECT_EQ(SetBackend([&] { return backend; }).Text(), "metrics backend is already set");

  early->Collect(std::chrono::nanoseconds(7), {"POST"});
  auto late = RegisterLatency("late", {"a", "b"}, {0.1, 1});
  late->Collect(std::chrono::nanoseconds(9), {"x", "y"});
  hits->Collect({"pro"});
  hits->CollectWithCount(3, {"pro"});
  open->Inc({"m"});
  open->Dec({"m"});
  ttfb->Collect(0.25, {"pro"});
  auto lateCounter = RegisterCounter("late_counter", {});
  lateCounter->Collect(std::span<const std::string>{});
  EXPECT_EQ(backend->seen,
            (std::vector<std::string>{"early 7 POST", "late 9 x", "counter hits 1 pro", "counter hits 3 pro",
                                      "gauge open 1 m", "gauge open -1 m", "raw ttfb 0.25 pro",
                                      "counter late_counter 1"}));

  // Other packages of the test binary register theirs while the process starts: look at ours.
  std::vector<std::string> declared;
  for (const auto& d : Declared()) {
    const std::string& n = d.Name();
    if (n == "early" || n == "hits" || n == "open" || n == "ttfb" || n == "late" || n == "late_counter") {
      declared.push_back(n);
    }
    if (n == "ttfb") {
      EXPECT_EQ(d.Kind(), MetricKind::LatencyRaw);
      EXPECT_EQ(d.Buckets(), (std::vector<double>{0.5, 1}));
    }
  }
  EXPECT_EQ(declared, (std::vector<std::string>{"early", "hits", "open", "ttfb", "late", "late_counter"}));

  auto all = Registered();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back()->LabelNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all.back()->Buckets(), (std::vector<double>{0.1, 1}));
}

TEST(Metrics, BasicAuthHookPassesThroughUntilReplaced) {
  EXPECT_EQ(DecryptBasicAuthPassword("pw").value_or("?"), "pw");
  SetBasicAuthPasswordDecryptor(
      [](const std::string& t) -> base::Result<std::string> { return "plain:" + t; });
  EXPECT_EQ(DecryptBasicAuthPassword("pw").value_or("?"), "plain:pw");
  SetBasicAuthPasswordDecryptor(nullptr);
}

}  // namespace
}  // namespace rer_over::pkg::metrics
