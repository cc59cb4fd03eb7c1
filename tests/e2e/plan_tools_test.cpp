// Whole-program tests of the conversation tools of the main agent: quillo itself over a fake
// backend that serves the model's stream. In plan mode create_plan writes the plan file and asks
// for a review; todo_write shows the list; ask_user_question ends the turn with its card and the
// user's answer reaches the model with the next turn.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

// planChatBackend answers chat requests from a script: one SSE body per request, in order.
class planChatBackend {
 public:
  explicit planChatBackend(httplib::Server& srv) {
    srv.Post("/api/public/v1/agent-runtime/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard g(mu_);
        seen_.push_back(req.body);
        body = seen_.size() <= script_.size() ? script_[seen_.size() - 1] : answer("?");
      }
      res.set_content(body, "text/event-stream");
    });
  }
  void Script(std::vector<std::string> bodies) {
    std::lock_guard g(mu_);
    script_ = std::move(bodies);
  }
  std::vector<std::string> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }
  static std::string event(const std::string& data) { return "data: " + data + "\n\n"; }
  static std::string answer(const std::string& t) {
    return event(R"({"code":"Success","choices":[{"index":0,"text":)" + base::json::Quote(t) + "}]}") + finish("stop");
  }
  static std::string finish(const std::string& reason) {
    return event(R"({"code":"Success","choices":[{"index":0,"finish_reason":")" + reason +
                 R"("}],"usage":{"total_tokens":9}})");
  }
  // call is one model turn that calls one tool with the arguments' JSON.
  static std::string call(const std::string& id, const std::string& tool, const std::string& arguments) {
    return event(R"({"code":"Success","choices":[{"index":0,"tool_calls":[{"type":"function","id":")" + id +
                 R"(","index":0,"function":{"name":")" + tool + R"(","arguments":)" + base::json::Quote(arguments) +
                 "}}]}]}") +
           finish("tool_calls");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> script_;
  std::vector<std::string> seen_;
};

class PlanToolsE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    cloud_.Serve(backend_.srv());
    ServeCreditRuns(backend_.srv(), 5240);
    chat_ = std::make_unique<planChatBackend>(backend_.srv());
    backend_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"llm":{"backend":{"endpoint":")" +
                                      backend_.URL("/api/public/v1/agent-runtime/chat/completions") + R"("}}})",
                                  0600));
    workspace_ = home_ + "/ws";
    ASSERT_OK(base::fs::MkdirAll(workspace_, 0755));
  }

  std::string startSession(ChildProcess& child) {
    json s = Call(child, 2, "session/start", R"({"workspace_dir":")" + workspace_ + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
    return s.contains("result") ? s["result"]["session_id"].get<std::string>() : "";
  }
  // run starts a run with the agent input's members after the text (e.g. ,"current_mode":"plan")
  // and returns its id once it ended.
  std::string run(ChildProcess& child, int id, const std::string& sid, const std::string& text,
                  const std::string& more = "") {
    json reply = Call(child, id, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":{"text":")" + text + "\"" + more +
                          R"(},"model":{"provider":"quillo","model_name":"pro"}})");
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    if (!reply.contains("result")) return "";
    const std::string runID = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "run.end", Event("run.end", runID))) << child.Stdout();
    return runID;
  }
  static std::function<bool(const json&)> component(const std::string& method, const std::string& type) {
    return [=](const json& m) {
      return m.value("method", "") == method && m.contains("params") && m["params"].is_object() &&
             m["params"].value("type", "") == type;
    };
  }
  static int count(const std::vector<json>& ms, const std::function<bool(const json&)>& pred) {
    int n = 0;
    for (const auto& m : ms) n += pred(m) ? 1 : 0;
    return n;
  }

  rer_over::pkg::httpclient::testing::LocalServer backend_;
  std::unique_ptr<planChatBackend> chat_;
  std::string workspace_;
};

