#include "adk/sandbox/pyworker/exec_policy.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fmt.h"

namespace adk::sandbox::pyworker {
namespace {

const std::string kTimeoutErr = "代码执行超时 (60s)，已强制终止。";

class ExecutionPolicyTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  bool samplerFails = false;
  ExecutionPolicy policy{{.Clock = &clock, .Sampler = [this]() -> base::Result<MemoryFigures> {
                            if (samplerFails) return std::unexpected(base::New("no stats"));
                            return MemoryFigures{.TotalMiB = 16384, .AvailableMiB = 120};
                          }}};

  std::string after(const std::string& sid, std::string err) {
    policy.AfterExecute(sid, &err);
    return err;
  }
};

TEST_F(ExecutionPolicyTest, TimeoutsEscalateFromHintToReminderAndCapAtTen) {
  EXPECT_EQ(after("s", kTimeoutErr), kTimeoutErr + "\n\n" + std::string(kTimeoutRetryHint));
  EXPECT_EQ(policy.TimeoutCount("s"), 1);
  for (int i = 2; i <= 12; ++i) {
    EXPECT_EQ(after("s", kTimeoutErr), kTimeoutErr + "\n\n" + std::string(kTimeoutSystemReminder)) << i;
  }
  EXPECT_EQ(policy.TimeoutCount("s"), 10);
  EXPECT_FALSE(policy.BeforeExecute("s").has_value());  // no cooldown unless switched on
}

TEST_F(ExecutionPolicyTest, OtherOutcomesEndTheRunOfTimeouts) {
  struct Case {
    const char* name;
    std::optional<std::string> err;  // nullopt: the error is not text
  };
  const Case cases[] = {{"success", ""}, {"other error", "NameError: x"}, {"not text", std::nullopt}};
  for (const auto& c : cases) {
    after("s", kTimeoutErr);
    ASSERT_EQ(policy.TimeoutCount("s"), 1) << c.name;
    std::string err = c.err.value_or("");
    policy.AfterExecute("s", c.err ? &err : nullptr);
    EXPECT_EQ(err, c.err.value_or("")) << c.name;
    EXPECT_EQ(policy.TimeoutCount("s"), 0) << c.name;
    // The next time-out starts over with the retry hint.
    EXPECT_EQ(after("s", kTimeoutErr), kTimeoutErr + "\n\n" + std::string(kTimeoutRetryHint)) << c.name;
    after("s", "");
  }
}

TEST_F(ExecutionPolicyTest, MemoryExhaustionBlocksOnlyThatSessionUntilCleared) {
  after("s", kTimeoutErr);
  const std::string msg = after("s", "内存不足 and 超时");  // memory wins over time-out
  EXPECT_EQ(msg,
            "系统内存不足（总内存 16384MB，当前可用 120MB），无法继续执行代码。请根据已有结果进行总结收尾，不要再执行新代码。"
            "告知用户：当前系统内存资源紧张，建议关闭其他应用释放内存后重新发起任务。");
  EXPECT_EQ(policy.TimeoutCount("s"), 0);
  EXPECT_EQ(policy.BeforeExecute("s"), msg);
  EXPECT_EQ(policy.BeforeSessionOperation("s"), msg);
  EXPECT_FALSE(policy.BeforeExecute("other").has_value());
  EXPECT_FALSE(policy.BeforeSessionOperation("other").has_value());
  policy.ClearSessionMemoryExhaustion("s");
  EXPECT_FALSE(policy.BeforeExecute("s").has_value());
  EXPECT_FALSE(policy.BeforeSessionOperation("s").has_value());
}

TEST_F(ExecutionPolicyTest, AFailingSamplerChangesOnlyTheDetails) {
  samplerFails = true;
  EXPECT_NE(after("s", "内存不足").find("系统内存不足（详情不可用），"), std::string::npos);
}

TEST_F(ExecutionPolicyTest, CooldownRefusesUntilItsEnd) {
  policy.SetCooldownEnabled(true);
  EXPECT_EQ(after("s", kTimeoutErr), kTimeoutErr + "\n\n" + std::string(kTimeoutRetryHint));
  EXPECT_EQ(after("s", kTimeoutErr), kTimeoutErr);  // the refusal comes with the next cell
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(policy.BeforeExecute("s"),
            "代码执行功能暂时不可用（已连续 2 次超时）。请直接用文字回答用户，不要尝试执行任何代码。约 2m50s 后恢复。");
  EXPECT_FALSE(policy.BeforeSessionOperation("s").has_value());
  EXPECT_FALSE(policy.BeforeExecute("other").has_value());
  clock.Advance(std::chrono::minutes(3) - std::chrono::seconds(10));
  EXPECT_FALSE(policy.BeforeExecute("s").has_value());
  EXPECT_EQ(policy.TimeoutCount("s"), 0);
}

TEST_F(ExecutionPolicyTest, SwitchingCooldownOnForgetsCountsAndOffKeepsThem) {
  after("s", kTimeoutErr);
  policy.SetCooldownEnabled(true);
  EXPECT_EQ(policy.TimeoutCount("s"), 0);
  after("s", kTimeoutErr);
  policy.SetCooldownEnabled(false);
  EXPECT_EQ(policy.TimeoutCount("s"), 1);
}

TEST_F(ExecutionPolicyTest, EmptySessionDoesNothing) {
  EXPECT_EQ(after("", kTimeoutErr), kTimeoutErr);
  EXPECT_EQ(after("", "内存不足"), "内存不足");
  EXPECT_FALSE(policy.BeforeExecute("").has_value());
  EXPECT_FALSE(policy.BeforeSessionOperation("").has_value());
}

TEST(FormatRemainingTest, WritesUnitsWithoutLeadingZeros) {
  using namespace std::chrono_literals;
  const std::pair<base::Duration, const char*> cases[] = {
      {170s, "2m50s"}, {60s, "1m0s"}, {59s, "59s"}, {3723s, "1h2m3s"}, {3600s, "1h0m0s"},
      {1500ms, "2s"},  {1499ms, "1s"}, {400ms, "0s"}, {0s, "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatRemaining(d), want) << d.count();
}

}  // namespace
}  // namespace adk::sandbox::pyworker
