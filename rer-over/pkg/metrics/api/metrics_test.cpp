#include "rer-over/pkg/metrics/api/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::metrics::api {
namespace {

// Each test starts from a registry of its own: no backend, nothing declared.
class MetricsRegistryTest : public ::testing::Test {
 protected:
  internal::Registry reg;
  std::shared_ptr<RecordingFactory> backend = std::make_shared<RecordingFactory>();
};

TEST_F(MetricsRegistryTest, MetricsRecordNothingUntilTheBackendThenIntoIt) {
  auto hits = reg.RegisterCounter("hits", {"model"});
  auto open = reg.RegisterGauge("open", {"endpoint"});
  auto ttfb = reg.RegisterLatencyRaw("ttfb", {"model"}, {0.5, 1});
  auto cost = reg.RegisterLatency("cost", {"method"}, {});
  hits->Collect({"early"});
  hits->CollectWithCount(3, {"early"});
  EXPECT_EQ(hits->Value({"early"}), 0);
  open->Inc({"e"});
  ttfb->Collect(0.25, {"early"});
  cost->Collect(std::chrono::milliseconds(5), {"GET"});

  ASSERT_OK(reg.SetBackend(backend));
  EXPECT_EQ(backend->Made(), (std::vector<std::string>{"counter hits [model]", "gauge open [endpoint]",
                                                       "histogram ttfb [model] [0.5 1]", "latency cost [method] []"}));
  EXPECT_EQ(backend->Take(), std::vector<std::string>{});

  hits->Collect({"pro"});
  hits->CollectWithCount(3, {"pro"});
  hits->CollectWithCountFloat(0.5, {"pro"});
  open->Inc({"e"});
  open->Dec({"e"});
  open->Collect(7, {"e"});
  ttfb->Collect(0.25, {"pro"});
  cost->Collect(std::chrono::milliseconds(250), {"GET"});
  auto late = reg.RegisterGauge("late", {});
  late->Inc(LabelValues{});
  EXPECT_EQ(backend->Take(),
            (std::vector<std::string>{"add hits 1 {pro}", "add hits 3 {pro}", "add hits 0.5 {pro}", "gauge open 1 {e}",
                                      "gauge open -1 {e}", "set open 7 {e}", "observe ttfb 0.25 {pro}",
                                      "latency cost 0.25 {GET}", "gauge late 1 {}"}));
  EXPECT_EQ(hits->Value({"pro"}), 4.5);
}

TEST_F(MetricsRegistryTest, BackendIsSetOnce) {
  auto hits = reg.RegisterCounter("hits", {});
  EXPECT_EQ(reg.SetBackend(nullptr).Text(), "metrics backend factory is nil");
  ASSERT_OK(reg.SetBackend(backend));
  auto second = std::make_shared<RecordingFactory>();
  base::Error err = reg.SetBackend(second);
  EXPECT_TRUE(base::Is(err, ErrBackendAlreadySet));
  EXPECT_EQ(err.Text(), "metrics backend is already set");
  hits->Collect(LabelValues{});
  reg.RegisterCounter("late", {})->Collect(LabelValues{});
  EXPECT_EQ(backend->Take(), (std::vector<std::string>{"add hits 1 {}", "add late 1 {}"}));
  EXPECT_EQ(second->Made(), std::vector<std::string>{});
}

TEST_F(MetricsRegistryTest, DeclarationKeepsItsOwnCopyOfTheLabelNames) {
  std::vector<std::string> labels = {"a", "b"};
  auto m = reg.RegisterCounter("c", labels);
  labels[0] = "changed";
  labels.push_back("more");
  ASSERT_OK(reg.SetBackend(backend));
  EXPECT_EQ(backend->Made(), std::vector<std::string>{"counter c [a b]"});
}

// Declarations racing with SetBackend all end on the backend (run under the sanitizers).
TEST_F(MetricsRegistryTest, MetricsDeclaredWhileTheBackendIsSetAllUseIt) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<std::shared_ptr<const CounterMetric>>> declared(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) declared[t].push_back(reg.RegisterCounter("c", {}));
      });
    }
    ASSERT_OK(reg.SetBackend(backend));
  }
  for (const auto& list : declared)
    for (const auto& m : list) m->Collect(LabelValues{});
  EXPECT_EQ(backend->Made().size(), size_t(kThreads * kEach));
  EXPECT_EQ(backend->Take().size(), size_t(kThreads * kEach));
}

TEST(MetricsNopFactoryTest, MetricsDoNothing) {
  NopFactory f;
  auto c = f.NewCounter("c", {});
  c->CollectWithCount(5, LabelValues{});
  EXPECT_EQ(c->Value(LabelValues{}), 0);
}

}  // namespace
}  // namespace rer_over::pkg::metrics::api
