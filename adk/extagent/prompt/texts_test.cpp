// The renderers of the shipped texts: every one renders (a misspelt block would render "" without
// a word), and the conditional parts show exactly when they should.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/prompt/mode_texts.h"
#include "adk/extagent/prompt/question_texts.h"
#include "base/strings.h"

namespace adk::extagent::prompt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct namedText {
  const char* name;
  std::function<std::string()> render;
};

std::vector<namedText> everyRenderer() {
  const std::vector<toolpack::bash::checker::ImpactedCmd> denied = {{"rm -rf /", "1:1", 2, "删除根目录", "rm"}};
  const std::vector<common::TodoItemPayload> todos = {{"1", "写代码", "in_progress"}};
  return {
      {"ExecutionBashToolDesc", [] { return ExecutionBashToolDesc(600, false); }},
      {"ExecutionBashToolDesc(group chat)", [] { return ExecutionBashToolDesc(600, true); }},
      {"BashCommandArgDesc", BashCommandArgDesc},
      {"BashBriefArgDesc", BashBriefArgDesc},
      {"BashRunInBackgroundArgDesc", BashRunInBackgroundArgDesc},
      {"BashSandboxPermissionsArgDesc", BashSandboxPermissionsArgDesc},
      {"BashJustificationArgDesc", BashJustificationArgDesc},
      {"BashSuccessResp",
       [] { return BashSuccessResp({.Output = "ok", .PersistedFilePath = "/o", .SedInplaceHint = true}); }},
      {"BashErrorResp", [] { return BashErrorResp({.Error = "boom", .HasExitCode = true, .ExitCode = 1}); }},
      {"ExecutionBashIdleTimeoutResp",
       [] { return ExecutionBashIdleTimeoutResp("1", "darwin", "o", 42, "/p"); }},
      {"BashIdleTimeoutResp", [] { return BashIdleTimeoutResp("1", "linux", "o", 42, "/p"); }},
      {"BashEmptyCommandResp", BashEmptyCommandResp},
      {"BashParseArgsFailedResp", [] { return BashParseArgsFailedResp("bad json"); }},
      {"BashParseFailedDeniedResp", [] { return BashParseFailedDeniedResp("echo $((", "unexpected EOF"); }},
      {"BashParseFailedDeniedErr", BashParseFailedDeniedErr},
      {"BashAuthUserGrantedNoResultResp", BashAuthUserGrantedNoResultResp},
      {"BashAuthUserRejectedResp", BashAuthUserRejectedResp},
      {"BashPermissionDeniedResp", [denied] { return BashPermissionDeniedResp(denied); }},
      {"ExecAuthPermissionDeniedResp",
       [] {
         return ExecAuthPermissionDeniedResp({{"a", "1:1", "r"}});
       }},
      {"BashPermissionDeniedErr", BashPermissionDeniedErr},
      {"ExecAuthPermissionDeniedErr", ExecAuthPermissionDeniedErr},
      {"BashAuthUserSkippedResp", BashAuthUserSkippedResp},
      {"BashAuthUserRepeatResp", [] { return BashAuthUserRepeatResp(true); }},
      {"ExecAuthUserRejectedResp", ExecAuthUserRejectedResp},
      {"ExecAuthMismatchResp", ExecAuthMismatchResp},
      {"ExecAuthJustificationWithoutEscalationResp", ExecAuthJustificationWithoutEscalationResp},
      {"ExecAuthEscalationWithoutJustificationResp", ExecAuthEscalationWithoutJustificationResp},
      {"ExecAuthInvalidSandboxPermissionsResp", ExecAuthInvalidSandboxPermissionsResp},
      {"ExecErrMessage", ExecErrMessage},
      {"AwaitToolDesc", [] { return AwaitToolDesc(600); }},
      {"AwaitTaskIDArgDesc", AwaitTaskIDArgDesc},
      {"AwaitTimeoutArgDesc", [] { return AwaitTimeoutArgDesc(600); }},
      {"AwaitBriefArgDesc", AwaitBriefArgDesc},
      {"AwaitMaxTokensArgDesc", AwaitMaxTokensArgDesc},
      {"AwaitTerminateArgDesc", AwaitTerminateArgDesc},
      {"AwaitCompletedResp", [] { return AwaitCompletedResp("o", true); }},
      {"AwaitTerminatedResp", [] { return AwaitTerminatedResp("o", false); }},
      {"AwaitTimeoutResp",
       [] { return AwaitTimeoutResp({.TaskID = 7, .Timeout = 30, .Output = "o", .AwaitCount = 1}); }},
      {"AwaitOutputLimitResp", [] { return AwaitOutputLimitResp("o", false); }},
      {"AwaitNotFoundResp", [] { return AwaitNotFoundResp(7); }},
      {"AwaitCancelledResp", [] { return AwaitCancelledResp("o"); }},
      {"AwaitInvalidParamsResp", [] { return AwaitInvalidParamsResp("e"); }},
      {"AwaitExecErrorResp", [] { return AwaitExecErrorResp("e"); }},
      {"ExecuteJupyterToolDesc", [] { return ExecuteJupyterToolDesc("web"); }},
      {"ExecuteJupyterCodeArgDesc", [] { return ExecuteJupyterCodeArgDesc("web"); }},
      {"ExecuteJupyterBriefArgDesc", [] { return ExecuteJupyterBriefArgDesc("web"); }},
      {"ExecuteJupyterErrorEmptyCodeResp", [] { return ExecuteJupyterErrorEmptyCodeResp("web"); }},
      {"ExecuteJupyterEmptyCodeUserResp", [] { return ExecuteJupyterEmptyCodeUserResp("web"); }},
      {"ExecuteJupyterParseArgsFailedUserResp", [] { return ExecuteJupyterParseArgsFailedUserResp("web"); }},
      {"ExecuteJupyterParseArgsFailedResp", [] { return ExecuteJupyterParseArgsFailedResp("web", "e"); }},
      {"ExecuteJupyterErrorKernelResp", [] { return ExecuteJupyterErrorKernelResp("web", "e"); }},
      {"ExecuteJupyterSuccessNoOutputResp", [] { return ExecuteJupyterSuccessNoOutputResp("web"); }},
      {"ExecuteJupyterSuccessReminder", [] { return ExecuteJupyterSuccessReminder("web", 100, 10); }},
      {"ExecuteJupyterSuccessPersistedReminder",
       [] { return ExecuteJupyterSuccessPersistedReminder("web", 100, 3, 10, "/out.txt"); }},
      {"ExecuteJupyterKernelFailedUserResp", [] { return ExecuteJupyterKernelFailedUserResp("web"); }},
      {"ExecuteJupyterSessionStateReminder",
       [] { return ExecuteJupyterSessionStateReminder("modules: pandas"); }},
      {"AskUserQuestionToolDesc", AskUserQuestionToolDesc},
      {"AskUserQuestionQuestionsArgDesc", [] { return AskUserQuestionQuestionsArgDesc(1, 4); }},
      {"AskUserQuestionQuestionArgDesc", AskUserQuestionQuestionArgDesc},
      {"AskUserQuestionHeaderArgDesc", AskUserQuestionHeaderArgDesc},
      {"AskUserQuestionOptionsArgDesc", AskUserQuestionOptionsArgDesc},
      {"AskUserQuestionMultiSelectArgDesc", AskUserQuestionMultiSelectArgDesc},
      {"AskUserQuestionOptionLabelPropDesc", AskUserQuestionOptionLabelPropDesc},
      {"AskUserQuestionOptionDescriptionPropDesc", AskUserQuestionOptionDescriptionPropDesc},
      {"AskUserQuestionParseArgsFailedResp", [] { return AskUserQuestionParseArgsFailedResp("e"); }},
      {"AskUserQuestionInvalidQuestionsCountResp",
       [] { return AskUserQuestionInvalidQuestionsCountResp(1, 4); }},
      {"AskUserQuestionMissingQuestionResp", [] { return AskUserQuestionMissingQuestionResp(2); }},
      {"AskUserQuestionMissingHeaderResp", AskUserQuestionMissingHeaderResp},
      {"AskUserQuestionInvalidOptionsCountResp",
       [] { return AskUserQuestionInvalidOptionsCountResp(0, 2, 4); }},
      {"AskUserQuestionOptionMissingFieldResp",
       [] { return AskUserQuestionOptionMissingFieldResp(0, 1, "label"); }},
      {"AskUserQuestionResp", AskUserQuestionResp},
      {"CreatePlanToolDesc", CreatePlanToolDesc},
      {"CreatePlanActionArgDesc", CreatePlanActionArgDesc},
      {"CreatePlanNameArgDesc", CreatePlanNameArgDesc},
      {"CreatePlanOverviewArgDesc", CreatePlanOverviewArgDesc},
      {"CreatePlanPlanArgDesc", CreatePlanPlanArgDesc},
      {"CreatePlanTodosArgDesc", CreatePlanTodosArgDesc},
      {"CreatePlanTodoIDArgDesc", CreatePlanTodoIDArgDesc},
      {"CreatePlanTodoContentArgDesc", CreatePlanTodoContentArgDesc},
      {"CreatePlanEditsArgDesc", CreatePlanEditsArgDesc},
      {"CreatePlanEditFindArgDesc", CreatePlanEditFindArgDesc},
      {"CreatePlanEditReplaceArgDesc", CreatePlanEditReplaceArgDesc},
      {"CreatePlanEditAllArgDesc", CreatePlanEditAllArgDesc},
      {"CreatePlanMissingNameResp", CreatePlanMissingNameResp},
      {"CreatePlanMissingOverviewResp", CreatePlanMissingOverviewResp},
      {"CreatePlanMissingPlanResp", CreatePlanMissingPlanResp},
      {"CreatePlanMissingNameForEditResp", CreatePlanMissingNameForEditResp},
      {"CreatePlanInvalidTodosResp", [] { return CreatePlanInvalidTodosResp("e"); }},
      {"CreatePlanInvalidActionResp", [] { return CreatePlanInvalidActionResp("delete"); }},
      {"CreatePlanEditEmptyResp", CreatePlanEditEmptyResp},
      {"CreatePlanWriteFileFailedResp", [] { return CreatePlanWriteFileFailedResp("e"); }},
      {"CreatePlanReadFileFailedResp", [] { return CreatePlanReadFileFailedResp("e"); }},
      {"CreatePlanParseArgsFailedResp", [] { return CreatePlanParseArgsFailedResp("e"); }},
      {"CreatePlanEditNotFoundResp", [] { return CreatePlanEditNotFoundResp("/p.md", {"a"}); }},
      {"CreatePlanResp", CreatePlanResp},
      {"CompactBrief", CompactBrief},
      {"CompactError", CompactError},
      {"NopToolRejection", NopToolRejection},
      {"CompactPrompt", [] { return CompactPrompt(true); }},
      {"SummaryUserMessage", [] { return SummaryUserMessage("s"); }},
      {"IMCompactPrompt", [] { return IMCompactPrompt(false); }},
      {"IMSummaryUserMessage", [] { return IMSummaryUserMessage("s"); }},
      {"CurrentTodosContext", [todos] { return CurrentTodosContext(todos, "/plan.md"); }},
      {"ForceStopNotice", [] { return ForceStopNotice("credit_insufficient"); }},
      {"PlanModeEnterReminder", PlanModeEnterReminder},
      {"PlanModeActivePathReminder", [] { return PlanModeActivePathReminder("/p.md"); }},
      {"AgentModeBuildReminder", [] { return AgentModeBuildReminder("/p.md", true); }},
      {"AgentModeExitPlanReminder", AgentModeExitPlanReminder},
      {"ModeStayAgentReminder", ModeStayAgentReminder},
      {"ModeStayPlanReminder", ModeStayPlanReminder},
      {"PlanReviewModifyReminder", [] { return PlanReviewModifyReminder("迁移"); }},
      {"CompactWorkflowReminder", [] { return CompactWorkflowReminder("plan", "/p.md", false); }},
      {"StepLimitReminder", StepLimitReminder},
      {"SubagentAwaitToolDesc", [] { return SubagentAwaitToolDesc(600); }},
      {"SubagentAwaitTaskIDArgDesc", SubagentAwaitTaskIDArgDesc},
      {"AwaitSubagentResultResp",
       [] { return AwaitSubagentResultResp("subagent_1", "d", "explore", "done", "s"); }},
      {"AwaitSubagentTimeoutResp", [] { return AwaitSubagentTimeoutResp("subagent_1", 30); }},
      {"AwaitSubagentNotFoundResp", [] { return AwaitSubagentNotFoundResp("subagent_1"); }},
      {"AwaitSubagentErrorResp", [] { return AwaitSubagentErrorResp("subagent_1", "e"); }},
      {"SwitchModeToolDesc", SwitchModeToolDesc},
      {"SwitchModeTargetModeArgDesc", SwitchModeTargetModeArgDesc},
      {"SwitchModeReasonArgDesc", SwitchModeReasonArgDesc},
      {"SwitchModeInvalidTargetModeResp", [] { return SwitchModeInvalidTargetModeResp("build"); }},
      {"SwitchModeParseArgsFailedResp", [] { return SwitchModeParseArgsFailedResp("e"); }},
      {"SwitchModeRespPlanPending", SwitchModeRespPlanPending},
      {"SwitchModeRespAgentPending", SwitchModeRespAgentPending},
      {"SwitchModeAlreadyInAgentResp", SwitchModeAlreadyInAgentResp},
      {"SwitchModeAlreadyInPlanResp", SwitchModeAlreadyInPlanResp},
      {"TodoWriteToolDesc", TodoWriteToolDesc},
      {"TodoWriteTodosArgDesc", TodoWriteTodosArgDesc},
      {"TodoWriteTodoIDArgDesc", TodoWriteTodoIDArgDesc},
      {"TodoWriteTodoContentArgDesc", TodoWriteTodoContentArgDesc},
      {"TodoWriteTodoStatusArgDesc", TodoWriteTodoStatusArgDesc},
      {"TodoWriteMergeArgDesc", TodoWriteMergeArgDesc},
      {"TodoWriteMissingTodosResp", TodoWriteMissingTodosResp},
      {"TodoWriteInvalidTodosResp", [] { return TodoWriteInvalidTodosResp("e"); }},
      {"TodoWriteParseArgsFailedResp", [] { return TodoWriteParseArgsFailedResp("e"); }},
      {"TodoWriteWriteFailedResp", [] { return TodoWriteWriteFailedResp("e"); }},
      {"TodoWriteResp", [] { return TodoWriteResp("done"); }},
  };
}

