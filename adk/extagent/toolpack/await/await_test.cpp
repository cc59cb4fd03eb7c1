#include "adk/extagent/toolpack/await/await.h"

#include <gtest/gtest.h>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/prompt/mode_texts.h"

namespace adk::extagent::toolpack::await {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;

struct awaitFixture {
  AwaitTool tool;
  std::vector<common::AwaitExecParams> calls;
  std::vector<common::AwaitResult> answers;  // taken in order; the last one repeats
  base::Error fail;
  awaitFixture() {
    tool.Await = [this](const base::Context&, const common::AwaitExecParams& p) -> base::Result<common::AwaitResult> {
      calls.push_back(p);
      if (fail) return std::unexpected(fail);
      if (answers.empty()) return common::AwaitResult{.Status = "completed"};
      common::AwaitResult r = answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      return r;
    };
  }
  std::string call(std::string_view json, testing::EventChannel* ch = nullptr) {
    testing::EventChannel own;
    auto out = tool.Call(ch ? *ch : own, agents::ToolArguments::Decode(json).value());
    EXPECT_FALSE(out.Err);
    return out.Content ? out.Content->Text() : "";
  }
};

TEST(AwaitTool, ArgumentsAndAliases) {
  struct Case {
    std::string json;
    int64_t taskID, timeout, maxTokens;
    bool terminate;
  };
  const Case ok[] = {
      {R"({"brief":"b","background_pid":123,"timeout":5})", 123, 5, 0, false},
      {R"({"brief":"b","task_id":7,"timeout_sec":0})", 7, 10, 0, false},
      {R"({"brief":"b","task_id":7,"timeout_sec":600})", 7, 60, 0, false},
      {R"({"brief":"b","task_id":" 42 ","timeout":"9","max_tokens":"0"})", 42, 9, 0, false},
      {R"({"brief":"b","task_id":1,"timeout":1,"terminate":"TRUE","max_tokens":100})", 1, 1, 100, true},
  };
  for (const auto& c : ok) {
    awaitFixture f;
    EXPECT_EQ(f.call(c.json), prompt::AwaitCompletedResp("", false)) << c.json;
    ASSERT_EQ(f.calls.size(), 1u) << c.json;
    EXPECT_EQ(f.calls[0].TaskID, c.taskID) << c.json;
    EXPECT_EQ(f.calls[0].Timeout, c.timeout) << c.json;
    EXPECT_EQ(f.calls[0].MaxTokens, c.maxTokens) << c.json;
    EXPECT_EQ(f.calls[0].Terminate, c.terminate) << c.json;
  }
  struct Bad {
    std::string json, error;
  };
  const Bad bad[] = {
      {R"({"brief":"b","task_id":1,"timeout":0})", "timeout 必须在 1-60 秒范围内"},
      {R"({"brief":"b","task_id":1,"timeout":600})", "timeout 必须在 1-60 秒范围内"},
      {R"({"brief":"b","task_id":"4a2","timeout":5})", "task_id 必须是整数: \"4a2\""},
      {R"({"brief":"b","task_id":1,"timeout":5,"terminate":"yes"})", "terminate 必须是 true 或 false: \"yes\""},
      {R"({"brief":"b","task_id":1,"timeout":5,"max_tokens":-1})", "max_tokens 不能为负数"},
      {R"({"brief":"b","task_id":0,"timeout":5})", "task_id 必须大于 0"},
      {R"({"brief":"b","timeout":5})", "task_id 必须大于 0"},
  };
  for (const auto& c : bad) {
    awaitFixture f;
    testing::EventChannel ch;
    EXPECT_EQ(f.call(c.json, &ch), prompt::AwaitInvalidParamsResp(c.error)) << c.json;
    EXPECT_TRUE(f.calls.empty()) << c.json;
    EXPECT_TRUE(ch.Events().empty()) << c.json;
  }
  awaitFixture f;
  EXPECT_TRUE(f.call(R"({"brief":"b","task_id":1.5,"timeout":5})").starts_with(prompt::AwaitInvalidParamsResp("").substr(0, 10)));
  EXPECT_TRUE(f.calls.empty());
}

TEST(AwaitTool, StatusesAndTimeoutCount) {
  awaitFixture f;
  const std::string args = R"({"brief":"b","task_id":5,"timeout":3})";
  auto timeoutText = [](int64_t count) {
    return prompt::AwaitTimeoutResp({.TaskID = 5, .Timeout = 3, .Output = "o", .AwaitCount = count});
  };
  f.answers = {{.Status = "timeout", .Output = "o"}};
  EXPECT_EQ(f.call(args), timeoutText(1));
  EXPECT_EQ(f.call(args), timeoutText(2));
  for (const char* keeps : {"not_found", "cancelled", "output_limit", "error"}) {
    f.answers = {{.Status = keeps, .Output = "o"}};
    (void)f.call(args);
  }
  f.answers = {{.Status = "timeout", .Output = "o"}};
  EXPECT_EQ(f.call(args), timeoutText(3));
  f.answers = {{.Status = "terminated", .Output = "x"}};
  EXPECT_EQ(f.call(args), prompt::AwaitTerminatedResp("x", false));
  f.answers = {{.Status = "timeout", .Output = "o"}};
  EXPECT_EQ(f.call(args), timeoutText(1)) << "a terminated wait clears the count";

  struct Case {
    common::AwaitResult r;
    std::string want;
  };
  const Case cases[] = {
      {{.Status = "output_limit", .Output = "o"}, prompt::AwaitOutputLimitResp("o", false)},
      {{.Status = "cancelled", .Output = "等待已取消"}, prompt::AwaitCancelledResp("等待已取消")},
      {{.Status = "not_found"}, prompt::AwaitNotFoundResp(5)},
      {{.Status = "error", .Output = "bad"}, prompt::AwaitExecErrorResp("bad")},
      {{.Status = "weird"}, "未知状态: weird"},
  };
  for (const auto& c : cases) {
    f.answers = {c.r};
    EXPECT_EQ(f.call(args), c.want) << c.r.Status;
  }
  common::AwaitResult failed{.Status = "completed"};
  failed.Err = "host says no";
  f.answers = {failed};
  EXPECT_EQ(f.call(args), prompt::AwaitExecErrorResp("host says no"));
}

TEST(AwaitTool, ComponentsAndHostErrors) {
  awaitFixture f;
  f.fail = base::New("wire cut");
  testing::EventChannel ch;
  EXPECT_EQ(f.call(R"({"brief":"wait","task_id":5,"timeout":3})", &ch), prompt::AwaitExecErrorResp("wire cut"));
  ASSERT_EQ(ch.Events().size(), 2u);
  auto start = v3::As<v3::ComponentStart>(ch.Events()[0].get());
  auto end = v3::As<v3::ComponentEnd>(ch.Events()[1].get());
  ASSERT_TRUE(start && end);
  EXPECT_EQ(start->Type, "c_bash");
  EXPECT_EQ(std::get<v3::RawJSON>(start->Payload).Bytes, R"({"command":"sleep 3","brief":"wait"})");
  EXPECT_EQ(std::get<v3::RawJSON>(end->FullContent).Bytes, R"({"output":"wire cut","exit_code":0})");
}

// fakeRuntime answers sub-agent lookups from a fixed snapshot.
class fakeRuntime final : public SubagentRuntime {
 public:
  SubagentSnapshot Snap;
  base::Result<SubagentSnapshot> GetSubagent(const base::Context&, const std::string& id) override {
    if (id != "x") return std::unexpected(base::New("no such sub-agent"));
    return Snap;
  }
  base::Result<SubagentSnapshot> WaitSubagent(const base::Context&, const std::string&) override {
    SubagentSnapshot s = Snap;
    s.Status = "done";
    return s;
  }
};

TEST(AwaitTool, SubagentForm) {
  awaitFixture f;
  EXPECT_EQ(f.call(R"({"task_id":" subagent_ ","timeout":5})"), prompt::AwaitInvalidParamsResp("子代理 task_id 格式无效"));
  EXPECT_EQ(f.call(R"({"task_id":"subagent_x","timeout":600})"), prompt::AwaitInvalidParamsResp("当前环境不支持等待子代理"));
  auto rt = std::make_shared<fakeRuntime>();
  rt->Snap = {.SessionID = " s1 ", .Brief = "look", .SubagentType = "explore", .Status = "running", .Summary = "sum"};
  f.tool.Runtime = rt;
  EXPECT_EQ(f.call(R"({"task_id":"subagent_x","timeout":600})"), prompt::AwaitInvalidParamsResp("timeout 必须在 1-60 秒范围内"));
  EXPECT_EQ(f.call(R"({"task_id":"subagent_y","timeout":5})"), prompt::AwaitSubagentNotFoundResp("subagent_y"));
  EXPECT_EQ(f.call(R"({"task_id":"subagent_x","timeout":5})"),
            prompt::AwaitSubagentResultResp("subagent_s1", "look", "explore", "done", "sum"));
  EXPECT_TRUE(f.calls.empty()) << "no process wait for a sub-agent";
}

}  // namespace
}  // namespace adk::extagent::toolpack::await
