#include "quillo/core/store/reporter/reporter.h"

namespace quillo::core::store::reporter {

const base::Error ErrExecutionReporterUnavailable = base::New("execution reporter is unavailable");

namespace {

class executionReporter final : public Reporter {
 public:
  explicit executionReporter(std::shared_ptr<serverapi::ExecutionAPI> execution)
      : execution_(std::move(execution)) {}

  base::Error ReportRunning(const base::Context& ctx, const std::string& sessionID,
                            const std::string& groupID) override {
    if (!execution_) return ErrExecutionReporterUnavailable;
    return execution_->ReportExecutionRunning(ctx, sessionID, groupID);
  }

  base::Result<bool> ReportExecutionFinishedSync(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& groupID,
                                                 const RunTerminalOutcome& outcome) override {
    if (!execution_) return std::unexpected(ErrExecutionReporterUnavailable);
    return execution_->ReportExecutionFinished(ctx, sessionID, groupID, outcome);
  }

 private:
  const std::shared_ptr<serverapi::ExecutionAPI> execution_;
};

}  // namespace

std::shared_ptr<Reporter> NewExecutionReporter(std::shared_ptr<serverapi::ExecutionAPI> execution) {
  return std::make_shared<executionReporter>(std::move(execution));
}

}  // namespace quillo::core::store::reporter