TEST(Texts, EveryRendererRendersItsBlock) {
  for (const auto& r : everyRenderer()) {
    std::string text = r.render();
    EXPECT_FALSE(text.empty()) << r.name;
    EXPECT_THAT(text, Not(HasSubstr("{{"))) << r.name;
    EXPECT_EQ(text, std::string(base::TrimSpace(text))) << r.name;
  }
}

TEST(BashTexts, SuccessShowsOnlyWhatIsSet) {
  EXPECT_EQ(BashSuccessResp({}), "退出码：0");
  EXPECT_EQ(BashSuccessResp({.CwdReset = true, .Workspace = "/ws"}),
            "退出码：0\n"
            "<system_reminder>\n"
            "- Shell 的工作目录已重置为 /ws。`cd` 不会保留，下一次调用仍从该目录开始。\n"
            "</system_reminder>");
  EXPECT_EQ(BashSuccessResp({.Output = "hello\nworld", .InterpMessage = "没有找到匹配项", .ExitCode = 1}),
            "没有找到匹配项\nhello\nworld");
  std::string all = BashSuccessResp({.Output = "o",
                                     .CwdReset = true,
                                     .Workspace = "/ws",
                                     .PersistedFilePath = "/tmp/out.txt",
                                     .PersistedFileSize = 123456,
                                     .SedInplaceHint = true});
  size_t sed = all.find("sed"), persisted = all.find("123456 字节"), cwd = all.find("/ws");
  ASSERT_NE(sed, std::string::npos);
  ASSERT_NE(persisted, std::string::npos);
  ASSERT_NE(cwd, std::string::npos);
  EXPECT_LT(sed, persisted);
  EXPECT_LT(persisted, cwd);
  EXPECT_THAT(all, HasSubstr("/tmp/out.txt"));
}

