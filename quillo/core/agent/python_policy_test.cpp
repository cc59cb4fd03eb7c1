#include "quillo/core/agent/python_policy.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quillo::core::agent {
namespace {

TEST(SessionPythonPolicyTest, RefusalsAreCellResultsAndErrorsAreRewrittenInPlace) {
  base::FakeClock clock;
  SessionPythonPolicy policy({.Clock = &clock, .Sampler = []() -> base::Result<adk::sandbox::pyworker::MemoryFigures> {
                                return adk::sandbox::pyworker::MemoryFigures{.TotalMiB = 8, .AvailableMiB = 1};
                              }});
  Json timedOut = {{"output", ""}, {"err", "代码执行超时 (60s)，已强制终止。"}, {"images", Json::array()}};
  policy.AfterExecute("s", timedOut);
  EXPECT_NE(timedOut["err"].get<std::string>().find("\n\n请勿直接重试相同代码。"), std::string::npos);
  EXPECT_EQ(policy.Policy().TimeoutCount("s"), 1);

  Json notText = {{"output", "1\n"}, {"err", 3}};
  policy.AfterExecute("s", notText);
  EXPECT_EQ(notText["err"], 3);
  EXPECT_EQ(policy.Policy().TimeoutCount("s"), 0);

  Json oom = {{"err", "内存不足"}};
  policy.AfterExecute("s", oom);
  auto blocked = policy.BeforeExecute("s");
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ((*blocked)["err"], oom["err"]);
  EXPECT_EQ((*blocked)["output"], "");
  EXPECT_EQ((*blocked)["images"], Json::array());
  EXPECT_EQ(policy.BeforeSessionOperation("s"), blocked);
  EXPECT_FALSE(policy.BeforeExecute("t").has_value());
  policy.ClearSessionMemoryExhaustion("s");
  EXPECT_FALSE(policy.BeforeSessionOperation("s").has_value());
}

}  // namespace
}  // namespace quillo::core::agent
