#include "quillo/core/runs/metrics.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "quillo/core/sessions/session.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::runs {

namespace {

std::string lowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string MetricRunMode(const sessions::Session* session) {
  if (!session) return std::string(telemetry::RunModeNormal);
  if (lowerText(session->Agent) == "quilloperch" ||
      lowerText(session->SessionType).find("perch") != std::string::npos) {
    return std::string(telemetry::RunModeExpert);
  }
  return std::string(telemetry::RunModeNormal);
}

std::pair<std::string, std::string> RunOutcomeLabels(std::string_view status, std::string_view reason,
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

RunMetrics::RunMetrics(std::shared_ptr<telemetry::Recorder> recorder) : recorder_(std::move(recorder)) {}

void RunMetrics::Started(const std::string& runID, const sessions::Session* session) {
  {
    std::lock_guard g(mu_);
    if (!active_.insert(runID).second) return;
  }
  if (recorder_) recorder_->AddCounter(telemetry::MetricRunsStartedTotal, 1, {MetricRunMode(session)});
}

void RunMetrics::Finished(const std::string& runID, std::string_view executionStatus,
                          std::string_view terminalReason, base::Duration duration, const base::Error& runErr) {
  {
    std::lock_guard g(mu_);
    if (active_.erase(runID) == 0) return;
  }
  if (!recorder_) return;
  auto [outcome, kind] = RunOutcomeLabels(executionStatus, terminalReason, static_cast<bool>(runErr));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  double seconds = static_cast<double>(secs.count()) + static_cast<double>((duration - secs).count()) / 1e9;
  recorder_->AddCounter(telemetry::MetricRunsTotal, 1, {outcome, kind});
  recorder_->ObserveHistogram(telemetry::MetricRunDurationSeconds, seconds, {outcome, kind});
}

}  // namespace quillo::core::runs
