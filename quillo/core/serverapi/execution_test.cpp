#include "quillo/core/serverapi/execution.h"

#include <gtest/gtest.h>

namespace quillo::core::serverapi {
namespace {

TEST(RunTerminalOutcomeTest, ValidateAcceptsOnlyTheCombinationsTheBackendTakes) {
  const TerminalErrorDetail d{.Kind = "llm", .Message = "boom"};
  struct tc {
    RunTerminalOutcome outcome;
    std::string want;  // empty: valid
  };
  const tc cases[] = {
      {{"pending", "", std::nullopt}, ""},
      {{"pending", "completed", std::nullopt}, "pending execution cannot have terminal reason or error detail"},
      {{"pending", "", d}, "pending execution cannot have terminal reason or error detail"},
      {{"completed", "completed", std::nullopt}, ""},
      {{"completed", "Completed", std::nullopt},
       "completed execution requires completed reason without error detail"},
      {{"completed", "completed", d}, "completed execution requires completed reason without error detail"},
      {{"failed", "logout", std::nullopt}, ""},
      {{"failed", "user_cancelled", std::nullopt}, ""},
      {{"failed", "logout", d}, "cancelled execution cannot have error detail"},
      {{"failed", "network_error", d}, ""},
      {{"failed", "max_generation", std::nullopt}, ""},
      {{"failed", "", std::nullopt}, "failed execution requires a failure terminal reason"},
      {{"failed", "LLM_ERROR", d}, "failed execution requires a failure terminal reason"},
      {{"running", "", std::nullopt}, "unsupported terminal execution status \"running\""},
      {{"", "", std::nullopt}, "unsupported terminal execution status \"\""},
  };
  for (const auto& c : cases) {
    base::Error err = c.outcome.Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.outcome.Status << "/" << c.outcome.TerminalReason;
  }
}

}  // namespace
}  // namespace quillo::core::serverapi
