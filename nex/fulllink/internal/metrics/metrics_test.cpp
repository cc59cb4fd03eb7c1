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