TEST_F(PlanToolsE2ETest, CreatePlanWritesThePlanFileAndEndsTheRunOnTheReview) {
  using B = planChatBackend;
  chat_->Script({B::call("call-p", "create_plan",
                         R"({"action":"submit","name":"Q3 路线图 / Draft_v2","overview":"先梳理，再排期。",)"
                         R"("plan":"## 步骤\n\n1. 梳理需求\n2. 排期\n","todos":[{"id":"a","content":"梳理需求"},)"
                         R"({"id":"b","content":"排期","status":"completed"}]})")});
  auto child = Start();
  const std::string sid = startSession(*child);
  const std::string runID = run(*child, 3, sid, "做一个 Q3 路线图的计划", R"(,"current_mode":"plan")");
  ASSERT_FALSE(runID.empty());

  auto ms = Messages(*child);
  const int planEnd = Find(ms, component("component.end", "c_create_plan"));
  ASSERT_GE(planEnd, 0) << child->Stdout();
  // A build whose sessions run without host file operations cannot write the plan.
  if (base::json::Marshal(ms[planEnd]["params"]).find("filesystem is not available") != std::string::npos)
    GTEST_SKIP() << "the session has no file operations";
  auto plan = base::fs::ReadFile(workspace_ + "/.quillo/plans/q3-路线图-draftv2.md");
  ASSERT_OK(plan) << child->Stdout();
  EXPECT_EQ(*plan,
            "---\n"
            "name: Q3 路线图 / Draft_v2\n"
            "overview: 先梳理，再排期。\n"
            "todos:\n"
            "  - id: a\n"
            "    content: 梳理需求\n"
            "    status: pending\n"
            "  - id: b\n"
            "    content: 排期\n"
            "    status: pending\n"
            "---\n"
            "\n"
            "## 步骤\n"
            "\n"
            "1. 梳理需求\n"
            "2. 排期\n");

  const int reviewStart = Find(ms, component("component.start", "c_plan_review"), planEnd + 1);
  const int reviewEnd = Find(ms, component("component.end", "c_plan_review"), reviewStart + 1);
  const int runEnd = Find(ms, Event("run.end", runID), reviewEnd + 1);
  ASSERT_TRUE(planEnd >= 0 && reviewStart > planEnd && reviewEnd > reviewStart && runEnd > reviewEnd) << child->Stdout();
  EXPECT_EQ(ms[planEnd]["params"]["full_content"]["plan_path"],
            workspace_ + "/.quillo/plans/q3-路线图-draftv2.md");
  EXPECT_FALSE(ms[planEnd]["params"]["full_content"].contains("err")) << ms[planEnd];
  EXPECT_EQ(ms[reviewStart]["params"]["payload"]["name"], "Q3 路线图 / Draft_v2");
  EXPECT_EQ(ms[reviewStart]["params"]["payload"]["overview"], "先梳理，再排期。");
  EXPECT_EQ(count(ms, component("component.start", "c_plan_review")), 1);

  // The plan-mode run offered the tool, and the turn ended with the tool's answer: no second call
  // of the model.
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("name":"create_plan")"), std::string::npos);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PlanToolsE2ETest, TodoListAndAQuestionThatTheNextTurnAnswers) {
  using B = planChatBackend;
  chat_->Script({
      // turn 1: the list, then a question that ends the turn
      B::call("call-t", "todo_write",
              R"({"todos":[{"id":"a","content":"Write tests","status":"in_progress"},{"id":"b","content":"Ship","status":"pending"}]})"),
      B::call("call-q", "ask_user_question",
              R"({"header":"发布方式","questions":[{"question":"先发哪个平台？","options":[{"label":"桌面","description":"先发桌面版"},)"
              R"({"label":"网页","description":"先发网页版"}]}]})"),
      // turn 2: the model reads the answer
      B::answer("好的，先发桌面版。"),
  });
  auto child = Start();
  const std::string sid = startSession(*child);
  const std::string run1 = run(*child, 3, sid, "准备发布");
  ASSERT_FALSE(run1.empty());

  auto ms = Messages(*child);
  EXPECT_EQ(count(ms, component("component.start", "c_todo")), 1);
  const int todo = Find(ms, component("component.start", "c_todo"));
  ASSERT_GE(todo, 0) << child->Stdout();
  EXPECT_NE(child->Stdout().find(
                R"("payload":{"todos":[{"id":"a","content":"Write tests","status":"in_progress"},{"id":"b","content":"Ship","status":"pending"}]})"),
            std::string::npos)
      << ms[todo];
  const int askStart = Find(ms, component("component.start", "c_ask_user_question"));
  const int askEnd = Find(ms, component("component.end", "c_ask_user_question"), askStart + 1);
  const int runEnd = Find(ms, Event("run.end", run1), askEnd + 1);
  ASSERT_TRUE(askStart > todo && askEnd > askStart && runEnd > askEnd) << child->Stdout();
  EXPECT_EQ(count(ms, component("component.start", "c_ask_user_question")), 1);
  EXPECT_EQ(ms[askStart]["params"]["payload"]["questions"][0]["multi_select"], false);
  EXPECT_EQ(ms[askStart]["params"]["id"], ms[askEnd]["params"]["id"]);

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u) << "the question ends the turn";
  // The list's summary is the tool's answer, ending on its last item without a line feed.
  EXPECT_NE(seen[1].find(R"x(- **PENDING**: Ship (id: b)")x"), std::string::npos) << seen[1];

  // Turn 2: the user's choice comes back with the next input and reaches the model.
  const std::string run2 = run(*child, 4, sid, "",
                               R"(,"ask_question":{"skipped":false,"header":"发布方式","questions":[{"question":"先发哪个平台？",)"
                               R"("selected":["桌面"],"multiSelect":false}]})");
  ASSERT_FALSE(run2.empty());
  seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2].find("先发哪个平台？"), std::string::npos) << seen[2];
  EXPECT_NE(seen[2].find("桌面"), std::string::npos) << seen[2];
  EXPECT_GE(Find(Messages(*child), TextEnd("好的，先发桌面版。")), 0) << child->Stdout();

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
