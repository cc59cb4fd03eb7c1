// Run metrics: one start and one end counted per run, with the run's duration, labelled by the
// run's mode and outcome.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace quillo::core::sessions {
class Session;
}
namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::runs {

// MetricRunMode: "expert" for the expert agent's sessions, else "normal".
std::string MetricRunMode(const sessions::Session* session);
// RunOutcomeLabels: (outcome, error_kind) of a finished run.
std::pair<std::string, std::string> RunOutcomeLabels(std::string_view executionStatus, std::string_view terminalReason,
                                                     bool failed);

class RunMetrics {
 public:
  // recorder takes the counts; null records nothing.
  explicit RunMetrics(std::shared_ptr<telemetry::Recorder> recorder);

  // Started counts a run's start, once per run id.
  void Started(const std::string& runID, const sessions::Session* session);
  // Finished counts the end of a started run, once, with its duration.
  void Finished(const std::string& runID, std::string_view executionStatus, std::string_view terminalReason,
                base::Duration duration, const base::Error& runErr);

 private:
  const std::shared_ptr<telemetry::Recorder> recorder_;
  std::mutex mu_;
  std::set<std::string> active_;  // guarded by mu_
};

}  // namespace quillo::core::runs
