#include "quillo/core/store/reporter/reporter.h"

#include <gtest/gtest.h>

#include <vector>

#include "testsupport/ok.h"

namespace quillo::core::store::reporter {
namespace {

// recordingExecution keeps every call it gets as text and answers as told.
class recordingExecution : public serverapi::ExecutionAPI {
 public:
  base::Result<bool> ReportExecutionFinished(const base::Context&, const std::string& sessionID,
                                             const std::string& groupID,
                                             const RunTerminalOutcome& outcome) override {
    calls.push_back("finished " + sessionID + " " + groupID + " " + outcome.Status + "/" +
                    outcome.TerminalReason);
    outcomes.push_back(outcome);
    if (fail) return std::unexpected(fail);
    return confirmFailed;
  }
  base::Error ReportExecutionRunning(const base::Context&, const std::string& sessionID,
                                     const std::string& groupID) override {
    calls.push_back("running " + sessionID + " " + groupID);
    return fail;
  }

  std::vector<std::string> calls;
  std::vector<RunTerminalOutcome> outcomes;
  base::Error fail;
  bool confirmFailed = false;
};

TEST(ExecutionReporter, ForwardsBothReportsToTheExecutionAPI) {
  auto api = std::make_shared<recordingExecution>();
  auto rep = NewExecutionReporter(api);
  const auto ctx = base::Context::Background();
  const RunTerminalOutcome failed{.Status = "failed",
                                  .TerminalReason = "llm_error",
                                  .ErrorDetail = TerminalErrorDetail{.Kind = "llm", .Message = "boom"}};

  EXPECT_OK(rep->ReportRunning(ctx, "s1", "42"));
  api->confirmFailed = true;
  auto confirm = rep->ReportExecutionFinishedSync(ctx, "s1", "42", failed);
  ASSERT_OK(confirm);
  EXPECT_TRUE(*confirm);
  api->confirmFailed = false;
  confirm =
      rep->ReportExecutionFinishedSync(ctx, "s1", "43", RunTerminalOutcome{"completed", "completed", {}});
  ASSERT_OK(confirm);
  EXPECT_FALSE(*confirm);

  EXPECT_EQ(api->calls, (std::vector<std::string>{"running s1 42", "finished s1 42 failed/llm_error",
                                                  "finished s1 43 completed/completed"}));
  EXPECT_EQ(api->outcomes.front(), failed);  // the detail goes along whole

  // The backend's errors come back unchanged.
  const base::Error down = base::New("backend down");
  api->fail = down;
  EXPECT_TRUE(base::Is(rep->ReportRunning(ctx, "s1", "44"), down));
  auto refused = rep->ReportExecutionFinishedSync(ctx, "s1", "44", failed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), down));
}

TEST(ExecutionReporter, WithoutAnExecutionAPIEveryReportIsUnavailable) {
  auto rep = NewExecutionReporter(nullptr);
  const auto ctx = base::Context::Background();
  base::Error running = rep->ReportRunning(ctx, "s1", "42");
  EXPECT_TRUE(base::Is(running, ErrExecutionReporterUnavailable));
  EXPECT_EQ(running.Text(), "execution reporter is unavailable");
  auto finished =
      rep->ReportExecutionFinishedSync(ctx, "s1", "42", RunTerminalOutcome{"completed", "completed", {}});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Text(), "execution reporter is unavailable");
}

}  // namespace
}  // namespace quillo::core::store::reporter