TEST(BashTexts, ErrorBullets) {
  std::string both = BashErrorResp({.Error = "rm: x: Operation not permitted",
                                    .HasExitCode = true,
                                    .ExitCode = 1,
                                    .DeleteFailedHint = true,
                                    .SandboxEscalation = true});
  EXPECT_THAT(both, StartsWith("退出码：1\nrm: x: Operation not permitted\n<system_reminder>"));
  EXPECT_THAT(both, HasSubstr("require_escalated"));
  EXPECT_THAT(both, Not(HasSubstr("rm -rf")));
  EXPECT_THAT(BashErrorResp({.DeleteFailedHint = true}), HasSubstr("rm -rf"));

  std::string noCode =
      BashErrorResp({.Output = "partial", .Error = "killed", .HasExitCode = false, .ExitCode = 137});
  EXPECT_EQ(noCode, "killed\npartial");

  std::string order = BashErrorResp({.CwdReset = true,
                                     .Workspace = "/ws",
                                     .PersistedFilePath = "/o",
                                     .DeleteFailedHint = true,
                                     .MkdirParentsFailed = true,
                                     .SleepLimitExceeded = true});
  std::vector<size_t> at = {order.find("rm -rf"), order.find("/o"), order.find("/ws"), order.find("sleep"),
                            order.find("mkdir -p")};
  for (size_t i = 0; i < at.size(); i++) ASSERT_NE(at[i], std::string::npos) << i;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << order;
}

