// The figures of the memory texts, the wiki memory's limits, the timer results and the task list.
#include "adk/extagent/prompt/memory_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace adk::extagent::prompt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MemoryTexts, UsageFiguresHaveOneDecimal) {
  EXPECT_EQ(WriteMemorySuccessResp("profile", 1536),
            "类型为 profile 的记忆已写入。\n[已用 1.5KB / 上限 16KB，剩余 14.5KB]");
  EXPECT_EQ(EditMemorySuccessResp("profile", 20480),
            "类型为 profile 的记忆已编辑。\n[已用 20.0KB / 上限 16KB，剩余 -4.0KB]");
  EXPECT_THAT(WriteMemoryContentTooLargeResp(20480), HasSubstr("将达到 20.0KB，超过了 16KB 的上限"));
  EXPECT_THAT(
      EditMemoryContentTooLargeResp(17408, "旧的内容"),
      HasSubstr("17.0KB，超过了 16KB 的上限，本次没有修改。\n<current_memory>\n旧的内容\n</current_memory>\n"
                "<system_reminder>"));
}

TEST(MemoryTexts, WikiMemoryLimits) {
  EXPECT_THAT(WikiMemoryToolDesc(), HasSubstr("正文不超过 6000 个字符"));
  EXPECT_THAT(WikiMemoryToolDesc(-1), HasSubstr("正文不超过 6000 个字符"));
  EXPECT_THAT(WikiMemoryToolDesc(3000), HasSubstr("正文不超过 3000 个字符"));
  EXPECT_EQ(WikiMemoryContentTooLargeResp("wiki/a", 9000, 4000, 8000),
            "页面 wiki/a（连同 front matter）共 9000 个字符，超过了 8000 个字符的硬上限 1000 "
            "个字符，本次写入被拒绝。\n"
            "建议每个页面不超过 4000 个字符。请把内容拆分为一个概览页和若干详情页，用 `related` "
            "互相关联，现在先写入其中一个页面。");
  EXPECT_EQ(WikiMemoryInvalidPathPrefixResp("notes/a", {"wiki/", "raw/"}),
            "路径 notes/a 的前缀不被允许。允许的前缀：wiki/ raw/");
}

TEST(MemoryTexts, SkillDescriptionsOfferInspectOnlyWithTheReview) {
  EXPECT_EQ(ManageSkillsActionArgDescWithRisk(true),
            "操作类型：\"list\"、\"install\"、\"uninstall\"、\"inspect\"。");
  EXPECT_EQ(ManageSkillsActionArgDescWithRisk(false), "操作类型：\"list\"、\"install\"、\"uninstall\"。");
  EXPECT_THAT(ManageSkillsToolDescWithRisk(true), HasSubstr("acknowledge_risk"));
  EXPECT_THAT(ManageSkillsToolDescWithRisk(false), Not(HasSubstr("inspect")));
}

TEST(TimerTexts, AddAndUpdateResults) {
  EXPECT_EQ(TimerTaskAddSuccessResp("日报", "t1", true, ""),
            "定时任务「日报」已创建。\n- 任务ID: t1\n- 启用状态: 已启用\n- 状态说明: "
            "任务已启用，将在设定的时间自动执行。");
  EXPECT_EQ(TimerTaskAddSuccessResp("日报", "t1", false, "等待客户端确认"),
            "定时任务「日报」已创建。\n- 任务ID: t1\n- 启用状态: 未启用\n- 状态说明: 等待客户端确认");
  EXPECT_EQ(TimerTaskUpdateSuccessResp("t1", std::nullopt, ""), "定时任务 t1 已修改。");
  EXPECT_EQ(TimerTaskUpdateSuccessResp("t1", false, "下次执行已取消"),
            "定时任务 t1 已修改。\n- 启用状态: 已禁用\n- 状态说明: 下次执行已取消");
  EXPECT_EQ(TimerTaskUpdateSuccessResp("t1", true, ""), "定时任务 t1 已修改。\n- 启用状态: 已启用");
}

TEST(TimerTexts, TaskListNumbersEntriesByTheirPlace) {
  Value::List tasks = {
      Value::Map{{"name", "日报"},
                 {"task_id", "t1"},
                 {"schedule_type", "cron"},
                 {"time", "0 0 8 * * *"},
                 {"prompt", "整理新闻"},
                 {"enabled", true},
                 {"next_run_time", "2026-03-31 08:00"}},
      Value("not a task"),
      Value::Map{
          {"name", 42}, {"Name", "周报"}, {"TaskID", "t3"}, {"ScheduleType", "once"}, {"enabled", "true"}},
  };
  EXPECT_EQ(formatTaskList(tasks),
            "当前共有 3 个定时任务：\n"
            "- 已启用: 1 个\n"
            "- 未启用: 2 个\n"
            "\n"
            "1. 「日报」\n"
            "   - 任务ID: t1\n"
            "   - 调度类型: cron\n"
            "   - 执行时间: 0 0 8 * * *\n"
            "   - 执行内容: 整理新闻\n"
            "   - 启用状态: 已启用\n"
            "   - 下次执行: 2026-03-31 08:00\n"
            "\n"
            "3. 「周报」\n"
            "   - 任务ID: t3\n"
            "   - 调度类型: once\n"
            "   - 执行时间: <nil>\n"
            "   - 启用状态: 未启用\n"
            "\n");
}

TEST(TimerTexts, TaskListReadsTheFirstKeyOfTheRightKind) {
  // The enabled key holding a text is passed over for the capitalised one holding a boolean; the
  // time takes the first key present whatever it holds.
  Value::List tasks = {
      Value::Map{{"enabled", "yes"}, {"Enabled", true}, {"Time", 1700000000}, {"time", Value()}}};
  std::string text = formatTaskList(tasks);
  EXPECT_THAT(text, HasSubstr("- 已启用: 1 个\n- 未启用: 0 个\n"));
  EXPECT_THAT(text, HasSubstr("   - 执行时间: <nil>\n"));
  EXPECT_THAT(formatTaskList(Value::List{Value::Map{{"Time", 1700000000}}}),
              HasSubstr("执行时间: 1700000000\n"));
}

TEST(TimerTexts, NoTasks) {
  for (const Value& v : {Value(Value::List{}), Value(), Value("tasks"), Value(Value::Map{{"name", "x"}})})
    EXPECT_EQ(formatTaskList(v), "当前没有定时任务。");
}

}  // namespace
}  // namespace adk::extagent::prompt
