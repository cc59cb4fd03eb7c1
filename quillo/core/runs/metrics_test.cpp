// Run metrics: each run counted once at its start and once at its end, and the labels of modes
// and outcomes.
#include "quillo/core/runs/metrics.h"

#include <gtest/gtest.h>

#include "quillo/core/sessions/session.h"
#include "quillo/core/telemetry/recording_recorder.h"

namespace quillo::core::runs {
namespace {

TEST(RunMetricsTest, EachRunCountsOneStartAndOneEnd) {
  auto rec = std::make_shared<telemetry::RecordingRecorder>();
  RunMetrics m(rec);
  sessions::Session expert;
  expert.Agent = "QuilloPerch";
  m.Started("r1", &expert);
  m.Started("r1", &expert);
  m.Finished("never-started", "completed", "completed", std::chrono::seconds(1), {});
  m.Finished("r1", "completed", "completed", std::chrono::milliseconds(1500), {});
  m.Finished("r1", "completed", "completed", std::chrono::seconds(1), {});
  EXPECT_EQ(rec->Lines(true), (std::vector<std::string>{
                                  "counter app_server_runs_started_total 1 expert",
                                  "counter app_server_runs_total 1 success none",
                                  "histogram app_server_run_duration_seconds 1.5 success none",
                              }));
  RunMetrics none(nullptr);  // records nothing, and counts nothing twice
  none.Started("r2", nullptr);
  none.Finished("r2", "completed", "completed", std::chrono::seconds(1), {});
  EXPECT_TRUE(rec->Lines(true).empty());
}

TEST(RunMetricsTest, RunModeAndOutcomeLabels) {
  sessions::Session perchType, plain;
  perchType.Agent = "other";
  perchType.SessionType = "Tandem_PERCH_x";
  plain.Agent = "quillo";
  EXPECT_EQ(MetricRunMode(&perchType), "expert");
  EXPECT_EQ(MetricRunMode(&plain), "normal");
  EXPECT_EQ(MetricRunMode(nullptr), "normal");

  struct Case {
    const char* status;
    const char* reason;
    bool failed;
    const char* outcome;
    const char* kind;
  };
  const Case cases[] = {
      {"completed", "user_cancelled", false, "canceled", "none"},
      {"failed", "user_cancelled", true, "canceled", "none"},
      {"failed", "logout", false, "canceled", "logout"},
      {"failed", "shutdown", false, "canceled", "shutdown"},
      {"failed", "llm_error", true, "failure", "llm"},
      {"failed", "output_invalid", true, "failure", "output_invalid"},
      {"failed", "network_error", true, "failure", "runtime"},
      {"pending", "", false, "pending", "none"},
      {"completed", "completed", false, "success", "none"},
      {"", "", true, "failure", "runtime"},
      {"", "", false, "failure", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.reason);
    EXPECT_EQ(RunOutcomeLabels(c.status, c.reason, c.failed),
              (std::pair<std::string, std::string>{c.outcome, c.kind}));
  }
}

}  // namespace
}  // namespace quillo::core::runs
