#include "adk/extagent/toolpack/timer/timer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::timer {
namespace {

namespace at = rer_over::ollmagent::agents::testing;

nlohmann::json doc(std::string_view s) { return base::json::Parse(s).value(); }

// fakeTimerHost answers every timer_task operation with a fixed answer and records the payloads.
class fakeTimerHost final : public Context {
 public:
  struct future final : common::Future {
    base::Result<common::OpValue> answer;
    base::Result<common::OpValue> Result() override { return answer; }
  };
  struct operation final : common::Operation {
    fakeTimerHost* host;
    base::Error Content(const common::OpValue&) override { return {}; }
    base::Error Start(const common::OpValue& payload) override {
      host->payloads.push_back(base::json::Marshal(payload.ToJSON()));
      return {};
    }
    base::Result<std::shared_ptr<common::Future>> End(const common::OpValue&) override {
      auto f = std::make_shared<future>();
      f->answer = host->answer;
      return std::shared_ptr<common::Future>(f);
    }
  };
  std::string ID() override { return "c1"; }
  base::Result<std::unique_ptr<common::Operation>> NewOperation(const base::Context&,
                                                                const common::OperationType& kind) override {
    kinds.push_back(kind);
    auto op = std::make_unique<operation>();
    op->host = this;
    return std::unique_ptr<common::Operation>(std::move(op));
  }
  base::Result<common::OpValue> answer = common::OpValue(nlohmann::json::object());
  std::vector<std::string> payloads;
  std::vector<std::string> kinds;
};

std::string call(TimerTaskTool& tool, std::string_view args) {
  at::TestChannel ch;
  auto parsed = rer_over::ollmagent::agents::ToolArguments::Decode(args);
  EXPECT_TRUE(parsed.has_value());
  auto out = tool.Call(ch, *parsed);
  EXPECT_FALSE(out.Err);
  return out.Content ? out.Content->Text() : "";
}

TEST(TimerTaskToolTest, ListAsksTheClientAndFormatsItsTasks) {
  auto host = std::make_shared<fakeTimerHost>();
  host->answer = common::OpValue(doc(
      R"({"err":"","status":"ok","tasks":[{"task_id":"t1","name":"日报","schedule_type":"weekly","time":"09:00",)"
      R"("days_of_week":[1,2],"prompt":"写日报","enabled":true}]})"));
  TimerTaskTool tool;
  tool.CtxMgr = host;
  tool.ClientType = "local";
  const std::string text = call(tool, R"({"action":"  LIST "})");
  EXPECT_EQ(host->kinds, std::vector<std::string>{"timer_task"});
  EXPECT_EQ(host->payloads, std::vector<std::string>{R"({"action":"list","session_type":"tandem_timer_client"})"});
  EXPECT_NE(text.find("「日报」"), std::string::npos) << text;
  EXPECT_NE(text.find("t1"), std::string::npos) << text;
}

TEST(TimerTaskToolTest, FailuresReachTheModelAsText) {
  struct tc {
    std::string name;
    base::Result<common::OpValue> answer;
    std::string want;
  };
  std::vector<tc> cases = {
      {"client error", common::OpValue(doc(R"({"err":"denied"})")), "获取定时任务列表失败：denied"},
      {"operation error", std::unexpected(base::New("gone")), "获取定时任务列表失败：wait for result failed: gone"},
      {"undecodable answer", common::OpValue(doc(R"({"err":"","tasks":"x"})")),
       "获取定时任务列表失败：解析响应失败: "},
      {"no tasks", common::OpValue(doc(R"({"err":"","tasks":[]})")), "当前没有定时任务。"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<fakeTimerHost>();
    host->answer = c.answer;
    TimerTaskTool tool;
    tool.CtxMgr = host;
    EXPECT_TRUE(call(tool, R"({"action":"list"})").starts_with(c.want));
  }
}

TEST(TimerTaskToolTest, ArgumentProblemsAnswerWithoutAnOperation) {
  auto host = std::make_shared<fakeTimerHost>();
  TimerTaskTool tool;
  tool.CtxMgr = host;
  EXPECT_EQ(call(tool, R"({})"), "缺少 `action` 参数。有效的操作：add、list、update、delete。");
  EXPECT_EQ(call(tool, R"({"action":"pause"})"), "无效的操作「pause」。有效的操作：add、list、update、delete。");
  EXPECT_TRUE(host->kinds.empty());
}

TEST(TimerTaskToolTest, SessionMetadataFollowsProjectThenClientType) {
  using internal::sessionMetadata;
  EXPECT_EQ(sessionMetadata("web", " p1 "), std::make_pair(std::string("tandem_timer_client_project"), std::string("p1")));
  EXPECT_EQ(sessionMetadata("web", "  "), std::make_pair(std::string("tandem_timer_web"), std::string()));
  EXPECT_EQ(sessionMetadata("local", ""), std::make_pair(std::string("tandem_timer_client"), std::string()));
}

}  // namespace
}  // namespace adk::extagent::toolpack::timer