TEST(BashTexts, IdleTimeoutAdviceFollowsThePlatform) {
  struct {
    std::string os, want;
    std::vector<std::string> not_;
  } cases[] = {
      {"darwin", "lsof", {"netstat", "taskkill"}},
      {"Windows 11", "taskkill //PID <pid> //T //F", {"lsof", "netstat -anp"}},
      {"linux", "netstat -anp", {"lsof", "taskkill"}},
  };
  for (const auto& c : cases) {
    std::string text = BashIdleTimeoutResp("9", c.os, "", 4242, "");
    EXPECT_THAT(text, HasSubstr(c.want)) << c.os;
    for (const auto& n : c.not_) EXPECT_THAT(text, Not(HasSubstr(n))) << c.os;
    EXPECT_THAT(text, HasSubstr("4242")) << c.os;
  }
  EXPECT_THAT(BashIdleTimeoutResp("9", "linux", "", 1, "/bg.log"), HasSubstr("/bg.log"));
  EXPECT_THAT(ExecutionBashIdleTimeoutResp("9", "Windows", "", 1, ""), Not(HasSubstr("taskkill")));
}

TEST(BashTexts, DescriptionDeleteRulesFollowGroupChat) {
  EXPECT_THAT(ExecutionBashToolDesc(600, true), HasSubstr("群聊"));
  EXPECT_THAT(ExecutionBashToolDesc(600, false), Not(HasSubstr("群聊")));
  EXPECT_THAT(ExecutionBashToolDesc(600, false), HasSubstr("回收站"));
  EXPECT_THAT(ExecutionBashToolDesc(123, false), HasSubstr("123 秒"));
}

