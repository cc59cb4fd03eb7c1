#include "adk/extagent/toolpack/timer/timer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "base/json.h"
#include "base/json_record.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::timer {
namespace {

namespace ct = cards::testing;

// fakeTimerHost names the components and is the client: it answers every timer action with a
// fixed answer and notes the payloads sent; no other request is faked.
class fakeTimerHost final : public Context,
                            public common::Implements<fakeTimerHost, common::ClientRequestExecutor> {
 public:
  std::string ID() override { return "c" + std::to_string(++ids); }
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::TimerTaskOp>) {
      payloads.push_back(base::record::Marshal(p).value());
      if (!answer) return std::unexpected(answer.error());
      common::TimerTaskResult r;
      r.Answer = *answer;
      return r;
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
  }
  void Answer(std::string_view json) { answer = common::OpValue(base::json::Parse(json).value()); }

  base::Result<common::OpValue> answer = common::OpValue(nlohmann::json::object());
  std::vector<std::string> payloads;
  int ids = 0;
};

struct timerRun {
  std::string text;
  std::vector<std::string> events;
};

timerRun runTimer(TimerTaskTool& tool, std::string_view args) {
  extagent::testing::EventChannel ch;
  auto out = tool.Call(ch, ct::Args(args));
  EXPECT_FALSE(out.Err);
  return {ct::TextOf(out), ct::Described(ch)};
}

struct timerFixture {
  std::shared_ptr<fakeTimerHost> host = std::make_shared<fakeTimerHost>();
  common::SharedState state;
  TimerTaskTool tool;
  timerFixture(std::string clientType = "local", std::string project = "") {
    state.CurrentParentID = "p0";
    tool.CtxMgr = host;
    tool.ClientRequests = host;
    tool.State = &state;
    tool.ClientType = std::move(clientType);
    tool.ProjectID = std::move(project);
  }
};

TEST(TimerTaskToolTest, AnAddReachesTheClientAndShowsTheCreatedTask) {
  timerFixture f("local", " proj-1 ");
  f.host->Answer(R"({"err":"","task_id":"k","enabled":true,"status":"ok"})");
  auto run = runTimer(
      f.tool, R"({"action":" ADD ","title":"t","schedule":"0 0 9 * * 1-5","prompt":"p","enabled":false})");
  EXPECT_EQ(f.host->payloads,
            std::vector<std::string>{
                R"({"action":"add","session_type":"tandem_timer_client_project","project_id":"proj-1",)"
                R"("name":"t","schedule_type":"weekly","time":"09:00","days_of_week":[1,2,3,4,5],)"
                R"("prompt":"p"})"});
  const std::string task =
      R"({"name":"t","schedule_type":"weekly","time":"09:00","days_of_week":[1,2,3,4,5],"prompt":"p",)"
      R"("session_type":"tandem_timer_client_project","project_id":"proj-1"})";
  EXPECT_EQ(run.events, (std::vector<std::string>{"start c_timer_task c1 p0 " + task,
                                                  R"(end c_timer_task c1 {"timer_task":)" + task +
                                                      R"(,"task_id":"k","enabled":true})"}));
  EXPECT_EQ(run.text,
            "定时任务「t」已创建。\n- 任务ID: k\n- 启用状态: 已启用\n- 状态说明: "
            "任务已启用，将在设定的时间自动执行。");
}

