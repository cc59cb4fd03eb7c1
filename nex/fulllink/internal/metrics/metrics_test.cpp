#include "nex/fulllink/internal/metrics/metrics.h"

#include <gtest/gtest.h>

namespace nex::fulllink::internal::metrics {
namespace {

TEST(RegistryTest, TextExpositionOfCountersAndHistograms) {
  Registry r;
  auto c = r.NewCounterVec("b_total", "Help \"quoted\".", {{"p", "nex"}}, {"level"});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(r.NewCounterVec("b_total", "again", {}, {}), nullptr);
  c->With({"INFO"})->Add(3);
  auto h = r.NewHistogram("a_bytes", "Sizes.", {{"p", "nex"}}, {128, 512});
  h->Observe(100);
  h->Observe(128);
  h->Observe(600);
  EXPECT_EQ(r.WriteText(),
            "# HELP a_bytes Sizes.\n# TYPE a_bytes histogram\n"
            "a_bytes_bucket{p=\"nex\",le=\"128\"} 2\n"
            "a_bytes_bucket{p=\"nex\",le=\"512\"} 2\n"
            "a_bytes_bucket{p=\"nex\",le=\"+Inf\"} 3\n"
            "a_bytes_sum{p=\"nex\"} 828\n"
            "a_bytes_count{p=\"nex\"} 3\n"
            "# HELP b_total Help \\\"quoted\\\".\n# TYPE b_total counter\n"
            "b_total{p=\"nex\",level=\"INFO\"} 3\n");
}

TEST(RegistryTest, LabelledGaugesAndHistogramsAndFloatCounts) {
  Registry r;
  auto g = r.NewGaugeVec("c_active", "Active.", {}, {"model"});
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(r.NewHistogramVec("c_active", "taken", {}, {}, {1}), nullptr);
  g->With({"m"})->Inc();
  g->With({"m"})->Inc();
  g->With({"m"})->Dec();
  EXPECT_EQ(g->Value({"m"}), 1);
  auto h = r.NewHistogramVec("d_seconds", "Times.", {{"p", "x"}}, {"op"}, {1});
  ASSERT_NE(h, nullptr);
  h->With({"chat"})->Observe(0.5);
  h->With({"tool"})->Observe(2);
  EXPECT_EQ(h->Find({"chat"})->Count(), 1u);
  EXPECT_EQ(h->Find({"none"}), nullptr);
  auto c = r.NewCounterVec("e_total", "Cost.", {}, {});
  c->With({})->AddFloat(0.25);
  c->With({})->AddFloat(-1);
  c->With({})->Add(1);
  EXPECT_DOUBLE_EQ(c->FloatValue({}), 1.25);
  EXPECT_EQ(r.WriteText(),
            "# HELP c_active Active.\n# TYPE c_active gauge\nc_active{model=\"m\"} 1\n"
            "# HELP d_seconds Times.\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{p=\"x\",op=\"chat\",le=\"1\"} 1\nd_seconds_bucket{p=\"x\",op=\"chat\",le=\"+Inf\"} 1\n"
            "d_seconds_sum{p=\"x\",op=\"chat\"} 0.5\nd_seconds_count{p=\"x\",op=\"chat\"} 1\n"
            "d_seconds_bucket{p=\"x\",op=\"tool\",le=\"1\"} 0\nd_seconds_bucket{p=\"x\",op=\"tool\",le=\"+Inf\"} 1\n"
            "d_seconds_sum{p=\"x\",op=\"tool\"} 2\nd_seconds_count{p=\"x\",op=\"tool\"} 1\n"
            "# HELP e_total Cost.\n# TYPE e_total counter\ne_total 1.25\n");
}

TEST(LogMetricsTest, RecordsReachTheRegistryAndTheIntervalCounters) {
  TakeIntervalStats();
  const uint64_t before = LogTotal().Value({"WARN"});
  RecordTotal("WARN");
  RecordTotal("WARN");
  RecordDrop("INFO");
  RecordTruncation("DEBUG");
  RecordAsyncBufferDrop();
  RecordContextSampled("ERROR");
  EXPECT_EQ(LogTotal().Value({"WARN"}), before + 2);

  IntervalLogStats s = TakeIntervalStats();
  std::string json;
  s.AppendJSON(json);
  EXPECT_EQ(json, "{\"total\":2,\"drop\":1,\"truncate\":1,\"async_drop\":1,\"sampled\":1}");
  IntervalLogStats zero = TakeIntervalStats();
  EXPECT_EQ(zero.Total + zero.Drop + zero.Truncate + zero.AsyncDrop + zero.Sampled, 0u);

  const std::string text = DefaultRegistry().WriteText();
  for (const char* name : {"nex_logging_truncated_total", "nex_logging_dropped_total",
                           "nex_logging_log_total", "nex_logging_async_buffer_dropped_total",
                           "nex_logging_context_sampled_total", "nex_logging_log_size_bytes"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name), std::string::npos) << name;
  }
  EXPECT_NE(text.find("nex_logging_async_buffer_dropped_total{instrumentation_provider=\"nex\"} "),
            std::string::npos);
  EXPECT_NE(text.find("nex_logging_log_size_bytes_bucket{instrumentation_provider=\"nex\",le=\"8192\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace nex::fulllink::internal::metrics