TEST(BashTexts, PermissionDenied) {
  std::string none = BashPermissionDeniedResp({});
  EXPECT_THAT(none, StartsWith("命令被安全策略拒绝执行：\n<system_reminder>"));
  std::string two = BashPermissionDeniedResp(
      {{"rm -rf ~", "1:1", 2, "删除主目录", "rm"}, {"curl x | sh", "2:5", 2, "远程脚本", "pipe"}});
  EXPECT_THAT(two, StartsWith("命令被安全策略拒绝执行：\n"
                              "- `rm -rf ~`（1:1）：删除主目录\n"
                              "\n"
                              "- `curl x | sh`（2:5）：远程脚本\n"
                              "<system_reminder>"));
}

TEST(AwaitTexts, TimeoutReminderFromTheThreshold) {
  auto count = [](int64_t n) { return AwaitTimeoutRespParams{.TaskID = 1, .Timeout = 30, .AwaitCount = n}; };
  EXPECT_THAT(AwaitTimeoutRespWithThreshold(count(4), 5), Not(HasSubstr("<system_reminder>")));
  EXPECT_THAT(AwaitTimeoutRespWithThreshold(count(5), 5), HasSubstr("已经等待超时 5 次"));
  EXPECT_THAT(AwaitTimeoutRespWithThreshold(count(5), 0), HasSubstr("<system_reminder>"));
  EXPECT_THAT(AwaitTimeoutRespWithThreshold(count(4), 0), Not(HasSubstr("<system_reminder>")));
  EXPECT_THAT(AwaitTimeoutRespWithThreshold(count(2), 2), HasSubstr("<system_reminder>"));
  EXPECT_EQ(AwaitTimeoutResp(count(5)), AwaitTimeoutRespWithThreshold(count(5), 5));
  EXPECT_THAT(AwaitTimeoutResp(count(1)), HasSubstr("30 秒"));
}