TEST(TimerTaskToolTest, EachActionSendsOnlyTheMembersItNames) {
  struct tc {
    std::string name, clientType, args, payload;
  };
  const std::vector<tc> cases = {
      {"add without project", "local",
       R"({"action":"add","title":"t","schedule":"2026/3/31 18:26","prompt":"p"})",
       R"({"action":"add","session_type":"tandem_timer_client","name":"t","schedule_type":"once",)"
       R"("time":"2026-03-31T18:26:00+08:00","prompt":"p"})"},
      {"the brief names an untitled task", "local",
       R"({"action":"add","brief":" 早报 ","schedule":"0 0 */2 * * *","prompt":" p "})",
       R"({"action":"add","session_type":"tandem_timer_client","name":"早报","schedule_type":"every","time":7200,)"
       R"("prompt":"p"})"},
      {"web client", "web", R"({"action":"list","task_id":"x"})",
       R"({"action":"list","session_type":"tandem_timer_web"})"},
      {"update with only enabled", "local", R"({"action":"update","task_id":" k ","enabled":false})",
       R"({"action":"update","session_type":"tandem_timer_client","task_id":"k","enabled":false})"},
      {"update of the schedule", "local", R"({"action":"update","task_id":"k","schedule":"0 0 9 * * *"})",
       R"({"action":"update","session_type":"tandem_timer_client","task_id":"k","schedule_type":"daily",)"
       R"("time":"09:00"})"},
      {"delete", "local", R"({"action":"delete","task_id":"k","title":"t"})",
       R"({"action":"delete","session_type":"tandem_timer_client","task_id":"k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timerFixture f(c.clientType);
    runTimer(f.tool, c.args);
    EXPECT_EQ(f.host->payloads, std::vector<std::string>{c.payload});
  }
}

TEST(TimerTaskToolTest, RefusedArgumentsAnswerWithoutAnOperation) {
  struct tc {
    std::string args, want;
  };
  const std::vector<tc> cases = {
      {R"({})", "缺少 `action` 参数。有效的操作：add、list、update、delete。"},
      {R"({"action":"pause"})", "无效的操作「pause」。有效的操作：add、list、update、delete。"},
      {R"({"action":"add","schedule":"0 0 9 * * *"})", "add 操作需要提供 `title`。"},
      {R"({"action":"add","title":"t","prompt":"p"})",
       "add 操作需要提供 `schedule`（cron 表达式或日期时间）。"},
      {R"({"action":"add","title":"t","schedule":"0 0 9 * * *"})", "add 操作需要提供 `prompt`。"},
      {R"({"action":"add","title":"t","schedule":"0 */30 * * * *","prompt":"p"})",
       "创建定时任务失败：不支持小于 1 小时的定时任务间隔"},
      {R"({"action":"update","task_id":"k","schedule":"0 0 9 * *"})",
       "修改定时任务失败：schedule 格式错误，应为 6 字段 cron 表达式（如 0 0 9 * * *）或日期时间（如 "
       "2026/3/31 18:26）"},
      {R"({"action":"update","task_id":"k"})",
       "update 操作至少需要提供 title、schedule、prompt、enabled 中的一个。"},
      {R"({"action":"delete"})", "该操作需要提供 `task_id`，可以先用 list 查找。"},
      {R"({"action":"list","enabled":"yes"})",
       "参数解析失败：decode TimerTaskToolArguments.enabled: want a boolean, got a string"},
  };
  for (const auto& c : cases) {
    timerFixture f;
    auto run = runTimer(f.tool, c.args);
    EXPECT_EQ(run.text, c.want) << c.args;
    EXPECT_TRUE(f.host->payloads.empty()) << c.args;
    EXPECT_TRUE(run.events.empty()) << c.args;
  }
}

TEST(TimerTaskToolTest, AnswersAndFailuresOfAnAdd) {
  struct tc {
    std::string name;
    base::Result<common::OpValue> answer;
    std::string want;
    bool shown;
  };
  auto doc = [](std::string_view s) { return common::OpValue(base::json::Parse(s).value()); };
  auto stepFailed = [](common::OperationStep step) -> base::Result<common::OpValue> {
    return std::unexpected(
        base::Error(std::make_shared<common::OperationStepError>(step, base::New("gone"))));
  };
  const std::string failed = "创建定时任务失败：";
  const std::vector<tc> cases = {
      {"an empty success", doc(R"({"err":""})"),
       "定时任务「t」已创建。\n- 任务ID: \n- 启用状态: 未启用\n- 状态说明: 任务已创建，但尚未启用。", true},
      {"an answer of no value", common::OpValue(), "定时任务「t」已创建。\n- 任务ID: ", true},
      {"the client's hint", doc(R"({"err":"","task_id":"k","hint":"明早执行"})"), "明早执行", true},
      {"the client refuses", doc(R"({"err":"已满"})"), failed + "已满", false},
      {"a number as task id", doc(R"({"err":"","task_id":5})"),
       failed + "解析响应失败: decode TimerTaskResult.task_id: want a string, got a number",
       false},
      {"no operation", stepFailed(common::OperationStep::Create), failed + "new operation failed: gone",
       false},
      {"no start", stepFailed(common::OperationStep::Start), failed + "operation start failed: gone", false},
      {"no end", stepFailed(common::OperationStep::End), failed + "operation end failed: gone", false},
      {"no answer", std::unexpected(base::New("gone")), failed + "wait for result failed: gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timerFixture f;
    f.host->answer = c.answer;
    auto run = runTimer(f.tool, R"({"action":"add","title":"t","schedule":"0 0 9 * * *","prompt":"p"})");
    EXPECT_NE(run.text.find(c.want), std::string::npos) << run.text;
    EXPECT_EQ(run.events.size(), c.shown ? 2u : 0u);
  }
}

TEST(TimerTaskToolTest, AnUpdateReportsTheEnabledStateTheAnswerOrTheCallGives) {
  struct tc {
    std::string args, answer, want;
  };
  const std::vector<tc> cases = {
      {R"({"action":"update","task_id":"k","enabled":true})", R"({"err":""})",
       "定时任务 k 已修改。\n- 启用状态: 已启用"},
      {R"({"action":"update","task_id":"k","enabled":true})", R"({"err":"","enabled":false,"hint":"h"})",
       "定时任务 k 已修改。\n- 启用状态: 已禁用\n- 状态说明: h"},
      {R"({"action":"update","task_id":"k","prompt":"p2"})", R"({"err":""})", "定时任务 k 已修改。"},
      {R"({"action":"delete","task_id":"k"})", R"({"err":""})", "定时任务 k 已删除。"},
      {R"({"action":"delete","task_id":"k"})", R"({"err":"没有这个任务"})", "删除定时任务失败：没有这个任务"},
  };
  for (const auto& c : cases) {
    timerFixture f;
    f.host->Answer(c.answer);
    auto run = runTimer(f.tool, c.args);
    EXPECT_EQ(run.text, c.want) << c.args;
    EXPECT_TRUE(run.events.empty());
  }
}

TEST(TimerTaskToolTest, ListFormatsTheClientsTasks) {
  timerFixture f;
  f.host->Answer(R"({"err":"","tasks":[{"task_id":"t1","name":"日报","schedule_type":"every","time":7200,)"
                 R"("prompt":"写日报","enabled":true}]})");
  auto run = runTimer(f.tool, R"({"action":"  LIST "})");
  EXPECT_NE(run.text.find("「日报」"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("7200"), std::string::npos) << run.text;
  EXPECT_TRUE(run.events.empty());

  f.host->Answer(R"({"err":"","tasks":[]})");
  EXPECT_EQ(runTimer(f.tool, R"({"action":"list"})").text, "当前没有定时任务。");
  f.host->Answer(R"({"err":"","tasks":"x"})");
  EXPECT_TRUE(
      runTimer(f.tool, R"({"action":"list"})").text.starts_with("获取定时任务列表失败：解析响应失败: "));
}

TEST(TimerTaskToolTest, SessionMetadataFollowsProjectThenClientType) {
  using internal::sessionMetadata;
  EXPECT_EQ(sessionMetadata("web", " p1 "),
            std::make_pair(std::string("tandem_timer_client_project"), std::string("p1")));
  EXPECT_EQ(sessionMetadata("web", "  "), std::make_pair(std::string("tandem_timer_web"), std::string()));
  EXPECT_EQ(sessionMetadata("local", ""), std::make_pair(std::string("tandem_timer_client"), std::string()));
}

TEST(TimerTaskToolTest, ParseResultMatchesKeysInAnyCaseAndReadsNothingAsEmpty) {
  auto got = ParseResult<TimerTaskResult>(
      base::Context::Background(),
      common::OpValue(base::json::Parse(R"({"ERR":"x","Task_ID":"k"})").value()));
  ASSERT_OK(got);
  EXPECT_EQ(got->Err, "x");
  EXPECT_EQ(got->TaskID, "k");
  auto none = ParseResult<TimerTaskResult>(base::Context::Background(), common::OpValue());
  ASSERT_OK(none);
  EXPECT_EQ(none->Err, "");
  EXPECT_FALSE(none->TaskID);
}

}  // namespace
}  // namespace adk::extagent::toolpack::timer
