#include "rer-over/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <mutex>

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
  std::mutex mu;
  std::vector<std::string> seen;
};

// The backend is process-wide and set once, so the whole life cycle is one test.
TEST(Metrics, BackendIsSetOnceAndBindsEarlierMetrics) {
  auto early = RegisterLatency("early", {"method"}, {});
  early->Collect(std::chrono::nanoseconds(5), {"GET"});  // no backend yet: dropped

  EXPECT_EQ(SetBackend(nullptr).Text(), "metrics backend factory is nil");
  auto backend = std::make_shared<recordingBackend>();
  ASSERT_OK(SetBackend([&] { return backend; }));
  EXPECT_EQ(SetBackend([&] { return backend; }).Text(), "metrics backend is already set");

  early->Collect(std::chrono::nanoseconds(7), {"POST"});
  auto late = RegisterLatency("late", {"a", "b"}, {0.1, 1});
  late->Collect(std::chrono::nanoseconds(9), {"x", "y"});
  EXPECT_EQ(backend->seen, (std::vector<std::string>{"early 7 POST", "late 9 x"}));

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
