// Run metrics: one start and one end per run, with the run's duration.
#include <algorithm>
#include <cctype>

#include "quillo/core/processor/processor.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::processor {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string metricRunMode(const sessions::Session* session) {
  if (!session) return std::string(telemetry::RunModeNormal);
  if (lower(session->Agent) == "quilloperch" ||
      lower(session->SessionType).find("perch") != std::string::npos) {
    return std::string(telemetry::RunModeExpert);
  }
  return std::string(telemetry::RunModeNormal);
}

std::pair<std::string, std::string> runOutcomeLabels(std::string_view status, std::string_view reason,
                                                     bool failed) {
  if (reason == "user_cancelled") return {"canceled", "none"};
  if (reason == "logout") return {"canceled", "logout"};
  if (reason == "shutdown") return {"canceled", "shutdown"};
  if (status == "failed") {
    if (reason == "llm_error") return {"failure", "llm"};
    if (reason == "output_invalid") return {"failure", "output_invalid"};
    return {"failure", "runtime"};
  }
  if (status == "pending") return {"pending", "none"};
  if (status == "completed") return {"success", "none"};
  return {"failure", failed ? "runtime" : "other"};
}

void MessageProcessor::recordRunStarted(const std::string& runID, const sessions::Session* session) {
  {
    std::lock_guard g(metricsMu_);
    if (!metricActiveRuns_.insert(runID).second) return;
  }
  telemetry_->AddCounter(telemetry::MetricRunsStartedTotal, 1, {metricRunMode(session)});
}

void MessageProcessor::recordRunFinished(const std::string& runID, std::string_view executionStatus,
                                         std::string_view terminalReason, base::Duration duration,
                                         const base::Error& runErr) {
  {
    std::lock_guard g(metricsMu_);
    if (metricActiveRuns_.erase(runID) == 0) return;
  }
  const auto& rec = telemetry_;
  auto [outcome, kind] = runOutcomeLabels(executionStatus, terminalReason, static_cast<bool>(runErr));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  double seconds = static_cast<double>(secs.count()) + static_cast<double>((duration - secs).count()) / 1e9;
  rec->AddCounter(telemetry::MetricRunsTotal, 1, {outcome, kind});
  rec->ObserveHistogram(telemetry::MetricRunDurationSeconds, seconds, {outcome, kind});
}

}  // namespace quillo::core::processor