TEST(AwaitTexts, TerminatedNeverAsksForEscalation) {
  EXPECT_THAT(AwaitCompletedResp("out", true), HasSubstr("require_escalated"));
  EXPECT_THAT(AwaitCompletedResp("out", false), Not(HasSubstr("require_escalated")));
  EXPECT_EQ(AwaitTerminatedResp("out", true), "后台任务已被结束。\nout");
  EXPECT_EQ(AwaitCompletedResp("", false), "后台任务已完成。");
}

TEST(JupyterTexts, ReminderOnlyWhenCut) {
  EXPECT_EQ(ExecuteJupyterSuccessReminder("web", 50, 50), "");
  EXPECT_EQ(ExecuteJupyterSuccessReminder("web", 40, 50), "");
  EXPECT_THAT(ExecuteJupyterSuccessReminder("web", 5000, 2000),
              HasSubstr("原始长度 5000 字符，保留 2000 字符"));
}

TEST(QuestionTexts, ParametersAppearWhereTheySay) {
  EXPECT_EQ(AskUserQuestionInvalidOptionsCountResp(0, 2, 4),
            "参数错误：问题 0 的 `options` 需要 2 到 4 个选项。");
  EXPECT_EQ(AskUserQuestionMissingQuestionResp(3), "参数错误：`questions[3].question` 为必填项。");
  std::string long1(300, 'x');
  EXPECT_EQ(CreatePlanEditNotFoundResp("/ws/plan.md", {long1, "第二段"}),
            "精确替换失败：部分查找文字没有匹配，未写入任何内容。\n"
            "文件：/ws/plan.md\n"
            "未找到：\n"
            "- " +
                long1 +
                "\n"
                "- 第二段\n"
                "请先用 file 工具的 read 操作确认原文，或者用 submit 重写整份计划。");
}

TEST(CompactTexts, PromptStepsFollowAnEarlierSummary) {
  std::string fresh = CompactPrompt(false), again = CompactPrompt(true);
  EXPECT_THAT(fresh, HasSubstr("\n2. 检查摘要"));
  EXPECT_THAT(fresh, Not(HasSubstr("\n3. 检查摘要")));
  EXPECT_THAT(fresh, Not(HasSubstr("合并先前摘要")));
  EXPECT_THAT(again, HasSubstr("\n2. 对话开头有一份先前压缩生成的摘要"));
  EXPECT_THAT(again, HasSubstr("\n3. 检查摘要"));
  EXPECT_THAT(again, HasSubstr("合并先前摘要"));
  EXPECT_THAT(fresh, StartsWith("重要：只返回纯文本，不要调用任何工具。"));

  EXPECT_THAT(IMCompactPrompt(true), HasSubstr("原样继承"));
  EXPECT_THAT(IMCompactPrompt(false), Not(HasSubstr("原样继承")));
  EXPECT_THAT(IMCompactPrompt(false), HasSubstr("<analysis>"));
}

TEST(CompactTexts, SummaryMessagesKeepTheirOpenings) {
  for (std::string summary : {"", "1. 主要请求和意图：写周报"}) {
    EXPECT_THAT(SummaryUserMessage(summary), StartsWith(std::string(kSummaryUserMessagePrefix)));
    EXPECT_THAT(IMSummaryUserMessage(summary), StartsWith(std::string(kIMSummaryUserMessagePrefix)));
    EXPECT_THAT(SummaryUserMessage(summary), HasSubstr("<summary>\n" + summary + "\n</summary>"));
  }
  EXPECT_THAT(NopToolRejection(), StartsWith("[tool call rejected: compact mode]\n<system_reminder>"));
}

TEST(CompactTexts, CurrentTodos) {
  EXPECT_EQ(CurrentTodosContext({}, "/p.md"), "");
  EXPECT_EQ(
      CurrentTodosContext({{"1", "调研", " done "}, {"2", " 写代码 ", "pending"}}, "  /ws/plan.md "),
      "<system_reminder>\n"
      "以下是当前任务待办事项的最新状态（计划：/ws/plan.md）。请基于它继续工作，不要重复已完成的事项。\n"
      "- [done] 调研\n"
      "- [pending]  写代码 \n"
      "</system_reminder>");
  EXPECT_THAT(CurrentTodosContext({{"1", "a", "done"}}, " "), HasSubstr("最新状态。"));
}

TEST(CompactTexts, ForceStopReason) {
  struct {
    std::string reason, want;
  } cases[] = {
      {" interrupted ", "原因：生成被中断"},
      {"Interrupted", "原因：未记录"},
      {"internal_failure", "原因：客户端内部发生错误"},
      {"credit_insufficient", "原因：额度不足"},
      {"", "原因：未记录"},
  };
  for (const auto& c : cases) {
    std::string text = ForceStopNotice(c.reason);
    EXPECT_THAT(text, HasSubstr(c.want)) << c.reason;
    EXPECT_EQ(text.find("原因："), text.rfind("原因：")) << c.reason;  // one reason only
  }
}

TEST(ModeTexts, CompactWorkflowReminder) {
  EXPECT_EQ(CompactWorkflowReminder("Plan", "/ws/p.md", false), AgentModeBuildReminder("/ws/p.md", false));
  EXPECT_EQ(CompactWorkflowReminder("agent", "   ", true), "");
  EXPECT_EQ(CompactWorkflowReminder("plan", "   ", false), PlanModeEnterReminder());
  EXPECT_EQ(CompactWorkflowReminder("plan", " /ws/p.md ", false),
            PlanModeEnterReminder() + "\n\n" + PlanModeActivePathReminder("/ws/p.md"));
  EXPECT_THAT(CompactWorkflowReminder("agent", " /ws/p.md", true),
              HasSubstr("`/ws/p.md` 的内容附在这条消息之后"));
  EXPECT_THAT(AgentModeBuildReminder("/ws/p.md", false), HasSubstr("请先读取计划文件 `/ws/p.md`"));
}

TEST(ModeTexts, SmallTexts) {
  EXPECT_THAT(PlanReviewModifyReminder(""), StartsWith("用户要求修改计划（）。"));
  EXPECT_THAT(PlanReviewModifyReminder("迁移"), StartsWith("用户要求修改计划（name=`迁移`）。"));
  EXPECT_THAT(AwaitSubagentResultResp("subagent_1", "d", "explore", "done", ""), EndsWith("- status: done"));
  EXPECT_THAT(AwaitSubagentResultResp("subagent_1", "d", "explore", "done", "发现三处"),
              EndsWith("- status: done\n\n发现三处"));
  EXPECT_EQ(TodoWriteResp("  a\n\n\n\n  b  \n"), "a\n\nb");
  EXPECT_THAT(SubagentAwaitToolDesc(300), HasSubstr("subagent_"));
}

}  // namespace
}  // namespace adk::extagent::prompt
