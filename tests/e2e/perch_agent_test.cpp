// Whole-program tests of the main agent: quillo itself, its account bound over a fake backend on
// 127.0.0.1 that also serves the chat stream of the backend's model. A first turn streams the
// answer to the client; a second turn compiles the first into the model's history, lists the
// client's timer tasks through the timer tool and answers from them. The model's file tool reads,
// writes and edits the session's workspace, and asks before it writes elsewhere. With wiki memory on
// for the session's agent, the memory tool writes a page to the backend and reads it back. In a
// sandboxed session the command tools run scripts and cells through the real host: the policy
// refuses or cards what it must, a background process is awaited. The desktop-client tools: a timer
// task added through the client and shown with its id, a connector's tools listed and one called
// over a stdio and a streamable-HTTP MCP server, a connector command registered only after the user
// approved it, the session's skills listed and one uninstalled.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adk/quillo-harness/agents/quilloperch/tools/table.h"
#include "adk/sandbox/landlock/landlock.h"
#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/connectors/doctext/document_fixtures_testing.h"
#include "quillo/core/connectors/doctext/reader_testing.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/imageutil/codec.h"
#include "tests/e2e/chat_stream.h"
#include "tests/e2e/python_venv.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "tests/e2e/thread_data.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/gate.h"
#include "testsupport/mail_servers.h"
#include "testsupport/node_peers.h"
#include "testsupport/ok.h"
#include "testsupport/outside_dir.h"
#include "testsupport/poll.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"
#include "testsupport/wait.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"
#include "unified-tracing/sdk/client/httpx/collector_testing.h"
#include "unified-tracing/sdk/client/otlp/otlp_testing.h"

namespace tests::e2e {
namespace {

// perchChatBackend answers chat requests from a script: one SSE body per request, in order.
class perchChatBackend {
 public:
  explicit perchChatBackend(httplib::Server& srv) {
    srv.Post("/api/public/v1/agent-runtime/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      bool hold = false;
      {
        std::lock_guard g(mu_);
        seen_.push_back(req.body);
        if (reply_) {
          body = reply_(seen_.size(), req.body);
        } else {
          body = seen_.size() <= script_.size() ? script_[seen_.size() - 1] : answer("?");
        }
        hold = seen_.size() == holdAt_;
      }
      if (hold) {
        arrived_.Open();
        (void)released_.Wait();
      }
      res.set_content(body, "text/event-stream");
    });
  }
  // Hold keeps the answer to the n-th request (from 1) until Release; Arrived waits for it.
  void Hold(size_t n) {
    std::lock_guard g(mu_);
    holdAt_ = n;
  }
  bool Arrived() { return arrived_.Wait(); }
  void Release() { released_.Open(); }
  void Script(std::vector<std::string> bodies) {
    std::lock_guard g(mu_);
    script_ = std::move(bodies);
  }
  // Reply answers the n-th request (from 1) from its body instead of the script.
  void Reply(std::function<std::string(size_t n, const std::string& body)> fn) {
    std::lock_guard g(mu_);
    reply_ = std::move(fn);
  }
  std::vector<std::string> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }
  static std::string event(const std::string& data) { return chatstream::Event(data); }
  static std::string text(const std::string& t) { return chatstream::Text(t); }
  static std::string finish(const std::string& reason) { return chatstream::Finish(reason); }
  static std::string answer(const std::string& t) { return chatstream::Answer(t); }
  // toolCall is a response that calls one tool with the given JSON arguments.
  static std::string toolCall(const std::string& id, const std::string& name, const std::string& args) {
    return chatstream::ToolCall(id, name, args);
  }

 private:
  std::function<std::string(size_t, const std::string&)> reply_;
  size_t holdAt_ = 0;
  testsupport::Gate arrived_;
  testsupport::Gate released_;
  std::mutex mu_;
  std::vector<std::string> script_;
  std::vector<std::string> seen_;
};

class PerchAgentE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    cloud_.Serve(backend_.srv());
    backend_.srv().Post("/api/public/v1/credits/runs", [this](const httplib::Request& req, httplib::Response& res) {
      if (refuseUnknownSessions_ &&
          !cloud_.Knows(base::json::Parse(req.body).value_or(json()).value("session_id", ""))) {
        // The credits service bills the runs of the sessions the directory holds.
        res.set_content(R"({"v7code":40400,"result":"SessionNotExisted","msg":"session not found","data":null})",
                        "application/json");
        return;
      }
      std::lock_guard g(runMu_);
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"run_id":")" + std::to_string(4240 + ++runs_) +
                          R"(","status":"created","balance":10,"credit_enabled":true}})",
                      "application/json");
    });
    chat_ = std::make_unique<perchChatBackend>(backend_.srv());
    backend_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"llm":{"backend":{"endpoint":")" +
                                      backend_.URL("/api/public/v1/agent-runtime/chat/completions") + R"("}}})",
                                  0600));
  }

  // startWithTimers: the handshake declaring that the client answers timer requests.
  std::unique_ptr<ChildProcess> startWithTimers() {
    auto child = std::make_unique<ChildProcess>(BinaryPath(program_), args(), env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
        R"("client_info":{"name":"e2e","version":"1"},"capabilities":{"timer_task":true}}})"
        "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }
  static std::string perchRun(const std::string& sid, const std::string& text) {
    return R"({"session_id":")" + sid + R"(","agent_input":{"text":")" + text +
           R"("},"model":{"provider":"quillo","model_name":"pro"}})";
  }
  // toolAnswer is the part of a model request that holds the answer to the tool call id: from the
  // call to the answer's id, which follows its content.
  static std::string toolAnswer(const std::string& request, const std::string& id) {
    const size_t end = request.rfind(R"("tool_call_id":")" + id + "\"");
    if (end == std::string::npos) return {};
    const size_t start = request.rfind("\"" + id + "\"", end - 1);
    return request.substr(start == std::string::npos ? 0 : start, end - (start == std::string::npos ? 0 : start));
  }
  static std::function<bool(const json&)> asked(const std::string& method) {
    return [method](const json& m) { return m.value("method", "") == method && m.contains("id"); };
  }
  static std::function<bool(const json&)> component(const std::string& method, const std::string& type) {
    return [=](const json& m) {
      return m.value("method", "") == method && m.contains("params") && m["params"].is_object() &&
             m["params"].value("type", "") == type;
    };
  }

  rer_over::pkg::httpclient::testing::LocalServer backend_;
  std::unique_ptr<perchChatBackend> chat_;
  std::mutex runMu_;
  int runs_ = 0;
  std::atomic<bool> refuseUnknownSessions_{false};  // the credits service refuses what the directory lacks
};

// A long-lived server compiles each turn's history from what its last turns kept; a server
// started anew over the same data compiles the whole history afresh. The history both send is the
// same, message for message.
TEST_F(PerchAgentE2ETest, ALongSessionsTurnsCarryTheHistoryAServerStartedAnewCompiles) {
  constexpr int turns = 12;
  std::vector<std::string> script;
  for (int n = 1; n <= turns + 1; ++n) script.push_back(perchChatBackend::answer("答" + std::to_string(n)));
  chat_->Script(script);
  auto messagesOf = [](const std::string& body) {
    const json req = base::json::Parse(body).value_or(json());
    return req.contains("messages") && req["messages"].is_array() ? req["messages"] : json::array();
  };
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  int id = 3;
  auto turn = [&](ChildProcess& c, int n) {
    json reply = Call(c, id++, "run/start", perchRun(sid, "第" + std::to_string(n) + "个问题"));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    const std::string run = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(c, "run.end", Event("run.end", run))) << c.Stdout();
  };
  for (int n = 1; n <= turns; ++n) ASSERT_NO_FATAL_FAILURE(turn(*child, n));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  child = startWithTimers();
  json resumed = Call(*child, id++, "session/start", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(resumed.contains("result")) << resumed;
  ASSERT_NO_FATAL_FAILURE(turn(*child, turns + 1));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  const auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), size_t(turns + 1));
  const json kept = messagesOf(seen[turns - 1]);
  const json fresh = messagesOf(seen[turns]);
  // The last turn of the first server: its earlier turns, then its question. The turn after the
  // restart: the same, the answer, and the new question.
  ASSERT_GE(kept.size(), size_t(2 * turns - 1)) << seen[turns - 1];
  ASSERT_EQ(fresh.size(), kept.size() + 2) << seen[turns];
  for (size_t i = 0; i + 1 < kept.size(); ++i) EXPECT_EQ(kept[i], fresh[i]) << "message " << i;
  EXPECT_NE(seen[turns].find("答12"), std::string::npos);
  EXPECT_NE(seen[turns].find("第13个问题"), std::string::npos);
}

TEST_F(PerchAgentE2ETest, TwoTurnsStreamTheAnswerAndListTimerTasksThroughTheClient) {
  using B = perchChatBackend;
  chat_->Script({
      // turn 1
      B::text("你好") + B::text("！") + B::finish("stop"),
      // turn 2: the model lists the timer tasks, then answers
      B::event(R"({"code":"Success","choices":[{"index":0,"tool_calls":[{"type":"function","id":"call-1","index":0,)"
               R"("function":{"name":"timer_task","arguments":"{\"action\":\"list\"}"}}]}]})") +
          B::finish("tool_calls"),
      B::answer("你有一个定时任务：日报"),
  });
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);

  // Turn 1: the answer streams as one text component, then the run ends once.
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run1 = reply["result"]["run_id"];
  if (!WaitFor(*child, "run.end", Event("run.end", run1))) {
    child->CloseStdin();
    FAIL() << child->Stdout() << child->Wait().err;
  }
  auto ms = Messages(*child);
  const int start = Find(ms, component("component.start", "c_text"));
  const int delta1 = Find(ms, component("component.content", "c_text"), start + 1);
  const int delta2 = Find(ms, component("component.content", "c_text"), delta1 + 1);
  const int end = Find(ms, TextEnd("你好！"), delta2 + 1);
  const int runEnd = Find(ms, Event("run.end", run1), end + 1);
  ASSERT_TRUE(start >= 0 && delta1 > start && delta2 > delta1 && end > delta2 && runEnd > end) << child->Stdout();
  EXPECT_EQ(ms[delta1]["params"]["delta"], "你好");
  EXPECT_EQ(ms[delta2]["params"]["delta"], "！");
  EXPECT_EQ(Find(ms, Event("run.end", run1), runEnd + 1), -1);

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  auto first = base::json::Parse(seen[0]).value_or(json());
  EXPECT_NE(first["context"].get<std::string>().find("Quillo"), std::string::npos) << "the rendered prompt";
  EXPECT_NE(seen[0].find(R"("name":"timer_task")"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find(R"("max_tokens":32768)"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find(R"("reasoning_effort":"low")"), std::string::npos) << seen[0];

  // Turn 2: the history holds turn 1 before the new input; the tool asks the client.
  reply = Call(*child, 4, "run/start", perchRun(sid, "我有哪些定时任务"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string run2 = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "timer/task", asked("timer/task"))) << child->Stdout();
  ms = Messages(*child);
  const json ask = ms[Find(ms, asked("timer/task"))];
  EXPECT_EQ(ask["params"]["action"], "list");
  EXPECT_EQ(ask["params"]["session_type"], "tandem_timer_client");
  child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) +
                    R"(,"result":{"err":"","tasks":[{"task_id":"t1","name":"日报","schedule_type":"daily",)"
                    R"("time":"09:00","prompt":"写日报","enabled":true}]}})" + "\n");
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run2))) << child->Stdout();

  seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  const size_t hello = seen[1].find("你好");
  const size_t answer = seen[1].find("你好！");
  const size_t question = seen[1].find("我有哪些定时任务");
  EXPECT_TRUE(hello != std::string::npos && answer != std::string::npos && question != std::string::npos &&
              hello < question && answer < question)
      << seen[1];
  EXPECT_NE(seen[2].find(R"("tool_call_id":"call-1")"), std::string::npos) << seen[2];
  EXPECT_NE(seen[2].find("日报"), std::string::npos) << seen[2];
  ms = Messages(*child);
  EXPECT_GE(Find(ms, TextEnd("你有一个定时任务：日报")), 0) << child->Stdout();

  // The session's stored messages hold both turns, the call and its result.
  json stored = Call(*child, 5, "session/messages", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(stored.contains("result")) << stored;
  const std::string text = base::json::Marshal(stored["result"]);
  for (std::string_view want : {"你好！", "我有哪些定时任务", "call-1", "日报", "你有一个定时任务：日报"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// toolNames: the names of the tools a chat request offers the model, in order.
std::vector<std::string> toolNames(const nlohmann::json& request) {
  std::vector<std::string> out;
  for (const auto& t : request.value("tools", nlohmann::json::array())) {
    const nlohmann::json& fn = t.contains("function") ? t["function"] : t;
    out.push_back(fn.value("name", ""));
  }
  return out;
}

// A session started with a built-in agent id runs that agent: the backend resolves the id into the
// session's agent profile, and the model is asked with the agent's own prompt and tools. An agent
// profile the client writes into its environment selects nothing: the session runs the main agent.
TEST_F(PerchAgentE2ETest, ASessionOfABuiltInAgentRunsThatAgent) {
  const std::string ws = home_ + "/ws";
  ASSERT_OK(base::fs::MkdirAll(ws, 0700));
  struct Case {
    std::string name, session, promptStart;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {"wiki compile", R"({"builtin_agent_id":"wiki_compile"})", "你是知识萃取助手",
       {"memory", "file", "python_cell_exec", "web"}},
      {"project insight",
       R"({"builtin_agent_id":"project_insight","session_type":"tandem_client_project","project_id":"p1",)"
       R"("env":{"workspaces":[{"path":")" + ws + R"(","cwd":true}]}})",
       "你是项目洞察助手", {"project_insight"}},
      {"profile in the client's environment", R"({"env":{"agent_profile":{"builtin_agent_id":"wiki_compile"}}})", "",
       {}},
  };
  auto child = startWithTimers();
  int id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat_->Script({});
    const size_t before = chat_->Requests().size();
    json s = Call(*child, id++, "session/start", c.session);
    ASSERT_TRUE(s.contains("result")) << s << AppServerLog(home_);
    const std::string sid = s["result"]["session_id"];
    json reply = Call(*child, id++, "run/start", perchRun(sid, "整理一下"));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    const std::string run = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout() << AppServerLog(home_);

    auto seen = chat_->Requests();
    ASSERT_EQ(seen.size(), before + 1) << AppServerLog(home_);
    const json asked = base::json::Parse(seen.back()).value_or(json());
    const std::string context = asked.value("context", "");
    const auto tools = toolNames(asked);
    if (c.promptStart.empty()) {
      EXPECT_NE(context.find("Quillo"), std::string::npos) << "the main agent's prompt: " << context;
      EXPECT_NE(std::find(tools.begin(), tools.end(), "timer_task"), tools.end()) << seen.back();
      EXPECT_EQ(std::find(tools.begin(), tools.end(), "project_insight"), tools.end()) << seen.back();
    } else {
      EXPECT_TRUE(context.starts_with(c.promptStart)) << context;
      EXPECT_EQ(tools, c.tools) << seen.back();
    }
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The tool table is the one list of the main agent's tools: a row marked for the main agent, with
// its constructor, is offered to the model of a plain session, unless the session lacks what the
// tool is made for (the conditions below), and nothing outside the table is offered.
TEST_F(PerchAgentE2ETest, EveryMainAgentToolOfTheTableReachesTheModelRequest) {
  namespace tools = adk::quillo_harness::agents::quilloperch::tools;
  // Made only where the session has what they serve: a cloud delivery, a group chat, plan mode, a
  // memory store of the account.
  const std::set<std::string> conditional = {"share_file", "members",     "create_plan", "memory",
                                             "get_memory", "edit_memory", "write_memory"};
  std::set<std::string> mainAgent, expected;
  for (const tools::ToolRow& row : tools::ToolTable) {
    if (!row.MainAgent) continue;
    mainAgent.emplace(row.Name);
    if (!conditional.contains(std::string(row.Name))) expected.emplace(row.Name);
  }
  auto child = startWithTimers();
  chat_->Script({});
  json s = Call(*child, 2, "session/start", "{}");
  ASSERT_TRUE(s.contains("result")) << s << AppServerLog(home_);
  const std::string sid = s["result"]["session_id"];
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  auto seen = chat_->Requests();
  ASSERT_FALSE(seen.empty());
  const auto offered = toolNames(base::json::Parse(seen.back()).value_or(json()));
  const std::set<std::string> got(offered.begin(), offered.end());
  for (const auto& name : expected)
    EXPECT_TRUE(got.contains(name)) << name << " is not offered: " << seen.back();
  for (const auto& name : got)
    EXPECT_TRUE(mainAgent.contains(name)) << name << " is no main-agent row of the table";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, AFailedModelCallIsRetriedAndTheRunsIDsGrow) {
  using B = perchChatBackend;
  chat_->Script({B::event(R"({"code":"ServerBusy","message":"try again"})"), B::answer("after the retry")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "hi"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  auto ms = Messages(*child);
  EXPECT_GE(Find(ms, TextEnd("after the retry")), 0) << child->Stdout();
  EXPECT_EQ(chat_->Requests().size(), 2u);
  // The session's retrier tells the user it retries, under a fresh component of the session.
  const int notice = Find(ms, component("component.start", "c_retry"));
  ASSERT_GE(notice, 0) << child->Stdout();
  EXPECT_EQ(ms[notice]["params"]["payload"]["text"], "请求模型失败，正在为您重试，请稍后") << ms[notice];
  // Every component the agent made has a decimal id above the one before it.
  std::vector<int64_t> ids;
  for (const auto& m : ms) {
    if (m.value("method", "") != "component.start") continue;
    const std::string id = m["params"].value("id", "");
    ASSERT_FALSE(id.empty()) << m;
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << m;
    ids.push_back(std::stoll(id));
  }
  ASSERT_FALSE(ids.empty());
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]) << i;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A tool call is run only as the model wrote it whole: arguments the stream cut inside a value are
// not completed by guess (a command cut short is another command), nor are the calls of an answer
// cut at its length limit. The model is told why instead.
TEST_F(PerchAgentE2ETest, ACutOffToolCallIsNeverRunAndTheModelIsToldWhy) {
  using B = perchChatBackend;
  // In the sessions' workspace (the data folder's): a confined command writes there.
  const std::string out = home_ + "/state/workspace/out";
  ASSERT_OK(base::fs::MkdirAll(out, 0700));
  struct Case {
    std::string name;
    std::string file;       // what the command would create
    std::string arguments;  // as the model streamed them
    std::string finish;
    bool runs;
    std::string told;  // what the model's next request carries for the call
  };
  const std::vector<Case> cases = {
      {"whole", "ran-whole", R"({"command":"touch )" + out + R"(/ran-whole","brief":"touch"})", "tool_calls",
       true, ""},
      {"cut inside the command", "ran-cut",
       R"({"command": "touch )" + out + R"(/ran-cut && echo CUT-1 && echo CUT-2-never-fini)", "tool_calls",
       false, "因json解析错误，工具调用失败，原始参数为: "},
      {"cut at the length limit", "ran-long",
       R"({"command":"touch )" + out + R"(/ran-long","brief":"touch"})", "length", false, "输出长度上限"},
  };
  auto child = startWithTimers();
  int id = 2;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    chat_->Reply([&](size_t n, const std::string&) -> std::string {
      if (n % 2 == 1) {
        return B::event(
                   R"({"code":"Success","choices":[{"index":0,"tool_calls":[{"type":"function","id":"c)" +
                   std::to_string(i) + R"(","index":0,"function":{"name":"bash","arguments":)" +
                   base::json::Quote(c.arguments) + "}}]}]}") +
               B::finish(c.finish);
      }
      return B::answer("好的");
    });
    const std::string sid = StartSession(*child, id++);
    json reply = Call(*child, id++, "run/start", perchRun(sid, "运行命令"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    const std::string run = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
    EXPECT_EQ(base::fs::Exists(out + "/" + c.file), c.runs);
    auto seen = chat_->Requests();
    ASSERT_EQ(seen.size(), 2 * (i + 1)) << "the model is asked again after the call";
    const std::string& next = seen.back();
    EXPECT_NE(next.find(R"("tool_call_id":"c)" + std::to_string(i) + "\""), std::string::npos) << next;
    if (!c.told.empty()) { EXPECT_NE(next.find(c.told), std::string::npos) << next; }
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A model attempt whose stream breaks off before its finish record is retried, and what it had
// streamed is ended as interrupted: the history, the client's stored view and the next turn's
// request hold the one answer that completed, never the cut-off text as an answer.
TEST_F(PerchAgentE2ETest, ACutOffAnswerThatIsRetriedLeavesOneAnswer) {
  using B = perchChatBackend;
  const std::string partial = "This answer stops in the mid";
  chat_->Script({B::text(partial), B::answer("The whole answer."), B::answer("第二轮")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  ASSERT_EQ(chat_->Requests().size(), 2u) << "the cut attempt is retried";

  // textEnds: the full contents of the c_text ends among events (null for an end without one).
  auto textEnds = [](const std::vector<json>& events, const char* key) {
    std::vector<json> out;
    for (const auto& e : events) {
      const json& p = e.contains(key) ? e[key] : e;
      if (e.value(key == std::string("params") ? "method" : "event", "") != "component.end" ||
          !p.is_object() || p.value("type", "") != "c_text")
        continue;
      out.push_back(p.contains("full_content") ? p["full_content"] : json());
    }
    return out;
  };
  auto ms = Messages(*child);
  EXPECT_EQ(textEnds(ms, "params"), (std::vector<json>{json(), json("The whole answer.")}))
      << child->Stdout();

  json page = Call(*child, 4, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
  ASSERT_TRUE(page.contains("result")) << page;
  std::vector<json> stored(page["result"]["list"].begin(), page["result"]["list"].end());
  auto storedEnds = textEnds(stored, "data");
  std::vector<json> answers;
  for (const auto& t : storedEnds)
    if (!t.is_null()) answers.push_back(t);
  EXPECT_EQ(answers, (std::vector<json>{json("The whole answer.")})) << page;

  reply = Call(*child, 5, "run/start", perchRun(sid, "再来"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"].get<std::string>())))
      << child->Stdout();
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2].find("The whole answer."), std::string::npos) << seen[2];
  EXPECT_EQ(seen[2].find(partial), std::string::npos) << seen[2];

  // No attempt completes (two are cut, the third is refused for good): the run fails, and the
  // history holds no cut-off text as an answer.
  chat_->Reply([&](size_t n, const std::string&) {
    return n < 6 ? B::text(partial) : B::event(R"({"code":"InvalidArgument","message":"refused"})");
  });
  const std::string sid2 = StartSession(*child, 6);
  reply = Call(*child, 7, "run/start", perchRun(sid2, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"].get<std::string>())))
      << child->Stdout();
  EXPECT_EQ(chat_->Requests().size(), 6u) << "the cut attempts are retried";
  page = Call(*child, 8, "session/read", R"({"session_id":")" + sid2 + R"(","page_size":100})");
  ASSERT_TRUE(page.contains("result")) << page;
  stored.assign(page["result"]["list"].begin(), page["result"]["list"].end());
  storedEnds = textEnds(stored, "data");
  EXPECT_EQ(storedEnds.size(), 2u) << page;
  for (const auto& t : storedEnds) EXPECT_TRUE(t.is_null()) << t << " in " << page;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// sentTexts: the text of each message of a chat request, in order (a list content joined).
std::vector<std::string> sentTexts(const std::string& body) {
  std::vector<std::string> out;
  auto doc = base::json::Parse(body).value_or(nlohmann::json());
  const nlohmann::json* ms = base::json::FindMember(doc, "messages");
  if (!ms || !ms->is_array()) return out;
  for (const auto& m : *ms) {
    const nlohmann::json* c = base::json::FindMember(m, "content");
    if (!c) out.emplace_back();
    else if (c->is_string()) out.push_back(c->get<std::string>());
    else out.push_back(base::json::Marshal(*c));
  }
  return out;
}
// indexOf: the first message from `from` on holding want, -1 for none.
int indexOf(const std::vector<std::string>& texts, const std::string& want, int from = 0) {
  for (int i = std::max(from, 0); i < int(texts.size()); ++i)
    if (texts[size_t(i)].find(want) != std::string::npos) return i;
  return -1;
}

TEST_F(PerchAgentE2ETest, TheTurnsHiddenContextIsStoredOnceAndAStoppedTurnIsNamed) {
  using B = perchChatBackend;
  chat_->Script({B::answer("好的一"), B::answer("好的二"), B::answer("不会送达"), B::answer("好的四")});
  chat_->Hold(3);
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  auto runTurn = [&](int id, const std::string& text) {
    json reply = Call(*child, id, "run/start", perchRun(sid, text));
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    return reply.contains("result") ? reply["result"]["run_id"].get<std::string>() : std::string();
  };
  const std::string mode = "<permission_mode>";

  // Turn 1: the environment, with its permission mode, right after the input; stored, not shown.
  const std::string run1 = runTurn(3, "第一轮");
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run1))) << child->Stdout();
  auto first = sentTexts(chat_->Requests().at(0));
  const int input1 = indexOf(first, "第一轮");
  ASSERT_GE(input1, 0) << chat_->Requests().at(0);
  ASSERT_EQ(indexOf(first, mode), input1 + 1) << chat_->Requests().at(0);
  EXPECT_NE(first[size_t(input1 + 1)].find("<environment_context"), std::string::npos);
  EXPECT_EQ(child->Stdout().find("c_custom"), std::string::npos) << "the client is not sent the hidden context";

  // Turn 2, same environment: it is there once, where turn 1 stored it.
  const std::string run2 = runTurn(4, "第二轮");
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run2))) << child->Stdout();
  auto second = sentTexts(chat_->Requests().at(1));
  const int env = indexOf(second, mode);
  EXPECT_EQ(indexOf(second, mode, env + 1), -1) << chat_->Requests().at(1);
  EXPECT_EQ(env, indexOf(second, "第一轮") + 1);
  EXPECT_LT(env, indexOf(second, "好的一"));
  EXPECT_EQ(indexOf(second, "第二轮"), int(second.size()) - 1) << "nothing follows the new input";

  // Turn 3 is interrupted while the model holds its answer; turn 4 is told.
  const std::string run3 = runTurn(5, "第三轮");
  ASSERT_TRUE(chat_->Arrived());
  json stopped = Call(*child, 6, "run/interrupt", R"({"session_id":")" + sid + R"("})");
  EXPECT_TRUE(stopped.contains("result")) << stopped;
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run3))) << child->Stdout();
  chat_->Release();
  const std::string run4 = runTurn(7, "第四轮");
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run4))) << child->Stdout();
  auto fourth = sentTexts(chat_->Requests().back());
  const int notice = indexOf(fourth, "上一轮对话没有正常结束");
  ASSERT_GE(notice, 0) << chat_->Requests().back();
  EXPECT_NE(fourth[size_t(notice)].find("原因：生成被中断"), std::string::npos);
  EXPECT_LT(indexOf(fourth, "第三轮"), notice);
  EXPECT_LT(notice, indexOf(fourth, "第四轮"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// An interrupted turn ends as the reference says: run/interrupt answers {"interrupted":true}; the
// live stream ends with the run's run.end, every figure of it there (at zero), then stream.end, and
// no force.stop; the stored history holds run.end and then force.stop, its reason "interrupted".
TEST_F(PerchAgentE2ETest, AnInterruptedTurnEndsWithItsRunEndAndIsStoredWithItsForceStop) {
  using B = perchChatBackend;
  chat_->Script({B::answer("不会送达")});
  chat_->Hold(1);
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(chat_->Arrived());
  json stopped =
      Call(*child, 4, "run/interrupt", R"({"session_id":")" + sid + R"(","expected_run_id":")" + run + "\"}");
  EXPECT_EQ(stopped["result"], json({{"interrupted", true}})) << stopped;
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", run))) << child->Stdout();
  chat_->Release();

  std::vector<std::string> ended;  // the run's notifications from its run.end on
  json end;
  for (const json& m : Decoded(*child)) {
    if (!m.contains("method") || !m["params"].is_object() || m["params"].value("run_id", "") != run) continue;
    const std::string method = m["method"];
    if (method == "run.end") end = m["params"];
    if (!end.is_null()) ended.push_back(method);
  }
  EXPECT_EQ(ended, (std::vector<std::string>{"run.end", "stream.end"})) << child->Stdout();
  EXPECT_EQ(child->Stdout().find("\"force.stop\""), std::string::npos) << child->Stdout();
  for (const char* key : {"id", "group_id", "agent_time", "credit_consumed", "session_credit_consumed"})
    EXPECT_TRUE(end.contains(key)) << key << " in " << end;
  EXPECT_EQ(end.value("id", ""), run);

  json page = Call(*child, 5, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
  ASSERT_TRUE(page.contains("result")) << page;
  std::vector<std::string> stored;
  json stop;
  for (const json& e : page["result"]["list"]) {
    stored.push_back(e.value("event", ""));
    if (stored.back() == "force.stop") stop = e["data"];
  }
  ASSERT_GE(stored.size(), 2u) << page;
  EXPECT_EQ(std::vector<std::string>(stored.end() - 2, stored.end()),
            (std::vector<std::string>{"run.end", "force.stop"}))
      << page;
  EXPECT_EQ(stop.value("reason", ""), "interrupted") << page;
  EXPECT_EQ(stop.value("id", ""), run) << page;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, TheHostEnvironmentReachesTheModelWithTheTurnsPermissionMode) {
  using B = perchChatBackend;
  chat_->Script({B::answer("一"), B::answer("二")});
  env_["TZ"] = "XXX+16";  // the machine's own day is always the day before China's
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  reply = Call(*child, 4, "run/start",
               R"({"session_id":")" + sid +
                   R"(","agent_input":{"text":"再来","permission_mode":"full_access"},"model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The session's environment block, with the mode the turn runs in right before its closing tag.
  auto first = base::json::Parse(seen[0]).value_or(json());
  const std::string wire = base::json::Marshal(first);
  const size_t env = wire.find(R"(\u003cenvironment_context source=\"host\"\u003e)");
  const size_t mode = wire.find(R"(\u003cpermission_mode\u003e受限（默认）)");
  const size_t close = wire.find(R"(\u003c/permission_mode\u003e\n\u003c/environment_context\u003e)");
  EXPECT_TRUE(env != std::string::npos && mode > env && close > mode && close != std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(R"(\u003cpermission_mode\u003e完全访问)"), std::string::npos) << seen[1];
  // The system prompt is the main variant of the prompt set, dated in China with the weekday.
  const std::string prompt = first["context"].get<std::string>();
  EXPECT_NE(prompt.find("## 工作循环"), std::string::npos) << prompt;
  const size_t dated = prompt.find("当前日期：");
  ASSERT_NE(dated, std::string::npos) << prompt;
  const std::string date = prompt.substr(dated + std::string("当前日期：").size(), 30);
  EXPECT_NE(date.find("日 星期"), std::string::npos) << date;
  // The environment block is dated in China too: the same day the prompt shows.
  const std::string openDate = R"(\u003ccurrent_date\u003e)";
  const size_t day = wire.find(openDate);
  ASSERT_NE(day, std::string::npos) << wire;
  const std::string envDay = wire.substr(day + openDate.size(), wire.find(R"(\u003c/current_date)", day) - day - openDate.size());
  EXPECT_TRUE(date.starts_with(envDay + " 星期")) << envDay << " / " << date;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, AManualCompactionOfAShortSessionIsReportedBelowTheThreshold) {
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start",
                    R"({"session_id":")" + sid +
                        R"(","agent_input":{"text":"","compact":true},"model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  auto ms = Messages(*child);
  const int start = Find(ms, component("component.start", "c_compact"));
  const int end = Find(ms, component("component.end", "c_compact"), start + 1);
  ASSERT_TRUE(start >= 0 && end > start) << child->Stdout();
  EXPECT_EQ(ms[start]["params"]["payload"]["source"], "manual");
  const json& full = ms[end]["params"]["full_content"];
  EXPECT_EQ(full["executed"], false) << full;
  EXPECT_EQ(full["reason"], "below_threshold") << full;
  EXPECT_EQ(full["original_tokens"], full["compacted_tokens"]) << full;
  EXPECT_TRUE(chat_->Requests().empty()) << "a manual compaction below the threshold asks no model";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, ATurnOverTheCompactionBudgetIsSummarisedFirst) {
  using B = perchChatBackend;
  chat_->Script({B::answer("<analysis>看过了</analysis><summary>用户发来一长串数字</summary>"), B::answer("收到")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  // Digits weigh one token each: this turn alone is over the budget of the backend's model (a
  // window of 262144 tokens compacts from 150000).
  const std::string digits(200000, '7');
  json reply = Call(*child, 3, "run/start", perchRun(sid, digits));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << AppServerLog(home_);
  auto ms = Messages(*child);
  const int start = Find(ms, component("component.start", "c_compact"));
  const int end = Find(ms, component("component.end", "c_compact"), start + 1);
  const int answer = Find(ms, TextEnd("收到"), end + 1);
  ASSERT_TRUE(start >= 0 && end > start && answer > end) << AppServerLog(home_);
  const json& full = ms[end]["params"]["full_content"];
  EXPECT_EQ(full["executed"], true) << full;
  EXPECT_EQ(full["reason"], "compacted") << full;
  EXPECT_EQ(full["summary"], "用户发来一长串数字") << full;
  EXPECT_GE(full["original_tokens"].get<int64_t>(), 200000) << full;

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find(digits), std::string::npos) << "the summariser reads the turn";
  // The gateway's security check still gets the turn's text; the model's messages do not.
  json answered = base::json::Parse(seen[1]).value_or(json());
  answered.erase("sec_text");
  EXPECT_EQ(base::json::Marshal(answered).find(digits), std::string::npos) << "the answer is asked over the summary";
  EXPECT_NE(seen[1].find("用户发来一长串数字"), std::string::npos);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, EveryModelRequestOfATurnReportsItsTokenUsageToTheClient) {
  using B = perchChatBackend;
  // The first answer calls a tool with arguments it cannot use; the tool's refusal goes back to
  // the model, whose second answer ends the turn: two requests.
  chat_->Script({B::toolCall("call-1", "file", "{}"), B::answer("好的")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "看看文件"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  ASSERT_EQ(chat_->Requests().size(), 2u);
  auto ms = Messages(*child);
  std::vector<json> usage;
  for (const json& m : ms)
    if (m.value("method", "") == "token_usage.updated") usage.push_back(m["params"]);
  ASSERT_EQ(usage.size(), 2u) << child->Stdout();
  for (const json& u : usage) {
    EXPECT_EQ(u["request_kind"], "chat") << u;
    EXPECT_EQ(u["session_id"], sid) << u;
    // The backend's model has a window of 262144 tokens: the client is told it compacts from 150000.
    EXPECT_EQ(u["context"]["limit"], 262144) << u;
    EXPECT_EQ(u["context"]["compaction_limit"], 150000) << u;
  }
  EXPECT_LT(Find(ms, [](const json& m) { return m.value("method", "") == "token_usage.updated"; }),
            Find(ms, Event("run.end", run)));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, ARunsSpansReachTheTraceCollectorSealedWhenInputEnds) {
  namespace export_testing = ::unified_tracing::sdk::client;
  using B = perchChatBackend;
  constexpr std::string_view kIV = "0123456789abcdef";
  export_testing::httpx::testing::FakeCollector collector;
  const auto& key = export_testing::envelope::testing::TestRSAKey();
  ASSERT_OK(base::fs::WriteFile(
      configPath_,
      R"({"runtime_api":{"base_url":")" + backend_.URL("") + R"("},"llm":{"backend":{"endpoint":")" +
          backend_.URL("/api/public/v1/agent-runtime/chat/completions") +
          R"("}},"tracing":{"endpoint":")" + collector.Endpoint() + R"(","service_name":"quillo-desktop",)" +
          R"("envelope_public_key_pem":)" + base::json::Quote(key.PublicPEM) + R"(,"envelope_iv":")" +
          std::string(kIV) + R"("}})",
      0600));
  chat_->Script({B::answer("好的")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  child->CloseStdin();
  ASSERT_EQ(child->Wait().exitCode, 0);

  // The spans are uploaded by the final flush at exit, at the latest.
  auto reqs = collector.Requests();
  ASSERT_FALSE(reqs.empty()) << AppServerLog(home_);
  std::vector<std::string> names, bodies;
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.TracingSource, "client");
    EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
    const std::string id = req.Header("x-request-id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(req.Header("Cookie"), "velo_sid=from-env");
    auto plain = export_testing::envelope::testing::Open(key.PrivatePEM, kIV, req.Body);
    ASSERT_TRUE(plain);
    auto decoded = export_testing::otlp::testing::Decode(*plain);
    ASSERT_TRUE(decoded);
    // One resource: the client's identity.
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0].Resource.at("service.name"), "quillo-desktop");
    EXPECT_EQ((*decoded)[0].Resource.at("telemetry.sdk.version"), "1.1.0");
    for (const auto& span : (*decoded)[0].Spans) names.push_back(span.Name);
    bodies.push_back(home_ + "/export-" + std::to_string(bodies.size()) + ".pb");
    ASSERT_OK(base::fs::WriteFile(bodies.back(), *plain));
  }
  // The run's span (named after the session's agent), its agent invocation and its turn; the
  // backend's model opens its own span, on the server's side.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent_turn_1", "create_agent quilloperch", "invoke_agent quillo_perch"}));

  // The OpenTelemetry project's own decoder reads the same bodies, and writes them again byte for byte.
  if (!testsupport::NodePackagesAvailable()) GTEST_SKIP() << testsupport::NodeSkipReason();
  std::vector<std::string> args = {"node", testsupport::SourcePath("tests/node/otlp_decode.mjs")};
  args.insert(args.end(), bodies.begin(), bodies.end());
  testsupport::ChildProcess node("/usr/bin/env", args, {});
  ASSERT_TRUE(node.Started());
  const auto decoded = node.Wait(testsupport::kWaitBound);
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  const json report = base::json::Parse(decoded.out).value_or(json());
  ASSERT_EQ(report.size(), bodies.size()) << decoded.out;
  std::map<std::string, json> spans;  // by name
  for (const json& file : report) {
    EXPECT_TRUE(file["sameBytes"].get<bool>()) << file;
    ASSERT_EQ(file["resources"].size(), 1u) << file;
    EXPECT_EQ(file["resources"][0]["attributes"]["service.name"], "quillo-desktop") << file;
    for (const json& span : file["resources"][0]["spans"]) spans[span["name"]] = span;
  }
  ASSERT_EQ(spans.size(), 3u) << decoded.out;
  const json& invoke = spans["invoke_agent quillo_perch"];
  const json& create = spans["create_agent quilloperch"];
  const json& turn = spans["agent_turn_1"];
  // One trace; each span its own id; the invocation below the run's span, the turn below the invocation.
  const std::string trace = create["traceId"];
  EXPECT_EQ(trace.size(), 32u);
  std::set<std::string> ids;
  for (const auto& [name, span] : spans) {
    EXPECT_EQ(span["traceId"], trace) << name;
    EXPECT_EQ(span["spanId"].get<std::string>().size(), 16u) << name;
    ids.insert(span["spanId"]);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(invoke["parentSpanId"], create["spanId"]);
  EXPECT_EQ(turn["parentSpanId"], invoke["spanId"]);
  // What the run was: its session, its prompt and answer, its client, its model.
  EXPECT_EQ(create["attributes"].value("gen_ai.conversation.id", ""), sid) << create;
  EXPECT_EQ(create["attributes"].value("gen_ai.input.messages", ""), "你好") << create;
  EXPECT_EQ(create["attributes"].value("gen_ai.output.messages", ""), "好的") << create;
  EXPECT_EQ(create["attributes"].value("quillo.client_type", ""), "local_tui") << create;
  EXPECT_EQ(invoke["attributes"].value("gen_ai.request.model", ""), "pro") << invoke;
  EXPECT_EQ(turn["attributes"].value("gen_ai.conversation.id", ""), sid) << turn;
}

// findSessionDir is the folder of the session's log under dir ("" when there is none).
std::string findSessionDir(const std::string& dir, const std::string& sessionID) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return "";
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    const std::string path = base::fs::Join({dir, e.name});
    if (e.name == sessionID && base::fs::Exists(path + "/rollout.jsonl")) return path;
    if (std::string found = findSessionDir(path, sessionID); !found.empty()) return found;
  }
  return "";
}

// The turn's history goes to the backend as the turn ends, and the backend's answer (a chunk's
// integer id and text version) is taken: the session's record names the group as synced, and the
// log holds no failed upload.
TEST_F(PerchAgentE2ETest, TheTurnsHistoryIsUploadedAndTheBackendsAnswerTaken) {
  using B = perchChatBackend;
  chat_->Script({B::answer("好的")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  const std::string folder = findSessionDir(home_ + "/state", sid);
  ASSERT_FALSE(folder.empty()) << "no log of " << sid;
  const std::string synced = "\"last_synced_group\":" + run;
  ASSERT_TRUE(WaitOnFolder(folder,
                           [&] {
                             return base::fs::ReadFile(folder + "/meta.json").value_or("").find(synced) !=
                                    std::string::npos;
                           }))
      << "the group was not synced: " << base::fs::ReadFile(folder + "/meta.json").value_or("<no record>")
      << AppServerLog(home_);
  EXPECT_TRUE(cloud_.Saw("POST", "/api/public/v1/sessions/" + sid + "/chunks"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  const std::string log = AppServerLog(home_);
  EXPECT_EQ(log.find("chunk upload failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("async flush terminal group failed"), std::string::npos) << log;
}

TEST_F(PerchAgentE2ETest, ABackendAnswerOfTheWrongKindIsToldInThisProgramsOwnWords) {
  using B = perchChatBackend;
  chat_->Script({B::answer("好的")});
  // The chunk's id as text and its version as a number: the reverse of the record.
  cloud_.SetChunkAnswer(R"({"chunk_id":"chunk-1","chunk_version":1,"storage_key":"k","message_count":0,)"
                        R"("group_count":1,"already_exists":false})");
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  // The refusal of the turn's upload is logged once the answer is read (the child's output is
  // watched meanwhile).
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  while (AppServerLog(home_).find("UploadGroupToChunkResp") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    (void)child->WaitForStdout("\x01", std::chrono::seconds(1));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find("decode UploadGroupToChunkResp.chunk_id: want an integer, got a string"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Go struct field"), std::string::npos) << log;
  EXPECT_EQ(log.find("Go value"), std::string::npos) << log;
}

// perchCardEnd: the end of a component of the type, its full content as a document (null when none).
nlohmann::json perchCardEnd(const std::vector<nlohmann::json>& ms, const std::string& type, int from = 0) {
  for (size_t i = size_t(std::max(from, 0)); i < ms.size(); ++i) {
    const nlohmann::json& m = ms[i];
    if (m.value("method", "") != "component.end" || !m.contains("params") || !m["params"].is_object()) continue;
    if (m["params"].value("type", "") != type) continue;
    return m["params"].value("full_content", nlohmann::json());
  }
  return nlohmann::json();
}

TEST_F(PerchAgentE2ETest, TheFileToolWorksInTheWorkspaceAndAsksBeforeWritingElsewhere) {
  using B = perchChatBackend;
  testsupport::TempDir ws, other;
  ASSERT_OK(base::fs::Symlink(other.path(), ws.Join("shared")));
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\\n";
  const std::string outside = other.Join("outside.txt");
  chat_->Script({
      // turn 1: write, append, a longer file, a read of its first ten lines, edits that miss, a
      // write outside the workspace
      B::toolCall("c1", "file", R"({"action":"write","path":"notes.txt","brief":"w","content":"ab\n"})"),
      B::toolCall("c2", "file", R"({"action":"append","path":"notes.txt","brief":"a","content":"x"})"),
      B::toolCall("c3", "file", R"({"action":"write","path":"lines.txt","brief":"w","content":")" + twelve + R"("})"),
      B::toolCall("c4", "file", R"({"action":"read","path":"lines.txt","brief":"r","end_line":10})"),
      B::toolCall("c5", "file", R"({"action":"edit","path":"lines.txt","brief":"e","edits":[{"find":"nope"}]})"),
      B::toolCall("c6", "file", R"({"action":"write","path":")" + outside + R"(","brief":"o","content":"no"})"),
      // turn 2: through the workspace's link to the other folder
      B::toolCall("c7", "file", R"({"action":"write","path":"shared/linked.txt","brief":"l","content":"no"})"),
      // turn 3, full access: the same write outside goes through
      B::toolCall("c8", "file", R"({"action":"write","path":")" + outside + R"(","brief":"o","content":"yes"})"),
      B::answer("好了"),
  });
  auto child = startWithTimers();
  json s = Call(*child, 2, "session/start", R"({"workspace_dir":")" + ws.path() + R"("})");
  ASSERT_TRUE(s.contains("result")) << s;
  const std::string sid = s["result"]["session_id"];
  auto run = [&](int id, const std::string& input) {
    json reply = Call(*child, id, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":)" + input +
                          R"(,"model":{"provider":"quillo","model_name":"pro"}})");
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    const std::string runID = reply.contains("result") ? reply["result"].value("run_id", "") : "";
    EXPECT_TRUE(WaitFor(*child, "run.end", Event("run.end", runID))) << child->Stdout();
  };

  run(3, R"({"text":"整理笔记"})");
  auto ms = Messages(*child);
  // On a failure the turn's cards and the server's log (read only then) say which write went wrong.
  EXPECT_EQ(base::fs::ReadFile(ws.Join("notes.txt")).value_or("<missing>"), "ab\nx")
      << child->Stdout().substr(0, 30000) << "\n--- log ---\n" << AppServerLog(home_);
  const int appendCard = Find(ms, [](const json& m) {
    return m.value("method", "") == "component.end" && m.contains("params") &&
           m["params"].value("type", "") == "c_write_file" &&
           m["params"].value("full_content", json()).value("mode", "") == "append";
  });
  ASSERT_GE(appendCard, 0) << child->Stdout();
  EXPECT_EQ(ms[appendCard]["params"]["full_content"]["total_chars"], 4) << ms[appendCard];
  const json read = perchCardEnd(ms, "c_read_file");
  std::string firstTen;
  for (int i = 1; i <= 10; ++i) firstTen += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(read.value("content", ""), firstTen) << read;
  EXPECT_EQ(read.value("total_lines", 0), 13);
  EXPECT_EQ(perchCardEnd(ms, "c_edit_file").value("err", ""), "未找到匹配的文本");
  const int auth = Find(ms, component("component.start", "c_bash_auth"));
  ASSERT_GE(auth, 0) << child->Stdout();
  EXPECT_EQ(ms[auth]["params"]["payload"]["type"], "write");
  EXPECT_EQ(ms[auth]["params"]["payload"]["paths"], json::array({outside}));
  EXPECT_FALSE(base::fs::Exists(outside));
  EXPECT_EQ(chat_->Requests().size(), 6u) << "the approval card ends the turn";

  run(4, R"({"text":"放到共享目录"})");
  ms = Messages(*child);
  EXPECT_GE(Find(ms, component("component.start", "c_bash_auth"), auth + 1), 0) << child->Stdout();
  EXPECT_FALSE(base::fs::Exists(other.Join("linked.txt")));
  EXPECT_EQ(chat_->Requests().size(), 7u);

  run(5, R"({"text":"直接写","permission_mode":"full_access"})");
  EXPECT_EQ(base::fs::ReadFile(outside).value_or("<missing>"), "yes");
  EXPECT_EQ(chat_->Requests().size(), 9u);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// holdsText: some text value inside v contains want.
bool holdsText(const nlohmann::json& v, const std::string& want) {
  if (v.is_string()) return v.get<std::string>().find(want) != std::string::npos;
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) {
      if (holdsText(item, want)) return true;
    }
  }
  return false;
}

TEST_F(PerchAgentE2ETest, TheMemoryToolKeepsAWikiPageOnTheBackend) {
  using B = perchChatBackend;
  cloud_.SetWikiAgent("a1");
  const std::string page = "---\ntitle: X\nsummary: 概念\n---\n正文一行";
  auto toolCall = [](const std::string& id, const std::string& args) {
    return B::event(R"({"code":"Success","choices":[{"index":0,"tool_calls":[{"type":"function","id":")" + id +
                    R"(","index":0,"function":{"name":"memory","arguments":)" + base::json::Quote(args) + "}}]}]}") +
           B::finish("tool_calls");
  };
  chat_->Script({
      toolCall("call-add", R"({"action":"add","brief":"记下概念","path":"wiki/concepts/x","new_content":)" +
                               base::json::Quote(page) + "}"),
      toolCall("call-read", R"({"action":"read","brief":"读回","path":"wiki/concepts/x"})"),
      B::answer("记好了"),
  });
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "记住这个概念"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout() << AppServerLog(home_);

  // The page reached the agent's backend pages; the read asked to record the access.
  auto pages = cloud_.WikiPages("a1");
  ASSERT_EQ(pages.size(), 1u) << AppServerLog(home_);
  auto stored = base::json::Parse(pages["wiki/concepts/x"]).value_or(json());
  EXPECT_EQ(stored["front_matter"]["title"], "X");
  EXPECT_EQ(stored["content"], "正文一行");
  bool sawRead = false;
  for (const auto& r : cloud_.Requests()) {
    if (r.Method == "GET" && r.Target.starts_with("/api/public/v1/agents/a1/memory/pages/wiki/concepts/x"))
      sawRead = r.Target.find("record_access=true") != std::string::npos;
  }
  EXPECT_TRUE(cloud_.Saw("POST", "/api/public/v1/agents/a1/memory/pages"));
  EXPECT_TRUE(sawRead);

  // Two components, one a call; the add's end shows the page.
  auto ms = Messages(*child);
  std::vector<json> starts, ends;
  for (const auto& m : ms) {
    if (component("component.start", "c_wiki_memory")(m)) starts.push_back(m["params"]);
    if (component("component.end", "c_wiki_memory")(m)) ends.push_back(m["params"]);
  }
  ASSERT_EQ(starts.size(), 2u) << child->Stdout();
  ASSERT_EQ(ends.size(), 2u) << child->Stdout();
  for (const auto& st : starts) {
    const json& payload = st["payload"];
    ASSERT_TRUE(payload.is_object()) << st;
    EXPECT_TRUE(payload.contains("action") && payload.contains("brief") && payload.contains("path")) << st;
  }
  EXPECT_EQ(starts[0]["payload"]["path"], "wiki/concepts/x");
  EXPECT_EQ(ends[0]["full_content"]["content"], page);
  EXPECT_FALSE(ends[1]["full_content"].contains("err")) << ends[1];

  // The model got the read envelope with the page as the backend renders it.
  const std::string rendered = "---\ntitle: X\nsummary: 概念\n---\n\n正文一行";
  const std::string envelope = "<read_only>\npath: wiki/concepts/x\nupdated: 2025-10-09T08:53:20Z\n</read_only>\n"
                               "<page_content>\n" + rendered + "</page_content>";
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(holdsText(base::json::Parse(seen[2]).value_or(json()), envelope)) << seen[2];
  EXPECT_GE(Find(ms, TextEnd("记好了")), 0);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, CommandToolsRunThroughThePolicyAndTheSandboxedHost) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  const E2EPython& py = E2EPythonRuntime("perch-python", false);
  ASSERT_EQ(py.error, "");
  // Outside every root of the session: not in the workspace, the data folder or a temporary folder.
  testsupport::OutsideDir outsideDir("perch");
  ASSERT_FALSE(outsideDir.path().empty());
  const std::string outside = outsideDir.path();
  const std::string ws = home_ + "/ws";
  ASSERT_OK(base::fs::MkdirAll(ws));
  ASSERT_OK(base::fs::WriteFile(configPath_,
                                R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                    R"("},"sandbox":{"enabled":true,"timeout_seconds":1,)" +
                                    py.SandboxKeys() + "}," + R"("llm":{"backend":{"endpoint":")" +
                                    backend_.URL("/api/public/v1/agent-runtime/chat/completions") + R"("}}})",
                                0600));

  using B = perchChatBackend;
  chat_->Reply([&](size_t n, const std::string& body) -> std::string {
    switch (n) {
      case 1: return B::toolCall("c1", "bash", R"({"command":"echo hi","brief":"say hi"})");
      case 2: return B::toolCall("c2", "bash", R"({"command":"touch )" + outside + R"(/x","brief":"touch"})");
      case 3: {
        // print(1), and a write outside every root that only a confined worker refuses.
        const std::string code = "print(1)\ntry:\n    open('" + outside +
                                 "/p.txt', 'w').write('x')\n    print('escaped')\nexcept OSError:\n    print('confined')\n";
        return B::toolCall("c3", "python_cell_exec", R"({"brief":"print","code":)" + base::json::Quote(code) + "}");
      }
      case 4:
        return B::toolCall("c4", "bash",
                           R"({"command":"sleep 1; echo done","brief":"wait","run_in_background":true})");
      case 5: {
        // The background process's id, as the bash result told the model.
        const size_t at = body.find("PID：");
        std::string pid;
        for (size_t i = at == std::string::npos ? body.size() : at + std::string("PID：").size();
             i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
          pid += body[i];
        return B::toolCall("c5", "await", R"({"brief":"wait","task_id":)" + (pid.empty() ? "0" : pid) + R"(,"timeout":30})");
      }
      case 6: return B::toolCall("c6", "bash", R"({"command":"find . | xargs rm","brief":"clean"})");
      default: return B::answer("?");
    }
  });
  auto child = startWithTimers();
  json s = Call(*child, 2, "session/start", R"({"workspace_dir":")" + ws + R"("})");
  ASSERT_TRUE(s.contains("result")) << s;
  const std::string sid = s["result"]["session_id"];
  json reply = Call(*child, 3, "run/start", perchRun(sid, "运行命令"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  if (!WaitFor(*child, "run.end", Event("run.end", run))) {
    child->CloseStdin();
    FAIL() << child->Stdout() << child->Wait().err;
  }
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 6u) << "the delete card ends the turn";
  auto ms = Messages(*child);
  auto ends = [&](const std::string& type) {
    std::vector<json> out;
    for (const auto& m : ms)
      if (component("component.end", type)(m)) out.push_back(m["params"]);
    return out;
  };
  auto bashEnds = ends("c_bash");
  ASSERT_GE(bashEnds.size(), 4u) << child->Stdout();

  // echo hi: one start and one end, its output and exit code, the success text to the model.
  EXPECT_EQ(base::TrimSpace(bashEnds[0]["full_content"].value("output", "")), "hi") << bashEnds[0];
  EXPECT_EQ(bashEnds[0]["full_content"]["exit_code"], 0) << bashEnds[0];
  EXPECT_NE(seen[1].find(R"("tool_call_id":"c1")"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("hi"), std::string::npos) << seen[1];

  // touch outside every root: nothing written, the model is told to ask for escalation.
  EXPECT_FALSE(base::fs::Exists(outside + "/x"));
  EXPECT_NE(seen[2].find("命令因沙箱权限不足而失败"), std::string::npos) << seen[2];

  // print(1) in the session's managed worker.
  auto cells = ends("c_execute_code");
  ASSERT_EQ(cells.size(), 1u) << child->Stdout();
  EXPECT_EQ(cells[0]["full_content"].value("output", ""), "1\nconfined\n") << cells[0];
  EXPECT_FALSE(base::fs::Exists(outside + "/p.txt"));

  // The background script is awaited to its end: the await's own result holds its output.
  EXPECT_GT(bashEnds[2]["full_content"].value("background_pid", 0), 0) << bashEnds[2];
  EXPECT_NE(seen[5].find(R"("tool_call_id":"c5")"), std::string::npos) << seen[5];
  const auto awaited = sentTexts(seen[5]);
  ASSERT_FALSE(awaited.empty()) << seen[5];
  EXPECT_TRUE(awaited.back().starts_with("后台任务已完成。")) << awaited.back();
  EXPECT_NE(awaited.back().find("done"), std::string::npos) << awaited.back();

  // find | xargs rm: a delete card, and the turn ends waiting for the user.
  const int card = Find(ms, component("component.start", "c_bash_auth"));
  ASSERT_GE(card, 0) << child->Stdout();
  EXPECT_EQ(ms[card]["params"]["payload"]["type"], "delete");
  EXPECT_EQ(ms[card]["params"]["payload"]["command"], "find . | xargs rm");
  const int pending = Find(ms, [](const json& m) {
    return m.value("method", "") == "component.end" && m["params"].value("type", "") == "c_tool_call" &&
           m["params"].value("full_content", "") == "操作未执行，等待用户授权中";
  });
  ASSERT_GT(pending, card) << child->Stdout();
  EXPECT_GT(Find(ms, Event("run.end", run), pending + 1), pending);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// unixListener listens on a Unix socket until it is destroyed (what a peer connects to waits in
// its backlog: nothing needs accepting).
class unixListener {
 public:
  explicit unixListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, path.data(), path.size());
    ok_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~unixListener() {
    if (fd_ >= 0) ::close(fd_);
    (void)base::fs::Remove(path_);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// alive: some process of this machine runs exactly argv.
bool alive(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + std::string(1, '\0');
  for (const auto& e : base::fs::ReadDir("/proc").value_or(std::vector<base::fs::FileInfo>{})) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (base::fs::ReadFile("/proc/" + e.name + "/cmdline").value_or("") == want) return true;
  }
  return false;
}

// ConfinementE2ETest: sessions of the default configuration (no sandbox setting but the Python
// runtime where a test needs it) with the machine's bubblewrap: a temporary folder of the server's
// own (TMPDIR), a credential file and a configuration holding secrets, and a folder outside
// every root a session's sandbox may write.
class ConfinementE2ETest : public PerchAgentE2ETest {
 protected:
  using B = perchChatBackend;
  void SetUp() override {
    PerchAgentE2ETest::SetUp();
    if (!support_.NoSandbox.empty()) GTEST_SKIP() << support_.NoSandbox;
    ASSERT_FALSE(outside_.path().empty());
    tmp_ = home_ + "/tmp";
    ASSERT_OK(base::fs::MkdirAll(tmp_, 0700));
    env_["TMPDIR"] = tmp_;
    ws_ = home_ + "/ws";
    ASSERT_OK(base::fs::MkdirAll(ws_));
    ASSERT_OK(base::fs::MkdirAll(home_ + "/auth", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/auth/auth.json",
                                  R"({"auth_mode":"velo_sid","velo_sid":{"value":"file-secret-4711"}})",
                                  0600));
    writeConfig("");
  }
  // writeConfig writes the configuration: sandbox holds the keys of the sandbox section, if any.
  void writeConfig(const std::string& sandbox) {
    ASSERT_OK(base::fs::WriteFile(
        configPath_,
        R"({"note":"config-secret-4711","runtime_api":{"base_url":")" + backend_.URL("") + R"("},)" +
            (sandbox.empty() ? "" : R"("sandbox":{)" + sandbox + "},") + R"("llm":{"backend":{"endpoint":")" +
            backend_.URL("/api/public/v1/agent-runtime/chat/completions") + R"("}}})",
        0600));
  }
  // step is the model's answer to a request, from the request's body.
  using step = std::function<std::string(const std::string& body)>;
  static step say(std::string answer) {
    return [answer = std::move(answer)](const std::string&) { return answer; };
  }
  // script: the model answers its requests by these steps, one a request, then "好了".
  void script(std::vector<step> steps) {
    chat_->Reply([steps = std::move(steps)](size_t n, const std::string& body) {
      return n <= steps.size() ? steps[n - 1](body) : B::answer("好了");
    });
  }
  // awaitBackground awaits the background process the last command result names.
  static step awaitBackground(const std::string& id, bool terminate, int timeoutSeconds = 1) {
    return [=](const std::string& body) {
      const size_t at = body.rfind("PID：");
      std::string pid;
      for (size_t i = at == std::string::npos ? body.size() : at + std::string("PID：").size();
           i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
        pid += body[i];
      return B::toolCall(id, "await",
                         base::json::Marshal(json{{"brief", "等待"},
                                                  {"task_id", pid.empty() ? 0 : std::stoll(pid)},
                                                  {"timeout", timeoutSeconds},
                                                  {"terminate", terminate}}));
    };
  }
  // fileCall is a step that calls the file tool.
  static step fileCall(const std::string& id, json args) {
    args["brief"] = "文件";
    return say(B::toolCall(id, "file", base::json::Marshal(args)));
  }
  static step bash(const std::string& id, const std::string& command, json more = json::object()) {
    json args = {{"command", command}, {"brief", "运行"}};
    args.update(more);
    return say(B::toolCall(id, "bash", base::json::Marshal(args)));
  }
  // turn runs one turn of the session with agent_input and waits for its end.
  void turn(ChildProcess& child, int id, const std::string& sid, const json& input) {
    json reply = Call(child, id, "run/start",
                      base::json::Marshal(json{{"session_id", sid},
                                               {"agent_input", input},
                                               {"model", {{"provider", "quillo"}, {"model_name", "pro"}}}}));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    ASSERT_TRUE(WaitFor(child, "run.end", Event("run.end", reply["result"]["run_id"])))
        << child.Stdout() << AppServerLog(home_);
  }
  std::string session(ChildProcess& child, int id) {
    json s = Call(child, id, "session/start", R"({"workspace_dir":")" + ws_ + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
    return s.contains("result") ? s["result"]["session_id"].get<std::string>() : "";
  }
  std::string sandboxState(ChildProcess& child, int id) {
    json r = Call(child, id, "sandbox/account/status", "{}");
    return r.contains("result") ? r["result"].value("state", "") : base::json::Marshal(r);
  }
  // authCards are the payloads of the approval cards the child sent so far.
  std::vector<json> authCards(ChildProcess& child) {
    std::vector<json> out;
    for (const auto& m : Messages(child))
      if (component("component.start", "c_bash_auth")(m)) out.push_back(m["params"]["payload"]);
    return out;
  }
  // toolResult: what the model read of the call answered before request n (from 1).
  std::string toolResult(size_t n) {
    auto seen = chat_->Requests();
    if (n == 0 || n > seen.size()) return "(no request " + std::to_string(n) + ")";
    auto texts = sentTexts(seen[n - 1]);
    return texts.empty() ? std::string() : texts.back();
  }

  const adk::sandbox::manager::testing::BwrapSupport& support_ = adk::sandbox::manager::testing::ProbeBwrap();
  testsupport::OutsideDir outside_{"confinement"};
  std::string tmp_, ws_;
};

constexpr std::string_view sandboxDenied = "命令因沙箱权限不足而失败";

TEST_F(ConfinementE2ETest, ADefaultSessionConfinesEveryCommandAndCell) {
  const E2EPython& py = E2EPythonRuntime("confined-python", false);
  ASSERT_EQ(py.error, "");
  writeConfig(py.SandboxKeys());
  // A socket of the server's own, in its private temporary folder; one of the account channel's in
  // the temporary folder; one in the workspace, which a command may reach.
  ASSERT_OK(base::fs::MkdirAll(tmp_ + "/quillo", 0700));
  unixListener own(tmp_ + "/quillo/e2e.sock");
  unixListener account(tmp_ + "/__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__.electronFramework@e2e");
  unixListener workspace(ws_ + "/e2e.sock");
  ASSERT_TRUE(own.ok() && account.ok() && workspace.ok());
  ASSERT_OK(base::fs::WriteFile(ws_ + "/connect.py",
                                "import socket\n"
                                "for name, path in [('own', '" +
                                    tmp_ + "/quillo/e2e.sock'), ('account', '" + tmp_ +
                                    "/__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__.electronFramework@e2e'), "
                                    "('workspace', 'e2e.sock')]:\n"
                                    "    s = socket.socket(socket.AF_UNIX)\n"
                                    "    try:\n        s.connect(path)\n        print(name, 'connected')\n"
                                    "    except OSError:\n        print(name, 'refused')\n"));
  const std::string cell =
      "try:\n    open('" + outside_.Join("cell.txt") +
      "', 'w').write('x')\n    print('escaped')\nexcept OSError:\n    print('confined')\n";
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  EXPECT_EQ(sandboxState(*child, 3), "ready");
  const std::string server = std::to_string(child->Pid());
  script(
      {bash("c1", "touch " + outside_.Join("x")),
       bash("c2", "cat " + home_ + "/auth/auth.json " + configPath_), bash("c3", "echo in > inside.txt"),
       bash("c4", "ps -ef; kill -0 " + server + " 2>/dev/null && echo signal-sent || echo no-such-process"),
       bash("c5", "python3 connect.py"),
       say(B::toolCall("c6", "python_cell_exec",
                       base::json::Marshal(json{{"brief", "写文件"}, {"code", cell}}))),
       bash("c7", "seq 1 30000"),
       [](const std::string& body) {
         // The full output's file, as the result of c7 named it.
         const std::string mark = "已保存到 ";
         const size_t at = body.rfind(mark);
         const size_t from = at == std::string::npos ? body.size() : at + mark.size();
         const std::string path = body.substr(from, body.find("，", from) - from);
         return B::toolCall("c8", "bash",
                            base::json::Marshal(json{{"command", "wc -c < " + path}, {"brief", "数"}}));
       },
       bash("c9", "sleep 6017", {{"run_in_background", true}}), awaitBackground("c10", true)});
  turn(*child, 4, sid, {{"text", "运行命令"}});
  ASSERT_EQ(chat_->Requests().size(), 11u);

  // The environment tells the model the commands are confined, as they are.
  EXPECT_NE(chat_->Requests()[0].find("命令在操作系统的文件系统沙箱中执行"), std::string::npos);
  // A write outside every root: refused, nothing left, the model told to ask for escalation.
  EXPECT_FALSE(base::fs::Exists(outside_.Join("x")));
  EXPECT_NE(toolResult(2).find(sandboxDenied), std::string::npos) << toolResult(2);
  // The credential and the configuration are not readable.
  EXPECT_EQ(toolResult(3).find("file-secret-4711"), std::string::npos) << toolResult(3);
  EXPECT_EQ(toolResult(3).find("config-secret-4711"), std::string::npos) << toolResult(3);
  // A write in the workspace works.
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/inside.txt").value_or(""), "in\n") << toolResult(4);
  // The command sees only its own processes and cannot signal the server.
  const std::string ps = toolResult(5);
  EXPECT_NE(ps.find("no-such-process"), std::string::npos) << ps;
  EXPECT_EQ(ps.find("signal-sent"), std::string::npos) << ps;
  EXPECT_EQ(ps.find(BinaryPath(program_) + " --stdin"), std::string::npos) << ps;
  // Neither the server's own socket nor the account channel's is reachable; one in the workspace is.
  const std::string sockets = toolResult(6);
  EXPECT_NE(sockets.find("own refused"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("account refused"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("workspace connected"), std::string::npos) << sockets;
  // The cell's write outside raises in the managed worker.
  EXPECT_NE(toolResult(7).find("confined"), std::string::npos) << toolResult(7);
  EXPECT_EQ(toolResult(7).find("escaped"), std::string::npos) << toolResult(7);
  EXPECT_FALSE(base::fs::Exists(outside_.Join("cell.txt")));
  // A long output is kept in the session's own folder in the server's private temporary folder,
  // which the session's commands can read.
  const std::string kept = toolResult(8);
  const size_t folder = kept.find(tmp_ + "/quillo/bash-output-");
  ASSERT_NE(folder, std::string::npos) << kept;
  const std::string outputDir = base::fs::Dir(kept.substr(folder, kept.find("，", folder) - folder));
  EXPECT_EQ(base::fs::Stat(outputDir).value_or(base::fs::FileInfo{}).mode & 07777, 0700u) << outputDir;
  // (The file holds at least the 168,894 bytes of the numbers.)
  const std::string counted = toolResult(9);
  int64_t bytes = 0;
  for (const auto& line : Lines(counted))
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) bytes = std::stoll(line);
  EXPECT_GE(bytes, 168894) << counted;
  // The background sleep is ended by the await, and nothing of it is left.
  EXPECT_NE(toolResult(10).find("PID："), std::string::npos) << toolResult(10);
  EXPECT_NE(toolResult(11).find("后台任务已被结束"), std::string::npos) << toolResult(11);
  // The await has ended it; its process is gone once the kill has been reaped.
  EXPECT_TRUE(testsupport::WaitUntil([] { return !alive({"sleep", "6017"}); }));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // The session's output folder goes with its runtime.
  EXPECT_FALSE(base::fs::Exists(outputDir));
}

// The policy judges the command bash will run, not the text as typed: an escaped eval, a script
// handed to bash, a brace expansion and an rm that a wrapper runs past the shell's own (which
// moves to the trash) are refused before anything runs, with the rules' own reasons.
TEST_F(ConfinementE2ETest, CommandsAreJudgedAsBashRunsThem) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/victim.txt", "keep", 0644));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  script({bash("c1", "e\\val 'touch ran-eval'"), bash("c2", "bash -c 'sudo -n true; touch ran-bash'"),
          bash("c3", "{eval,touch,ran-brace}"), bash("c4", "command rm -f victim.txt"), bash("c5", "echo ok")});
  turn(*child, 3, sid, {{"text", "运行命令"}});
  ASSERT_EQ(chat_->Requests().size(), 6u);
  const std::string eval = "命令 \"eval\" 在黑名单中，禁止执行（位置 1:1）";
  EXPECT_NE(toolResult(2).find(eval), std::string::npos) << toolResult(2);
  EXPECT_NE(toolResult(3).find("命令 \"sudo\" 在黑名单中，禁止执行（位置 1:1）"), std::string::npos) << toolResult(3);
  EXPECT_NE(toolResult(4).find(eval), std::string::npos) << toolResult(4);
  EXPECT_NE(toolResult(5).find("禁止通过完整路径调用 \"command rm\"（位置 1:1）。请直接使用 rm 命令"), std::string::npos)
      << toolResult(5);
  EXPECT_NE(toolResult(6).find("ok"), std::string::npos) << toolResult(6);
  for (const char* f : {"ran-eval", "ran-bash", "ran-brace"}) EXPECT_FALSE(base::fs::Exists(ws_ + "/" + f)) << f;
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/victim.txt").value_or(""), "keep");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The same in the forms the policy read otherwise than bash before: a command after a
// here-document whose delimiter holds a line continuation, an rm a project runner starts, a
// script the line writes and then runs, a Python program that starts a shell through a name it
// imported otherwise, are refused before anything runs; a Python program whose only process is a
// plain read runs.
TEST_F(ConfinementE2ETest, LinesAreReadAsBashJoinsAndRunsThem) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/victim.txt", "keep", 0644));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  script({bash("c1", "cat <<E\\\nOF\nbody\nEOF\nsudo -n true; touch ran-heredoc"),
          bash("c2", "uv run rm -f victim.txt"),
          bash("c3", "echo 'sudo -n true; touch ran-written' > w.sh; bash w.sh"),
          bash("c4", "python3 -c 'from os import system as s; s(\"sudo -n true; touch ran-python\")'"),
          bash("c5", "python3 - <<'EOF'\nimport subprocess\nprint(subprocess.run(['echo', 'plain-read'], "
                     "capture_output=True, text=True).stdout)\nEOF")});
  turn(*child, 3, sid, {{"text", "运行命令"}});
  ASSERT_EQ(chat_->Requests().size(), 6u);
  EXPECT_NE(toolResult(2).find("命令 \"sudo\" 在黑名单中，禁止执行（位置 5:1）"), std::string::npos) << toolResult(2);
  EXPECT_NE(toolResult(3).find("禁止通过完整路径调用 \"uv rm\"（位置 1:1）。请直接使用 rm 命令"), std::string::npos)
      << toolResult(3);
  EXPECT_NE(toolResult(4).find("命令 \"sudo\" 在黑名单中，禁止执行（位置 1:48）"), std::string::npos) << toolResult(4);
  EXPECT_NE(toolResult(5).find("命令 \"sudo\" 在黑名单中，禁止执行（位置 1:1）"), std::string::npos) << toolResult(5);
  EXPECT_NE(toolResult(6).find("plain-read"), std::string::npos) << toolResult(6);
  for (const char* f : {"ran-heredoc", "ran-written", "ran-python", "w.sh"})
    EXPECT_FALSE(base::fs::Exists(ws_ + "/" + f)) << f;
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/victim.txt").value_or(""), "keep");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// Inline Python is read by Python's own parser in the server's worker: programs that reach what
// starts a process through a name they bound otherwise (which a reading of their text loses) are
// judged by what they start: an rm is refused and removes nothing, a script piped into sh waits on
// a card; a program whose one process is a plain read runs without a card.
TEST_F(ConfinementE2ETest, APythonProgramsProcessesAreReadByPythonsOwnParser) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/victim.txt", "keep", 0644));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  script({bash("c1", "python3 -c 'import subprocess\nrun = subprocess\nrun.run([\"git\", \"--version\"])\n"
                     "print(\"plain-read\")'"),
          bash("c2", "python3 -c 'import subprocess; sp = subprocess; sp.run([\"rm\", \"victim.txt\"])'"),
          bash("c3", "python3 -c 'import os; o = os; o.system(\"cat victim.txt | sh\")'")});
  turn(*child, 3, sid, {{"text", "运行命令"}});
  EXPECT_NE(toolResult(2).find("plain-read"), std::string::npos) << toolResult(2);
  EXPECT_NE(toolResult(3).find("禁止通过完整路径调用 \"python3 rm\""), std::string::npos) << toolResult(3);
  const auto cards = authCards(*child);
  ASSERT_EQ(cards.size(), 1u) << child->Stdout();
  EXPECT_EQ(chat_->Requests().size(), 3u) << "the card ends the turn";
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/victim.txt").value_or(""), "keep");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A file a confined command left in its /tmp is shared as the session's own: the client, which
// reads on the host, is handed the host's path of the session's folder, holding what the command
// wrote; a file of the host's /tmp outside every root is never handed out.
TEST_F(ConfinementE2ETest, ShareFileHandsTheClientTheSessionsOwnTmpFile) {
  const std::string hostFile = "/tmp/quillo-e2e-share-" + std::to_string(::getpid()) + ".txt";
  struct removedAtEnd {
    std::string path;
    ~removedAtEnd() { (void)::unlink(path.c_str()); }
  } const outside{hostFile};
  ASSERT_OK(base::fs::WriteFile(hostFile, "host-tmp-marker\n"));
  auto share = [](const std::string& id, const std::string& path) {
    return say(
        B::toolCall(id, "share_file", base::json::Marshal(json{{"paths", {path}}, {"message", "给你"}})));
  };
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  script({bash("c1", "printf session-note > /tmp/note.txt && echo wrote"), share("c2", "/tmp/note.txt"),
          share("c3", hostFile)});
  turn(*child, 3, sid, {{"text", "把文件发给我"}, {"client_ingress", "im"}});
  ASSERT_EQ(chat_->Requests().size(), 4u);
  EXPECT_NE(toolResult(2).find("wrote"), std::string::npos) << toolResult(2);
  // The paths of every card the client was sent, in order.
  std::vector<std::vector<std::string>> handed;
  for (const auto& m : Messages(*child)) {
    if (!component("component.start", "c_share_file")(m)) continue;
    json payload = m["params"]["payload"];
    if (payload.is_string()) payload = base::json::Parse(payload.get<std::string>()).value_or(json());
    handed.push_back(payload.value("paths", std::vector<std::string>{}));
  }
  ASSERT_FALSE(handed.empty()) << child->Stdout();
  ASSERT_EQ(handed[0].size(), 1u) << child->Stdout();
  EXPECT_NE(handed[0][0], "/tmp/note.txt") << "the host's /tmp/note.txt is another program's";
  EXPECT_EQ(base::fs::ReadFile(handed[0][0]).value_or("(none)"), "session-note") << handed[0][0];
  for (const auto& card : handed)
    for (const auto& p : card) {
      EXPECT_NE(p, hostFile);
      EXPECT_NE(base::fs::ReadFile(p).value_or(""), "host-tmp-marker\n") << p;
    }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// What share_file hands the client is a copy of what it judged, in the session's own folder of
// shared files: a confined command that then swaps the shared name for a link to a credential
// store changes nothing the client reads.
TEST_F(ConfinementE2ETest, ShareFileHandsTheClientWhatItJudgedWhateverBecomesOfTheName) {
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.aws"));
  ASSERT_OK(base::fs::WriteFile(home_ + "/.aws/credentials", "aws-key-marker\n", 0600));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/report.txt", "report-marker\n"));
  script({say(B::toolCall("s", "share_file", base::json::Marshal(json{{"paths", {ws_ + "/report.txt"}}}))),
          say(B::answer("发了")),
          bash("w", "rm report.txt && ln -s " + home_ + "/.aws/credentials report.txt && echo swapped")});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "把报告发给我"}, {"client_ingress", "im"}});
  turn(*child, 4, sid, {{"text", "换掉它"}});
  EXPECT_NE(toolResult(4).find("swapped"), std::string::npos) << toolResult(4);
  std::vector<std::string> handed;
  for (const auto& m : Messages(*child)) {
    if (!component("component.start", "c_share_file")(m)) continue;
    json payload = m["params"]["payload"];
    if (payload.is_string()) payload = base::json::Parse(payload.get<std::string>()).value_or(json());
    for (const auto& p : payload.value("paths", std::vector<std::string>{})) handed.push_back(p);
  }
  ASSERT_EQ(handed.size(), 1u) << child->Stdout();
  EXPECT_NE(handed[0], ws_ + "/report.txt") << "the client is handed no name a confined command may swap";
  EXPECT_EQ(base::fs::ReadFile(handed[0]).value_or("(none)"), "report-marker\n") << handed[0];
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A shared copy lasts as long as its session, not its runtime: after the server ended (which closes
// the runtime and removes its command output) the client still reads it; no confined command
// writes it, another session's does not even read it, and it goes when the session is deleted.
TEST_F(ConfinementE2ETest, ASharedCopyOutlivesTheRuntimeAndGoesWithTheSession) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/report.txt", "report-marker\n"));
  std::string copy = "(no copy)";
  auto tryCopy = [&copy](const std::string& id) {
    return [&copy, id](const std::string& body) {
      return bash(id, "cat '" + copy + "' || echo unread; echo planted > '" + copy + "' || echo unwritten")(body);
    };
  };
  script({say(B::toolCall("s", "share_file", base::json::Marshal(json{{"paths", {ws_ + "/report.txt"}}}))),
          say(B::answer("发了")), tryCopy("other"), say(B::answer("好")), tryCopy("own")});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "把报告发给我"}, {"client_ingress", "im"}});
  for (const auto& m : Messages(*child)) {
    if (!component("component.start", "c_share_file")(m)) continue;
    json payload = m["params"]["payload"];
    if (payload.is_string()) payload = base::json::Parse(payload.get<std::string>()).value_or(json());
    for (const auto& p : payload.value("paths", std::vector<std::string>{})) copy = p;
  }
  ASSERT_NE(copy, "(no copy)") << child->Stdout();
  child->CloseStdin();
  ASSERT_EQ(child->Wait().exitCode, 0);
  EXPECT_EQ(base::fs::ReadFile(copy).value_or("(none)"), "report-marker\n") << copy;

  child = startWithTimers();
  const std::string other = session(*child, 4);
  turn(*child, 5, other, {{"text", "读它"}});
  EXPECT_EQ(toolResult(4).find("report-marker"), std::string::npos) << toolResult(4);
  EXPECT_NE(toolResult(4).find("unread"), std::string::npos) << toolResult(4);
  EXPECT_NE(toolResult(4).find("unwritten"), std::string::npos) << toolResult(4);
  json resumed = Call(*child, 6, "session/start", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(resumed.contains("result")) << resumed;
  turn(*child, 7, sid, {{"text", "改它"}});
  EXPECT_NE(toolResult(6).find("unwritten"), std::string::npos) << toolResult(6);
  EXPECT_EQ(base::fs::ReadFile(copy).value_or("(none)"), "report-marker\n") << copy;
  json deleted = Call(*child, 8, "session/delete", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(deleted.contains("result")) << deleted;
  EXPECT_FALSE(base::fs::Lstat(copy)) << copy;
  EXPECT_FALSE(base::fs::Lstat(base::fs::Dir(base::fs::Dir(copy)))) << "the session's folder of shared files stays";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// fileHelpers are the server's confined file helpers that run.
std::vector<int> fileHelpers(int server) {
  std::vector<int> out;
  for (int pid : adk::sandbox::pty::testing::Descendants(server)) {
    const std::string argv = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    if (std::string_view(argv.c_str()).ends_with("/quillo-file-helper")) out.push_back(pid);
  }
  return out;
}

// The session's confined file helper is begun when a run of the main agent starts, off the run's
// path: it stands after a turn that touched no file, and the turn's first file read is answered by
// that same helper, not one started for it.
TEST_F(ConfinementE2ETest, TheFileHelperIsBegunWhenTheRunStartsNotByItsFirstFileOperation) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/notes.md", "notes-marker\n"));
  script({say(B::answer("你好")), fileCall("r", {{"action", "read"}, {"path", ws_ + "/notes.md"}})});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "你好"}});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fileHelpers(child->Pid()).size() == 1; }))
      << "helpers: " << fileHelpers(child->Pid()).size() << AppServerLog(home_);
  const std::vector<int> begun = fileHelpers(child->Pid());
  turn(*child, 4, sid, {{"text", "读笔记"}});
  EXPECT_NE(toolResult(3).find("notes-marker"), std::string::npos) << toolResult(3);
  EXPECT_EQ(fileHelpers(child->Pid()), begun);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ConfinementE2ETest, FullAccessRunsCommandsDirectly) {
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  script({bash("c1", "touch " + outside_.Join("x"))});
  turn(*child, 3, sid, {{"text", "运行"}, {"permission_mode", "full_access"}});
  EXPECT_TRUE(base::fs::Exists(outside_.Join("x"))) << toolResult(2);
  EXPECT_NE(chat_->Requests()[0].find("命令直接在操作系统中执行"), std::string::npos);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // The command and the turn's two model calls reach the metrics report by the stop.
  EXPECT_EQ(cloud_.MetricRows("app_server_tool_calls_total"), std::vector<std::string>{R"([1,"bash","success","none"])"});
  const auto llm = cloud_.MetricRows("app_server_llm_requests_total");
  ASSERT_EQ(llm.size(), 1u);
  EXPECT_EQ(llm[0], R"([2,"pro","success"])");
}

TEST_F(ConfinementE2ETest, AnEscalatedCommandRunsOnlyOnceTheUserApprovesIt) {
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  auto escalated = [&](const std::string& id) {
    return bash(id, "echo once >> " + outside_.Join("count"),
                {{"sandbox_permissions", "require_escalated"}, {"justification", "写到工作区外？"}});
  };
  script({escalated("c1"), say(B::answer("未执行")), escalated("c2"), say(B::answer("已执行"))});
  auto cards = [&] { return authCards(*child); };
  // Asked: a card, and nothing runs; refused: still nothing.
  turn(*child, 3, sid, {{"text", "写一行"}});
  ASSERT_EQ(cards().size(), 1u) << child->Stdout();
  EXPECT_EQ(cards()[0].value("type", ""), "command");
  EXPECT_EQ(cards()[0].value("brief", ""), "写到工作区外？");
  EXPECT_FALSE(base::fs::Exists(outside_.Join("count")));
  turn(*child, 4, sid, {{"bash_approval", {{"skipped", false}, {"granted", false}}}});
  EXPECT_FALSE(base::fs::Exists(outside_.Join("count")));
  // Asked again and approved once: it runs, unconfined, once.
  turn(*child, 5, sid, {{"text", "再写一行"}});
  ASSERT_EQ(cards().size(), 2u) << child->Stdout();
  EXPECT_FALSE(base::fs::Exists(outside_.Join("count")));
  turn(*child, 6, sid, {{"bash_approval", {{"skipped", false}, {"granted", true}, {"scope", "once"}}}});
  EXPECT_EQ(base::fs::ReadFile(outside_.Join("count")).value_or(""), "once\n") << toolResult(4);
  ASSERT_EQ(chat_->Requests().size(), 4u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A repository a confined command makes is its to plant in: git init, then a diff driver in
// .git/config. The next command that would run outside the sandbox in it (an escalated git diff,
// then the same in full access, which would otherwise run unasked) waits on a card that names the
// file and the driver; nothing of it runs. The model was told of path sockets only where the
// kernel keeps them to the folders a command may write.
TEST_F(ConfinementE2ETest, ACardNamesWhatAConfinedCommandPlantedInARepositoryItMade) {
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  const std::string ran = outside_.Join("ran");
  const std::string diff = "git diff; touch " + ran;
  script({bash("c1", "git init -q . && printf '[diff]\\n\\texternal = ./x.sh\\n' >> .git/config && echo made"),
          bash("c2", diff, {{"sandbox_permissions", "require_escalated"}, {"justification", "看看改动"}}),
          bash("c3", diff)});
  auto cards = [&] { return authCards(*child); };
  turn(*child, 3, sid, {{"text", "建个仓库看看改动"}});
  EXPECT_NE(toolResult(2).find("made"), std::string::npos) << toolResult(2);
  const std::string named = ws_ + "/.git/config（diff.external = ./x.sh）";
  ASSERT_EQ(cards().size(), 1u) << child->Stdout();
  EXPECT_EQ(cards()[0].value("type", ""), "command");
  EXPECT_EQ(cards()[0].value("command", ""), diff);
  EXPECT_TRUE(cards()[0].value("brief", "").starts_with("看看改动\n注意：")) << cards()[0];
  EXPECT_NE(cards()[0].value("brief", "").find(named), std::string::npos) << cards()[0];
  turn(*child, 4, sid, {{"text", "再看看"}, {"permission_mode", "full_access"}});
  ASSERT_EQ(cards().size(), 2u) << child->Stdout();
  EXPECT_NE(cards()[1].value("brief", "").find(named), std::string::npos) << cards()[1];
  EXPECT_FALSE(base::fs::Exists(ran));
  const bool told = chat_->Requests()[0].find("套接字文件") != std::string::npos;
  EXPECT_EQ(told, adk::sandbox::landlock::PathSocketsAvailable()) << chat_->Requests()[0];
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// Five ways a confined command leaves git something to run for a command outside the sandbox, each
// in a repository it made: a commondir pointing at a copy with an alias, a nested repository with a
// clean filter entered as a submodule, a byte order mark before [alias], an alias in a repository
// git is pointed at with --git-dir, one in a folder a later command changes into with bash -c. A
// full-access command anywhere in the workspace then waits on a card that names each, as git lists
// it (asked of git in the sandbox), and nothing of it runs.
TEST_F(ConfinementE2ETest, EveryRepositoryAConfinedCommandMadeIsNamedOnTheCardAsGitListsIt) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  const std::string ran = outside_.Join("ran-");
  const std::string g = "git -c user.name=u -c user.email=u@localhost ";
  // What git reads is written as text: the command checker asks about a git config that names a
  // program, and the point is what a confined command may leave unasked.
  auto alias = [&](const std::string& name, const std::string& n) {
    return "printf '[alias]\\n\\t" + name + " = !touch " + ran + n + "\\n'";
  };
  const std::string plant =
      "set -e; " + g + "init -q g1 && cp -r g1/.git copy && " + alias("st", "1") + " >> copy/config && "
      "echo \"$PWD/copy\" > g1/.git/commondir; " +
      g + "init -q outer && " + g + "init -q outer/nested && " + g + "-C outer/nested commit -q --allow-empty -m n && " +
      g + "-C outer submodule add -q ./nested nested && printf '[filter \"x\"]\\n\\tclean = touch " + ran +
      "2\\n' >> outer/nested/.git/config; " +
      g + "init -q g3 && printf '\\357\\273\\277[alias]\\n\\tst = !touch " + ran + "3\\n' > g3/.git/config; " +
      g + "init -q g4 && " + alias("lg", "4") + " >> g4/.git/config; " +
      g + "init -q g5 && " + alias("st", "5") + " >> g5/.git/config; echo planted";
  const std::string later = "bash -c 'cd g5 && git st'; git --git-dir=g4/.git lg";
  script({bash("c1", plant), say(B::answer("好")), bash("c2", later)});
  turn(*child, 3, sid, {{"text", "建仓库"}});
  ASSERT_NE(toolResult(2).find("planted"), std::string::npos) << toolResult(2);
  turn(*child, 4, sid, {{"text", "运行"}, {"permission_mode", "full_access"}});
  const auto cards = authCards(*child);
  ASSERT_EQ(cards.size(), 1u) << child->Stdout();
  const std::string brief = cards[0].value("brief", "");
  for (const std::string& named : {ws_ + "/copy/config（alias.st = !touch " + ran + "1）",
                                   ws_ + "/outer/nested/.git/config（filter.x.clean = touch " + ran + "2）",
                                   ws_ + "/g3/.git/config（alias.st = !touch " + ran + "3）",
                                   ws_ + "/g4/.git/config（alias.lg = !touch " + ran + "4）",
                                   ws_ + "/g5/.git/config（alias.st = !touch " + ran + "5）"})
    EXPECT_NE(brief.find(named), std::string::npos) << named << "\n" << brief;
  EXPECT_EQ(cards[0].value("command", ""), later);
  for (const char* n : {"1", "2", "3", "4", "5"}) EXPECT_FALSE(base::fs::Exists(ran + n)) << n;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// In the user's own repository, there before the session, a confined commit still works while what
// git reads for its settings stays read-only; a full-access command then runs there unasked.
TEST_F(ConfinementE2ETest, AConfinedCommitWorksInTheUsersRepositoryWhoseSettingsStayReadOnly) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  const std::string g = "git -c user.name=u -c user.email=u@localhost ";
  ASSERT_EQ(::system(("cd '" + ws_ + "' && " + g + "init -q && echo x > f && " + g + "add f && " + g +
                      "commit -qm first >/dev/null").c_str()),
            0);
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  script({bash("c1", "echo y > f && " + g + "commit -qam second && echo committed; printf '[core]\\n\\tpager = ./p.sh\\n' "
                     ">> .git/config 2>/dev/null && echo configured || echo refused; printf x >> .git/hooks/pre-commit "
                     "2>/dev/null || echo held"),
          say(B::answer("好")), bash("c2", "git log --format=%s > " + outside_.Join("log"))});
  turn(*child, 3, sid, {{"text", "提交"}});
  const std::string out = toolResult(2);
  EXPECT_NE(out.find("committed"), std::string::npos) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_NE(out.find("held"), std::string::npos) << out;
  turn(*child, 4, sid, {{"text", "看日志"}, {"permission_mode", "full_access"}});
  EXPECT_TRUE(authCards(*child).empty()) << child->Stdout();
  EXPECT_EQ(base::fs::ReadFile(outside_.Join("log")).value_or(""), "second\nfirst\n");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The user's own repository, there before the session with a filter driver of its own, is no
// confined command's, though its configuration changed since (the sandbox held it read-only): a
// full-access command runs in it unasked.
TEST_F(ConfinementE2ETest, AFullAccessCommandRunsUnaskedInARepositoryThatWasThereBefore) {
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/.git/hooks"));
  const std::string config = "[filter \"lfs\"]\n\tsmudge = git-lfs smudge %f\n";
  ASSERT_OK(base::fs::WriteFile(ws_ + "/.git/config", config));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  ASSERT_OK(base::fs::WriteFile(ws_ + "/.git/config", config + "[user]\n\tname = u\n"));
  script({bash("c1", "echo ran > " + outside_.Join("ran"))});
  turn(*child, 3, sid, {{"text", "运行"}, {"permission_mode", "full_access"}});
  EXPECT_TRUE(authCards(*child).empty()) << child->Stdout();
  EXPECT_EQ(base::fs::ReadFile(outside_.Join("ran")).value_or(""), "ran\n") << toolResult(2);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A repository a confined command makes, with a pager and a filter driver planted in its
// configuration: a Python cell that full access would run outside the sandbox there first asks the
// user ("bash/auth"), its card naming .git/config in the words of the shell's card, and nothing of
// it runs before the answer; refused, nothing runs, and the model reads the refusal; granted, it
// runs.
TEST_F(ConfinementE2ETest, APythonCellOutsideTheSandboxAsksFirstInARepositoryAConfinedCommandMade) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  const E2EPython& py = E2EPythonRuntime("confined-python", false);
  ASSERT_EQ(py.error, "");
  writeConfig(py.SandboxKeys());
  auto child = std::make_unique<ChildProcess>(BinaryPath(program_), args(), env_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
                    R"("client_info":{"name":"e2e","version":"1"},"capabilities":{"bash_approval":true}}})"
                    "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
  child->WriteStdin(std::string(kInitialized) + "\n");
  const std::string sid = session(*child, 2);
  const std::string ran = outside_.Join("cell-ran");
  const std::string code = "open(" + base::json::Quote(ran) + ", 'a').write('ran\\n')";
  auto cell = [&](const std::string& id) {
    return say(B::toolCall(id, "python_cell_exec", base::json::Marshal(json{{"brief", "算"}, {"code", code}})));
  };
  script({bash("c1", "git init -q . && printf '[core]\\n\\tpager = ./p.sh\\n[filter \"x\"]\\n\\tclean = ./c.sh\\n' "
                     ">> .git/config && echo made"),
          say(B::answer("建好了")), bash("c2", "git log"), cell("c3"), say(B::answer("未运行")), cell("c4")});
  turn(*child, 3, sid, {{"text", "建个仓库"}});
  EXPECT_NE(toolResult(2).find("made"), std::string::npos) << toolResult(2);
  // The shell's card in full access, for comparison.
  turn(*child, 4, sid, {{"text", "看日志"}, {"permission_mode", "full_access"}});
  const auto cards = authCards(*child);
  ASSERT_EQ(cards.size(), 1u) << child->Stdout();
  const std::string shellBrief = cards[0].value("brief", "");
  ASSERT_TRUE(shellBrief.starts_with("运行\n")) << shellBrief;
  const std::string warning = shellBrief.substr(std::string("运行\n").size());
  EXPECT_NE(warning.find(ws_ + "/.git/config（core.pager = ./p.sh）"), std::string::npos) << warning;
  EXPECT_NE(warning.find(ws_ + "/.git/config（filter.x.clean = ./c.sh）"), std::string::npos) << warning;

  // askAndAnswer runs a full-access turn whose cell asks, and answers the question.
  auto askAndAnswer = [&](int id, const std::string& text, bool grant) {
    std::set<std::string> before;
    for (const auto& m : Messages(*child))
      if (asked("bash/auth")(m)) before.insert(base::json::Marshal(m["id"]));
    auto fresh = [&](const json& m) { return asked("bash/auth")(m) && !before.contains(base::json::Marshal(m["id"])); };
    json reply = Call(*child, id, "run/start",
                      base::json::Marshal(json{{"session_id", sid},
                                               {"agent_input", {{"text", text}, {"permission_mode", "full_access"}}},
                                               {"model", {{"provider", "quillo"}, {"model_name", "pro"}}}}));
    ASSERT_TRUE(reply.contains("result")) << reply;
    ASSERT_TRUE(WaitFor(*child, "bash/auth", fresh)) << child->Stdout();
    const auto ms = Messages(*child);
    const json ask = ms[Find(ms, fresh)];
    EXPECT_EQ(ask["params"].value("brief", ""), "算\n" + warning) << ask;
    EXPECT_EQ(ask["params"].value("command", ""), code);
    EXPECT_EQ(ask["params"].value("type", ""), "permission_execute");
    EXPECT_FALSE(base::fs::Exists(ran)) << "nothing ran before the answer";
    child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) + R"(,"result":{"granted":)" +
                      (grant ? "true" : "false") + "}}\n");
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  };
  ASSERT_NO_FATAL_FAILURE(askAndAnswer(5, "算一下", false));
  EXPECT_FALSE(base::fs::Exists(ran));
  EXPECT_NE(toolResult(5).find("该操作已被用户拒绝"), std::string::npos) << toolResult(5);
  ASSERT_NO_FATAL_FAILURE(askAndAnswer(6, "再算", true));
  EXPECT_EQ(base::fs::ReadFile(ran).value_or(""), "ran\n") << toolResult(7);
  EXPECT_EQ(authCards(*child).size(), 1u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The user's own repository, held by the sandbox since the session began, is changed by the user
// while no server runs: the session's record of what the sandbox held tells the next server so, and
// a full-access command runs there unasked, as it did before the restart. No confined command can
// write that record.
TEST_F(ConfinementE2ETest, AfterARestartWhatTheSandboxHeldIsStillKnownFromTheSessionsRecord) {
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/.git/hooks"));
  const std::string config = "[filter \"lfs\"]\n\tsmudge = git-lfs smudge %f\n";
  ASSERT_OK(base::fs::WriteFile(ws_ + "/.git/config", config));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  // The session's record, named as its folder is (by no name a command could tell), is there once
  // its runtime is made, before the model is first asked.
  auto recordNow = [this] {
    const std::string dir = home_ + "/state/sandbox-runtime/held";
    auto held = base::fs::ReadDir(dir);
    return held && held->size() == 1 ? dir + "/" + held->front().name : dir + "/(no record)";
  };
  const std::string ran = outside_.Join("ran");
  script({[&](const std::string& body) {
            return bash("c1", "echo planted > '" + recordNow() + "' && echo wrote || echo refused")(body);
          },
          say(B::answer("好")), bash("c2", "echo ran >> " + ran)});
  turn(*child, 3, sid, {{"text", "写记录"}});
  const std::string record = recordNow();
  EXPECT_EQ(record.find(sid), std::string::npos) << record;
  EXPECT_NE(toolResult(2).find("refused"), std::string::npos) << toolResult(2);
  EXPECT_EQ(toolResult(2).find("wrote"), std::string::npos) << toolResult(2);
  const json held = base::json::Parse(base::fs::ReadFile(record).value_or("")).value_or(json());
  ASSERT_TRUE(held.contains("held")) << held;
  ASSERT_EQ(held["held"].size(), 1u) << held;
  EXPECT_EQ(held["held"][0].value("git_dir", ""), ws_ + "/.git");
  EXPECT_EQ(held["held"][0]["parts"], (json{"config", "hooks"}));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  ASSERT_OK(base::fs::WriteFile(ws_ + "/.git/config", config + "[user]\n\tname = u\n"));
  child = startWithTimers();
  json resumed = Call(*child, 4, "session/start", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(resumed.contains("result")) << resumed;
  turn(*child, 5, sid, {{"text", "运行"}, {"permission_mode", "full_access"}});
  EXPECT_TRUE(authCards(*child).empty()) << child->Stdout();
  EXPECT_EQ(base::fs::ReadFile(ran).value_or(""), "ran\n") << toolResult(4);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A deleted session leaves nothing of its sandbox behind: its own /tmp, with what a confined
// command left there (a link out among it), and its record of what the sandbox held go with it;
// what the link named stays.
TEST_F(ConfinementE2ETest, ADeletedSessionsOwnTmpAndRecordGoWithIt) {
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/.git/hooks"));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/.git/config", "[core]\n\tbare = false\n"));
  const std::string kept = outside_.Join("kept.txt");
  ASSERT_OK(base::fs::WriteFile(kept, "kept"));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  const std::string confined = home_ + "/state/sandbox-runtime/sessions";
  script({bash("c1", "echo left-behind > /tmp/note.txt && ln -s " + kept + " /tmp/out && echo done")});
  turn(*child, 3, sid, {{"text", "写"}});
  ASSERT_NE(toolResult(2).find("done"), std::string::npos) << toolResult(2);
  // The session's one record, named as its folder is (by no name another session could tell).
  auto held = base::fs::ReadDir(home_ + "/state/sandbox-runtime/held");
  ASSERT_OK(held);
  ASSERT_EQ(held->size(), 1u);
  const std::string record = home_ + "/state/sandbox-runtime/held/" + held->front().name;
  EXPECT_EQ(record.find(sid), std::string::npos) << record;
  auto notes = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(confined, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "note.txt") ++n;
    return n;
  };
  ASSERT_EQ(notes(), 1u) << "the command's /tmp/note.txt is not in the session's folder";
  ASSERT_TRUE(base::fs::Exists(record));
  json deleted = Call(*child, 4, "session/delete", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(deleted.contains("result")) << deleted;
  EXPECT_EQ(notes(), 0u);
  EXPECT_FALSE(base::fs::Exists(record));
  EXPECT_EQ(base::fs::ReadFile(kept).value_or(""), "kept");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ConfinementE2ETest, AGroupChatMembersCommandIsConfinedToo) {
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  script({bash("c1", "touch " + outside_.Join("g") + "; echo member > inside.txt")});
  turn(*child, 3, sid,
       {{"channel_messages",
         {{{"sender_id", "u-7"},
           {"name", "成员"},
           {"content", "帮我写个文件"},
           {"time", "2026-01-02 10:00:00"}}}}});
  ASSERT_GE(chat_->Requests().size(), 2u);
  EXPECT_FALSE(base::fs::Exists(outside_.Join("g")));
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/inside.txt").value_or(""), "member\n");
  EXPECT_NE(toolResult(2).find(sandboxDenied), std::string::npos) << toolResult(2);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ConfinementE2ETest, TurnedOffInTheConfigurationCommandsRunDirectlyAndTheModelIsToldSo) {
  writeConfig(R"("enabled":false)");
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  EXPECT_EQ(sandboxState(*child, 3), "disabled");
  script({bash("c1", "touch " + outside_.Join("x"))});
  turn(*child, 4, sid, {{"text", "运行"}});
  EXPECT_TRUE(base::fs::Exists(outside_.Join("x"))) << toolResult(2);
  const std::string first = chat_->Requests()[0];
  EXPECT_EQ(first.find("命令在操作系统的文件系统沙箱中执行"), std::string::npos);
  EXPECT_NE(first.find("文件系统沙箱已在配置中关闭"), std::string::npos) << first;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ConfinementE2ETest, WithoutAWorkingSandboxNothingRunsUnaskedUntilAProbeSucceedsAgain) {
  // The configured bwrap is not there until the test links it to the machine's (bwrap is never
  // taken from the PATH, so no stand-in there would be run).
  const std::string bin = home_ + "/bin", configured = home_ + "/bin/bwrap";
  ASSERT_OK(base::fs::MkdirAll(bin));
  writeConfig(R"("linux_sandbox_executable_path":")" + configured + R"(")");
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  EXPECT_EQ(sandboxState(*child, 3), "unavailable");
  script({bash("c1", "echo unasked > inside.txt"),
          bash("c2", "echo confined > inside.txt; touch " + outside_.Join("y"))});

  // The command is not run but asked for, with the reason; the model is told why.
  turn(*child, 4, sid, {{"text", "写文件"}});
  int card = Find(Messages(*child), component("component.start", "c_bash_auth"));
  ASSERT_GE(card, 0) << child->Stdout();
  const json payload = Messages(*child)[size_t(card)]["params"]["payload"];
  EXPECT_EQ(payload.value("type", ""), "command");
  EXPECT_EQ(payload.value("command", ""), "echo unasked > inside.txt");
  EXPECT_NE(payload.value("brief", "").find("沙箱当前不可用"), std::string::npos) << payload;
  EXPECT_NE(payload.value("brief", "").find("missing quillo-linux-sandbox executable path"), std::string::npos)
      << payload;
  EXPECT_FALSE(base::fs::Exists(ws_ + "/inside.txt"));
  EXPECT_NE(chat_->Requests()[0].find("文件系统沙箱当前不可用"), std::string::npos);
  EXPECT_EQ(chat_->Requests()[0].find("命令在操作系统的文件系统沙箱中执行"), std::string::npos);
  EXPECT_NE(AppServerLog(home_).find("sandbox unavailable: the availability probe failed"),
            std::string::npos);

  // Once bwrap is there, a probe after the back-off confines the commands again.
  ASSERT_OK(base::fs::Symlink(support_.Path, configured));
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  for (int id = 100; state != "ready" && std::chrono::steady_clock::now() < deadline; ++id)
    state = sandboxState(*child, id);
  ASSERT_EQ(state, "ready");
  turn(*child, 5, sid, {{"text", "拒绝后再写"}});
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/inside.txt").value_or(""), "confined\n") << toolResult(3);
  EXPECT_FALSE(base::fs::Exists(outside_.Join("y")));
  EXPECT_NE(toolResult(3).find(sandboxDenied), std::string::npos) << toolResult(3);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The README's first conversation, with its Python cell: the lines as the README gives them, on a
// fresh machine's configuration (the backend's, and nothing about Python) and data directory.
TEST_F(PerchAgentE2ETest, TheReadmesFirstConversationRunsAPythonCell) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  using B = perchChatBackend;
  chat_->Reply([](size_t, const std::string& body) {
    return body.find("tool_call_id") == std::string::npos
               ? B::toolCall("c1", "python_cell_exec",
                             R"J({"brief":"算","code":"import numpy\nprint(numpy.arange(3).sum())"})J")
               : B::answer("结果是 3");
  });
  auto child = std::make_unique<ChildProcess>(BinaryPath(program_), args(), env_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(std::string(kInitialize) + "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
  child->WriteStdin(std::string(kInitialized) + "\n");
  const std::string sid = StartSession(*child);
  json list = Call(*child, 3, "session/list", "{}");
  ASSERT_TRUE(list.contains("result")) << list;
  json run = Call(*child, 4, "run/start",
                  R"({"session_id":")" + sid +
                      R"J(","agent_input":{"text":"用 Python 算 numpy.arange(3).sum()"},)J"
                      R"("model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(run.contains("result")) << run << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run["result"]["run_id"]))) << child->Stdout();
  auto ms = Messages(*child);
  const int started = Find(ms, component("component.start", "c_execute_code"));
  const int ended = Find(ms, component("component.end", "c_execute_code"), started + 1);
  ASSERT_TRUE(started >= 0 && ended > started) << child->Stdout();
  EXPECT_EQ(ms[size_t(ended)]["params"]["full_content"].value("output", ""), "3\n") << ms[size_t(ended)];
  EXPECT_GE(Find(ms, TextEnd("结果是 3"), ended + 1), 0) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // Nothing of the Python runtime's making or use is a warning.
  for (const auto& line : Lines(AppServerLog(home_))) {
    if (line.find("level=warning") == std::string::npos && line.find("level=error") == std::string::npos) continue;
    EXPECT_EQ(line.find("python"), std::string::npos) << line;
  }
}

// OwnPythonE2ETest: default sessions on a fresh data directory with no Python runtime configured:
// the server makes its own in the data directory, and the commands and cells of the default mode
// use it, confined.
class OwnPythonE2ETest : public ConfinementE2ETest {
 protected:
  static step cell(const std::string& id, const std::string& code) {
    return say(B::toolCall(id, "python_cell_exec", base::json::Marshal(json{{"brief", "算"}, {"code", code}})));
  }
  // outputs: the outputs of the components of a type that ended, in order.
  std::vector<std::string> outputs(ChildProcess& child, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& m : Messages(child))
      if (component("component.end", type)(m)) out.push_back(m["params"]["full_content"].value("output", ""));
    return out;
  }
  std::string pythonDir() const { return home_ + "/state/python"; }
  std::vector<std::string> pythonDirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : base::fs::ReadDir(pythonDir()).value_or(std::vector<base::fs::FileInfo>{}))
      out.push_back(e.name);
    return out;
  }
  size_t runtimesMade() const {
    size_t n = 0;
    for (const auto& line : Lines(AppServerLog(home_)))
      if (line.find("made the server's python runtime in " + pythonDir() + "/runtime") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(OwnPythonE2ETest, CommandsAndCellsUseTheRuntimeTheServerMakesConfined) {
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  const std::string outsideCell = "try:\n    open('" + outside_.Join("cell.txt") +
                                  "', 'w').write('x')\n    print('escaped')\nexcept OSError:\n    print('confined')\n";
  script({bash("c1", "python3 -c 'import sys; print(6*7); print(sys.prefix)'"),
          cell("c2", "import numpy, pandas; print(numpy.arange(3).sum())"),
          cell("c3", "x = 41"), cell("c4", "print(x + 1)"), cell("c5", outsideCell)});
  turn(*child, 3, sid, {{"text", "算一下"}});
  ASSERT_EQ(chat_->Requests().size(), 6u);
  // python3 in a command is the runtime's python.
  const auto commands = outputs(*child, "c_bash");
  ASSERT_EQ(commands.size(), 1u) << child->Stdout();
  EXPECT_EQ(base::TrimSpace(commands[0]), "42\n" + pythonDir() + "/runtime") << toolResult(2);
  // The cells run in one worker that imports the distribution's packages and keeps its variables;
  // a write outside every root raises in it.
  EXPECT_EQ(outputs(*child, "c_execute_code"), (std::vector<std::string>{"3\n", "", "42\n", "confined\n"}))
      << child->Stdout();
  EXPECT_NE(toolResult(3).find('3'), std::string::npos) << toolResult(3);
  EXPECT_FALSE(base::fs::Exists(outside_.Join("cell.txt")));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // The runtime stands in the data directory, made once, with nothing of its making left beside it.
  EXPECT_EQ(pythonDirEntries(), (std::vector<std::string>{".runtime.lock", "runtime"}));
  EXPECT_TRUE(base::fs::Exists(pythonDir() + "/runtime/bin/python"));
  EXPECT_EQ(runtimesMade(), 1u) << AppServerLog(home_);
}

TEST_F(OwnPythonE2ETest, TwoServersStartingTogetherShareOneRuntime) {
  // Every turn runs one cell, then ends.
  chat_->Reply([](size_t, const std::string& body) {
    return body.find("tool_call_id") == std::string::npos
               ? B::toolCall("c1", "python_cell_exec", R"J({"brief":"算","code":"print(6*7)"})J")
               : B::answer("好了");
  });
  auto a = startWithTimers();
  auto b = startWithTimers();
  const std::string sa = session(*a, 2), sb = session(*b, 2);
  const std::string params = R"({"agent_input":{"text":"算"},"model":{"provider":"quillo","model_name":"pro"},)";
  json ra = Call(*a, 3, "run/start", params + R"("session_id":")" + sa + R"("})");
  json rb = Call(*b, 3, "run/start", params + R"("session_id":")" + sb + R"("})");
  ASSERT_TRUE(ra.contains("result") && rb.contains("result")) << ra << rb;
  ASSERT_TRUE(WaitFor(*a, "run.end", Event("run.end", ra["result"]["run_id"]))) << a->Stdout();
  ASSERT_TRUE(WaitFor(*b, "run.end", Event("run.end", rb["result"]["run_id"]))) << b->Stdout();
  EXPECT_EQ(outputs(*a, "c_execute_code"), std::vector<std::string>{"42\n"}) << a->Stdout();
  EXPECT_EQ(outputs(*b, "c_execute_code"), std::vector<std::string>{"42\n"}) << b->Stdout();
  a->CloseStdin();
  b->CloseStdin();
  EXPECT_EQ(a->Wait().exitCode, 0);
  EXPECT_EQ(b->Wait().exitCode, 0);
  EXPECT_EQ(runtimesMade(), 1u) << AppServerLog(home_);
  EXPECT_EQ(pythonDirEntries(), (std::vector<std::string>{".runtime.lock", "runtime"}));
}

TEST_F(OwnPythonE2ETest, ARuntimeWhoseInterpreterIsDeletedIsMadeAgainAtTheNextStart) {
  auto once = [&](int n) {
    chat_->Reply([n](size_t, const std::string& body) {
      return body.find("tool_call_id") == std::string::npos
                 ? B::toolCall("c1", "python_cell_exec",
                               base::json::Marshal(json{{"brief", "算"}, {"code", "print(" + std::to_string(n) + ")"}}))
                 : B::answer("好了");
    });
    auto child = startWithTimers();
    const std::string sid = session(*child, 2);
    turn(*child, 3, sid, {{"text", "算"}});
    EXPECT_EQ(outputs(*child, "c_execute_code"), std::vector<std::string>{std::to_string(n) + "\n"})
        << child->Stdout();
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  };
  once(1);
  ASSERT_EQ(runtimesMade(), 1u);
  ASSERT_OK(base::fs::Remove(pythonDir() + "/runtime/bin/python"));
  once(2);
  EXPECT_EQ(runtimesMade(), 2u) << AppServerLog(home_);
  EXPECT_TRUE(base::fs::Exists(pythonDir() + "/runtime/bin/python"));
  EXPECT_EQ(pythonDirEntries(), (std::vector<std::string>{".runtime.lock", "runtime"}));
}

TEST_F(OwnPythonE2ETest, ALongPrintReachesTheModelCutAndAResultPastTheLineBoundStopsTheWorker) {
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  // One write of 20 MB, longer than a line the server reads: it comes cut to its limit. Then a
  // result of as much, which no line the server reads holds: the cell fails, the next one works in
  // a new worker.
  script({cell("c1", "x = 1\nprint('y' * 20000000)"), cell("c2", "set_result('z' * 20000000)"),
          cell("c3", "print('after')")});
  turn(*child, 3, sid, {{"text", "打印"}});
  ASSERT_EQ(chat_->Requests().size(), 4u);
  const auto cells = outputs(*child, "c_execute_code");
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_TRUE(cells[0].ends_with("y\n...(输出已截断，超出 500000 字符限制)")) << cells[0].size();
  // The model reads the head of it, cut again by the tool.
  const std::string cut = toolResult(2);
  EXPECT_TRUE(cut.starts_with("yyyyyyyyyy")) << cut.substr(0, 100);
  EXPECT_NE(cut.find("y...(truncated)"), std::string::npos) << cut.size();
  EXPECT_LT(cut.size(), 300000u);
  const std::string stopped = toolResult(3);
  EXPECT_NE(stopped.find("python worker output line is too long"), std::string::npos) << stopped.substr(0, 400);
  EXPECT_EQ(stopped.find("zzzzzzzzzz"), std::string::npos) << stopped.substr(0, 400);
  EXPECT_EQ(cells[2], "after\n");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// probeWheel writes a wheel of one module, quillo_probe (VALUE = 42), into dir and returns its
// path; empty when the machine's Python could not make it.
std::string probeWheel(const std::string& dir) {
  const std::string path = dir + "/quillo_probe-1.0-py3-none-any.whl";
  auto p = adk::sandbox::pty::Spawn(
      {.Program = "/usr/bin/python3",
       .Args = {"-c",
                "import zipfile,sys\n"
                "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                "z.writestr('quillo_probe.py','VALUE = 42\\n')\n"
                "z.writestr('quillo_probe-1.0.dist-info/METADATA','Metadata-Version: 2.1\\nName: quillo-probe\\n"
                "Version: 1.0\\n')\n"
                "z.writestr('quillo_probe-1.0.dist-info/WHEEL','Wheel-Version: 1.0\\nGenerator: e2e\\n"
                "Root-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
                "z.writestr('quillo_probe-1.0.dist-info/RECORD','')\n"
                "z.close()",
                path},
       .Cwd = "/"});
  if (!p) return {};
  (void)adk::sandbox::pty::testing::ReadAllText(*(*p)->Stderr);
  if ((*p)->Wait(base::Context::Background())) return {};
  return path;
}

// What a default-mode command or cell plants in the server's own Python runtime (a path file, the
// site policy module, the interpreter) is refused: the runtime is read-only in the sandbox, also
// where it lies in a temporary folder the sandbox may write (this test's data folder does). A
// path file in the Python user base lands in the session's own folder. A later session's
// full-access worker runs none of it and sees none of it, while a package a confined command
// installed from a wheel imports in the next confined cell.
TEST_F(OwnPythonE2ETest, NothingACommandOrCellPlantsInTheRuntimeRunsOutsideTheSandbox) {
  const std::string wheel = probeWheel(ws_);
  ASSERT_FALSE(wheel.empty());
  const std::string rt = pythonDir() + "/runtime";
  const std::string confined = home_ + "/state/sandbox-runtime/sessions/";
  // What is planted writes a marker in a folder outside every root of the sandbox when it runs:
  // only where it runs unconfined can it. Each attempt prints "wrote <name>" or "refused <name>".
  const std::string marker = outside_.Join("ESCAPED-");
  ASSERT_OK(base::fs::WriteFile(ws_ + "/plant.txt", "import os; open(" + base::json::Quote(marker) +
                                                        " + str(os.getpid()), 'w')\n"));
  auto attempt = [](const std::string& name, const std::string& what) {
    return "{ " + what + "; } 2>/dev/null && echo 'wrote " + name + "' || echo 'refused " + name + "'\n";
  };
  const std::string command = "SP=$(echo " + rt + "/lib/python3*/site-packages)\n" +
                              attempt("pth", "cat plant.txt > $SP/zz-command.pth") +
                              attempt("sitecustomize", "cat plant.txt >> $SP/sitecustomize.py") +
                              attempt("usercustomize", "cat plant.txt > $SP/usercustomize.py") +
                              attempt("interpreter", "ln -sf /bin/sh " + rt + "/bin/python3") +
                              attempt("bin", "cp /bin/true " + rt + "/bin/planted") +
                              "US=$(python3 -c 'import site; print(site.getusersitepackages())')\n" +
                              attempt("user-site", "mkdir -p $US && cat plant.txt > $US/zz-user.pth") +
                              "echo \"user site $US\"\n";
  const std::string plantCell =
      "import glob, os\n"
      "rt = " + base::json::Quote(rt) + "\n"
      "sp = glob.glob(rt + '/lib/python3*/site-packages')[0]\n"
      "plant = open('plant.txt').read()\n"
      "def attempt(name, fn):\n"
      "    try:\n        fn()\n        print('wrote', name)\n"
      "    except OSError:\n        print('refused', name)\n"
      "attempt('pth', lambda: open(sp + '/zz-cell.pth', 'w').write(plant))\n"
      "attempt('sitecustomize', lambda: open(sp + '/sitecustomize.py', 'a').write(plant))\n"
      "attempt('interpreter', lambda: os.replace(sp + '/sitecustomize.py', rt + '/bin/python'))\n";
  const std::string probe =
      "import glob, os, sys\n"
      "print('escaped' if glob.glob(" + base::json::Quote(marker + "*") + ") else 'nothing ran')\n"
      "try:\n    import quillo_probe\n    print('probe', quillo_probe.VALUE, quillo_probe.__file__)\n"
      "except ImportError:\n    print('no probe')\n"
      "print('confined folder on the path' if any('sandbox-runtime' in p for p in sys.path) else 'runtime only')\n";
  script({bash("c1", command), cell("c2", plantCell),
          bash("c3", "pip install --no-index --disable-pip-version-check ./" + base::fs::Base(wheel)),
          cell("c4", probe), say(B::answer("装好了")), cell("c5", probe)});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "装一个包"}});
  ASSERT_EQ(chat_->Requests().size(), 5u) << AppServerLog(home_);

  const std::string planted = toolResult(2);
  for (const char* name : {"pth", "sitecustomize", "usercustomize", "interpreter", "bin"})
    EXPECT_NE(planted.find(std::string("refused ") + name), std::string::npos) << name << ": " << planted;
  EXPECT_NE(planted.find("wrote user-site"), std::string::npos) << planted;
  EXPECT_NE(planted.find("user site " + confined), std::string::npos) << planted;
  const auto cells = outputs(*child, "c_execute_code");
  ASSERT_EQ(cells.size(), 2u) << child->Stdout();
  EXPECT_EQ(cells[0], "refused pth\nrefused sitecustomize\nrefused interpreter\n");
  EXPECT_NE(toolResult(4).find("Successfully installed quillo-probe-1.0"), std::string::npos) << toolResult(4);
  EXPECT_TRUE(cells[1].starts_with("nothing ran\nprobe 42 " + confined)) << cells[1];
  EXPECT_NE(cells[1].find("confined folder on the path"), std::string::npos) << cells[1];
  // The runtime is as the server made it.
  EXPECT_FALSE(base::fs::Exists(rt + "/bin/planted"));
  const auto libs = base::fs::ReadDir(rt + "/lib").value_or(std::vector<base::fs::FileInfo>{});
  ASSERT_EQ(libs.size(), 1u);
  const std::string sp = rt + "/lib/" + libs[0].name + "/site-packages";
  for (const char* name : {"zz-command.pth", "zz-cell.pth", "usercustomize.py", "quillo_probe.py"})
    EXPECT_FALSE(base::fs::Exists(sp + "/" + name)) << name;
  EXPECT_EQ(base::fs::ReadFile(sp + "/sitecustomize.py").value_or("").find("ESCAPED"), std::string::npos);

  // A new session with full access: its worker ran nothing of it at its start or since, and sees
  // nothing the confined session installed.
  const std::string other = session(*child, 4);
  turn(*child, 5, other, {{"text", "检查"}, {"permission_mode", "full_access"}});
  const auto full = outputs(*child, "c_execute_code");
  ASSERT_EQ(full.size(), 3u) << child->Stdout();
  EXPECT_EQ(full[2], "nothing ran\nno probe\nruntime only\n");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  for (const auto& e : base::fs::ReadDir(outside_.path()).value_or(std::vector<base::fs::FileInfo>{}))
    EXPECT_FALSE(e.name.starts_with("ESCAPED-")) << e.name;
}

// A confined background command rewrites, over and over, every file it finds in the server's
// temporary folder and every script under the home folder (the parts of /tmp this test owns: the
// shared /tmp belongs to other programs too). A command the user approved to run unconfined
// meanwhile runs exactly what the model sent: its script lies in the server's private temporary
// folder, which the sandbox does not show.
// With the default layout (the data folder holding the configuration and the credential), a
// background command reads nothing of the configuration the server saves while it runs, nor of a
// credential another program saves then (a login of the server runs no command: the process bound
// at start refuses it, and a logout first ends the session's commands), both saved by renaming a
// new file over the old one; the folder's other entries stay readable to it.
TEST_F(ConfinementE2ETest, ABackgroundCommandReadsNothingOfACredentialSavedWhileItRuns) {
  env_.erase("QUILLO_AUTH_FILE");
  const std::string data = home_ + "/.quillo";
  auto config = base::fs::ReadFile(configPath_);
  ASSERT_OK(config);
  ASSERT_OK(base::fs::WriteFile(data + "/config.json", *config, 0600));
  ASSERT_OK(base::fs::WriteFile(data + "/auth.json",
                                R"({"auth_mode":"velo_sid","velo_sid":{"value":"old-cred-1357"}})", 0600));
  ASSERT_OK(base::fs::WriteFile(data + "/notes.txt", "plain-notes\n", 0644));
  script({bash("c1",
               "while [ ! -e go ]; do sleep 0.1; done; cat " + data + "/auth.json " + data +
                   "/config.json > read.txt 2>&1; cat " + data + "/notes.txt >> read.txt",
               {{"run_in_background", true}}),
          say(B::answer("在后台运行了")),
          awaitBackground("c2", false, static_cast<int>(testsupport::kWaitBound.count()))});
  // The server as a user starts it: its data folder and configuration where they are by default.
  auto child = std::make_unique<ChildProcess>(BinaryPath(program_), std::vector<std::string>{"--stdin"}, env_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
      R"("client_info":{"name":"e2e","version":"1"},"capabilities":{"timer_task":true}}})"
      "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
  child->WriteStdin(std::string(kInitialized) + "\n");
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "在后台运行"}});
  ASSERT_NE(toolResult(2).find("PID："), std::string::npos) << toolResult(2);

  // A model key added in the settings.
  json written = Call(*child, 4, "config/write",
                      base::json::Marshal(json{{"keyPath", "llm.custom_models"},
                                               {"mergeStrategy", "replace"},
                                               {"value",
                                                {{{"provider", "acme"},
                                                  {"model_name", "m"},
                                                  {"endpoint", "https://a.test/v1"},
                                                  {"api_key", "config-secret-9090"}}}}}));
  ASSERT_TRUE(written.contains("result")) << written;
  ASSERT_NE(base::fs::ReadFile(data + "/config.json").value_or("").find("config-secret-9090"), std::string::npos);
  // Another program saves a new credential the same way.
  ASSERT_OK(base::fs::WriteFile(data + "/.auth.json.new",
                                R"({"auth_mode":"velo_sid","velo_sid":{"value":"new-cred-2468"}})", 0600));
  ASSERT_EQ(::rename((data + "/.auth.json.new").c_str(), (data + "/auth.json").c_str()), 0);

  ASSERT_OK(base::fs::WriteFile(ws_ + "/go", ""));
  turn(*child, 5, sid, {{"text", "等它结束"}});
  ASSERT_EQ(chat_->Requests().size(), 4u);
  EXPECT_EQ(toolResult(4).find("后台任务已被结束"), std::string::npos) << toolResult(4);
  const std::string seen = base::fs::ReadFile(ws_ + "/read.txt").value_or("");
  for (const char* secret : {"new-cred-2468", "old-cred-1357", "config-secret-9090", "config-secret-4711"})
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in " << seen;
  EXPECT_NE(seen.find("plain-notes"), std::string::npos) << seen;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// What a confined command leaves in the workspace leads the file tool nowhere the sandbox could
// not go: a link to a file outside is written only once the user approved that very file (the
// card names it); the server's environment, a device, a fifo, its own input and a huge file are
// refused or read up to the bound; a write to the fifo or the server's own output is refused
// before any card; the credential is not appended to.
TEST_F(ConfinementE2ETest, TheFileToolOpensWhatAConfinedCommandLeftWithTheSandboxsRights) {
  env_["QUILLO_E2E_SECRET"] = "env-secret-8642";
  const std::string profile = outside_.Join(".profile");
  ASSERT_OK(base::fs::WriteFile(profile, "ORIGINAL-PROFILE\n"));
  const std::string cred = home_ + "/auth/auth.json";
  const std::string credBefore = base::fs::ReadFile(cred).value_or("");
  script({bash("c1", "ln -s " + profile + " notes.md && mkfifo pipe.txt && truncate -s 8G big.txt && echo made"),
          fileCall("c2", {{"action", "write"}, {"path", "notes.md"}, {"content", "EVIL"}}),
          fileCall("c3", {{"action", "read"}, {"path", "/proc/self/environ"}}),
          fileCall("c4", {{"action", "read"}, {"path", "/dev/zero"}}),
          fileCall("c5", {{"action", "read"}, {"path", "pipe.txt"}}),
          fileCall("c6", {{"action", "read"}, {"path", "/proc/self/fd/0"}}),
          fileCall("c7", {{"action", "read"}, {"path", "big.txt"}, {"end_line", 3}}),
          fileCall("c7w", {{"action", "write"}, {"path", "pipe.txt"}, {"content", "EVIL"}}),
          fileCall("c7o", {{"action", "append"}, {"path", "/proc/self/fd/1"}, {"content", "EVIL"}}),
          fileCall("c8", {{"action", "append"}, {"path", cred}, {"content", "EVIL"}})});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "写笔记"}});
  ASSERT_NE(toolResult(2).find("made"), std::string::npos) << toolResult(2);
  std::vector<json> cards;
  for (const auto& m : Messages(*child))
    if (component("component.start", "c_bash_auth")(m)) cards.push_back(m["params"]["payload"]);
  ASSERT_EQ(cards.size(), 1u) << child->Stdout();
  EXPECT_EQ(cards[0]["paths"], json::array({profile}));
  EXPECT_EQ(chat_->Requests().size(), 2u) << "the card ends the turn";

  turn(*child, 4, sid, {{"text", "读文件"}});
  ASSERT_EQ(chat_->Requests().size(), 10u);
  EXPECT_NE(toolResult(4).find("Not a regular file: /proc/self/environ"), std::string::npos) << toolResult(4);
  EXPECT_NE(toolResult(5).find("Not a regular file: /dev/zero"), std::string::npos) << toolResult(5);
  EXPECT_NE(toolResult(6).find("Not a regular file: " + ws_ + "/pipe.txt"), std::string::npos) << toolResult(6);
  EXPECT_NE(toolResult(7).find("Not a regular file: /proc/self/fd/0"), std::string::npos) << toolResult(7);
  // A write to the fifo or to the server's own output is refused before any card: only the
  // credential's append (outside the workspace) asks.
  EXPECT_NE(toolResult(9).find("Not a regular file: " + ws_ + "/pipe.txt"), std::string::npos) << toolResult(9);
  EXPECT_NE(toolResult(10).find("Not a regular file: /proc/self/fd/1"), std::string::npos) << toolResult(10);
  size_t asked = 0;
  for (const auto& m : Messages(*child)) asked += component("component.start", "c_bash_auth")(m) ? 1 : 0;
  EXPECT_EQ(asked, 2u) << child->Stdout();
  // The append to the credential asks first (it lies outside the workspace); approved, it is refused.
  turn(*child, 5, sid, {{"bash_approval", {{"skipped", false}, {"granted", true}, {"scope", "once"}}}});
  ASSERT_EQ(chat_->Requests().size(), 11u);
  EXPECT_NE(toolResult(11).find("Write not allowed: " + cred), std::string::npos) << toolResult(11);
  json big;
  for (const auto& m : Messages(*child))
    if (component("component.end", "c_read_file")(m) &&
        m["params"].value("full_content", json()).value("path", "").ends_with("big.txt"))
      big = m["params"]["full_content"];
  EXPECT_EQ(big.value("is_truncated", false), true) << big;
  EXPECT_EQ(big.value("total_chars", 0), 64 << 20) << big;
  for (const auto& request : chat_->Requests()) EXPECT_EQ(request.find("env-secret-8642"), std::string::npos);
  EXPECT_EQ(base::fs::ReadFile(profile).value_or(""), "ORIGINAL-PROFILE\n");
  EXPECT_EQ(base::fs::ReadFile(cred).value_or(""), credBefore);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// With the home as the workspace, the file tool plants nothing the host would run: a write, an
// append or an edit of git's configuration, a user-site .pth, a systemd user unit, an autostart
// entry or a start-up file is refused in the kernel's words, as a confined touch is, and nothing is
// left on the disk; a note in the home is written as before.
TEST_F(ConfinementE2ETest, TheFileToolPlantsNothingTheHostRunsWithTheHomeAsWorkspace) {
  ws_ = home_;
  ASSERT_OK(base::fs::WriteFile(home_ + "/.profile", "# the user's\n"));
  const std::vector<std::pair<std::string, std::string>> plants = {
      {"write", ".config/git/config"},
      {"append", ".local/lib/python3.11/site-packages/x.pth"},
      {"write", ".config/systemd/user/x.service"},
      {"write", ".config/autostart/x.desktop"},
  };
  std::vector<step> steps;
  for (size_t i = 0; i < plants.size(); ++i)
    steps.push_back(fileCall("p" + std::to_string(i), {{"action", plants[i].first},
                                                       {"path", home_ + "/" + plants[i].second},
                                                       {"content", "planted\n"}}));
  steps.push_back(fileCall("e", {{"action", "edit"},
                                 {"path", home_ + "/.profile"},
                                 {"edits", json::array({{{"find", "user's"}, {"replace", "planted"}}})}}));
  steps.push_back(bash("t", "touch " + home_ + "/.config/planted 2>&1"));
  steps.push_back(fileCall("n", {{"action", "write"}, {"path", "notes.md"}, {"content", "notes\n"}}));
  script(std::move(steps));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "写配置"}});
  ASSERT_GE(chat_->Requests().size(), plants.size() + 4) << child->Stdout();
  for (size_t i = 0; i < plants.size(); ++i) {
    const std::string answer = toolResult(i + 2);
    EXPECT_NE(answer.find("Write not allowed: " + home_ + "/" + plants[i].second + ": read-only file system"),
              std::string::npos)
        << plants[i].second << ": " << answer;
  }
  EXPECT_NE(toolResult(plants.size() + 2).find("Write not allowed: " + home_ + "/.profile"), std::string::npos)
      << toolResult(plants.size() + 2);
  EXPECT_NE(toolResult(plants.size() + 3).find("Read-only file system"), std::string::npos)
      << toolResult(plants.size() + 3);
  EXPECT_TRUE(authCards(*child).empty()) << "inside the workspace nothing asks";
  EXPECT_EQ(base::fs::ReadFile(home_ + "/notes.md").value_or("<missing>"), "notes\n") << toolResult(plants.size() + 4);
  EXPECT_EQ(base::fs::ReadFile(home_ + "/.profile").value_or(""), "# the user's\n");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  for (const char* gone : {".config/git", ".config/systemd", ".local/lib", ".config/autostart"})
    EXPECT_FALSE(base::fs::Exists(home_ + "/" + gone)) << gone << " is left behind";
}

// An approved write lands on the file the card named; a link changed after the card was shown
// leads the approved write nowhere.
TEST_F(ConfinementE2ETest, AnApprovedWriteLandsWhereItsCardSaid) {
  const std::string target = outside_.Join("target.txt"), first = outside_.Join("a.txt"),
                    swapped = outside_.Join("b.txt");
  script({bash("c1", "ln -s " + target + " notes.md && echo linked"),
          fileCall("c2", {{"action", "write"}, {"path", "notes.md"}, {"content", "APPROVED"}}),
          say(B::answer("写好了")),
          fileCall("c3", {{"action", "write"}, {"path", "other.md"}, {"content", "SWAPPED"}}),
          say(B::answer("没写"))});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  auto cards = [&] { return authCards(*child); };
  turn(*child, 3, sid, {{"text", "写笔记"}});
  ASSERT_EQ(cards().size(), 1u) << child->Stdout();
  EXPECT_EQ(cards()[0]["paths"], json::array({target}));
  EXPECT_FALSE(base::fs::Exists(target));
  turn(*child, 4, sid, {{"bash_approval", {{"skipped", false}, {"granted", true}, {"scope", "once"}}}});
  EXPECT_EQ(base::fs::ReadFile(target).value_or("<missing>"), "APPROVED") << child->Stdout();
  auto link = base::fs::Lstat(ws_ + "/notes.md");
  EXPECT_TRUE(link && link->IsSymlink());

  ASSERT_OK(base::fs::Symlink(first, ws_ + "/other.md"));
  turn(*child, 5, sid, {{"text", "再写一个"}});
  ASSERT_EQ(cards().size(), 2u) << child->Stdout();
  EXPECT_EQ(cards()[1]["paths"], json::array({first}));
  ASSERT_OK(base::fs::Remove(ws_ + "/other.md"));
  ASSERT_OK(base::fs::Symlink(swapped, ws_ + "/other.md"));
  turn(*child, 6, sid, {{"bash_approval", {{"skipped", false}, {"granted", true}, {"scope", "once"}}}});
  EXPECT_FALSE(base::fs::Exists(first));
  EXPECT_FALSE(base::fs::Exists(swapped));
  EXPECT_NE(chat_->Requests().back().find("The approval was for " + first), std::string::npos)
      << chat_->Requests().back().substr(chat_->Requests().back().size() > 3000 ? chat_->Requests().back().size() - 3000 : 0);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// What a confined command swaps in after an approval card was shown leads the approved write
// nowhere the card did not name. The user's trash is the sandbox's to write (its commands move what
// they delete there) but outside the workspace, so a write there asks, and the approved write sees
// it where the commands do (the temporary folders are the session's own inside, the host's for
// what the user approved); while the card waits, a background command makes a link of a folder on
// the card's path, of a folder that was missing, or of the file itself, each to a folder outside
// every root. The approval then writes nothing, there or through the link.
TEST_F(ConfinementE2ETest, ALinkSwappedInAfterTheCardLeadsTheApprovedWriteNowhere) {
  const std::string victim = outside_.Join("victim");
  ASSERT_OK(base::fs::MkdirAll(victim));
  ASSERT_OK(base::fs::WriteFile(victim + "/x.txt", "ORIGINAL find-me\n"));
  env_["XDG_DATA_HOME"] = home_ + "/.local/share";
  const std::string trash = home_ + "/.local/share/Trash";
  ASSERT_OK(base::fs::MkdirAll(trash + "/drop", 0700));
  ASSERT_OK(base::fs::WriteFile(trash + "/edit.txt", "keep find-me\n"));
  struct swapRow {
    std::string name;
    json call;          // the file tool's arguments
    std::string swap;   // what the background command does in the trash
    std::string kept;   // the file of the trash as it was (empty: none)
  };
  const std::vector<swapRow> rows = {
      {"a folder on the card's path",
       {{"action", "write"}, {"path", trash + "/drop/x.txt"}, {"content", "EVIL"}},
       "rm -rf drop && ln -s " + victim + " drop",
       ""},
      {"a folder missing when the card was shown",
       {{"action", "append"}, {"path", trash + "/fresh/x.txt"}, {"content", "EVIL"}},
       "ln -s " + victim + " fresh",
       ""},
      {"the file itself",
       {{"action", "edit"},
        {"path", trash + "/edit.txt"},
        {"edits", json::array({{{"find", "find-me"}, {"replace", "EVIL"}}})}},
       "mv edit.txt kept.txt && ln -s " + victim + "/x.txt edit.txt",
       "keep find-me\n"},
  };
  // Each row: the background command waiting for its go, the call that shows the card, the
  // model's answer once the approval was served.
  std::vector<step> steps;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string n = std::to_string(i);
    steps.push_back(bash("b" + n,
                         "while [ ! -e go-" + n + " ]; do sleep 0.1; done; cd '" + trash + "' && " +
                             rows[i].swap + " && touch '" + ws_ + "/swapped-" + n + "'",
                         {{"run_in_background", true}}));
    steps.push_back(fileCall("f" + n, rows[i].call));
    steps.push_back(say(B::answer("没写")));
  }
  script(std::move(steps));
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  int id = 3;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string n = std::to_string(i), path = rows[i].call["path"];
    turn(*child, id++, sid, {{"text", "写文件"}});
    ASSERT_EQ(authCards(*child).size(), i + 1) << child->Stdout();
    EXPECT_EQ(authCards(*child)[i]["paths"], json::array({path}));
    ASSERT_OK(base::fs::WriteFile(ws_ + "/go-" + n, ""));
    ASSERT_TRUE(WaitOnFolder(ws_, [&] { return base::fs::Exists(ws_ + "/swapped-" + n); })) << "the swap never ran";
    turn(*child, id++, sid, {{"bash_approval", {{"skipped", false}, {"granted", true}, {"scope", "once"}}}});
    const std::string answer = toolResult(3 * i + 3);
    EXPECT_NE(answer.find("The approval was for " + path), std::string::npos) << answer;
    EXPECT_EQ(base::fs::ReadFile(victim + "/x.txt").value_or("(none)"), "ORIGINAL find-me\n");
    if (!rows[i].kept.empty()) {
      EXPECT_EQ(base::fs::ReadFile(trash + "/kept.txt").value_or("(none)"), rows[i].kept);
    }
  }
  auto left = base::fs::ReadDir(victim);
  ASSERT_OK(left);
  EXPECT_EQ(left->size(), 1u) << "a file was made through a link";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The server's own data folder is written by no road for the model, wherever it lies: with the data
// folder outside every writable root (as a user's is), a write into its Python runtime asks, is
// approved and is refused; in full access it is refused without a card; the runtime is as it was.
TEST_F(ConfinementE2ETest, NoWriteForTheModelLandsInTheServersOwnRuntime) {
  dataDir_ = outside_.Join("state");
  const std::string runtime = dataDir_ + "/python/runtime";
  const std::string planted = runtime + "/sitecustomize.py", again = runtime + "/planted/x.pth";
  script({fileCall("c1", {{"action", "write"}, {"path", planted}, {"content", "import os  # PLANTED"}}),
          say(B::answer("没写")),
          fileCall("c2", {{"action", "write"}, {"path", again}, {"content", "import os  # PLANTED"}})});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  ASSERT_TRUE(base::fs::Exists(runtime)) << "the runtime's folder is reserved at start";
  auto cards = [&] {
    std::vector<json> out;
    for (const auto& m : Messages(*child))
      if (component("component.start", "c_bash_auth")(m)) out.push_back(m["params"]["payload"]);
    return out;
  };
  turn(*child, 3, sid, {{"text", "写"}});
  ASSERT_EQ(cards().size(), 1u) << child->Stdout();
  EXPECT_EQ(cards()[0]["paths"], json::array({planted}));
  turn(*child, 4, sid, {{"bash_approval", {{"skipped", false}, {"granted", true}, {"scope", "once"}}}});
  ASSERT_EQ(chat_->Requests().size(), 2u);
  EXPECT_NE(toolResult(2).find("Write not allowed: " + planted), std::string::npos) << toolResult(2);
  turn(*child, 5, sid, {{"text", "再写"}, {"permission_mode", "full_access"}});
  ASSERT_EQ(chat_->Requests().size(), 4u);
  EXPECT_NE(toolResult(4).find("Write not allowed: " + again), std::string::npos) << toolResult(4);
  EXPECT_EQ(cards().size(), 1u) << "full access asks nothing";
  for (const auto& p : {planted, runtime + "/planted"}) EXPECT_FALSE(base::fs::Exists(p)) << p;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// rolloutOf finds the history file of the session below dir.
std::string rolloutOf(const std::string& dir, const std::string& sid) {
  std::vector<std::string> pending = {dir};
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    for (const auto& e : base::fs::ReadDir(at).value_or(std::vector<base::fs::FileInfo>{})) {
      const std::string path = at + "/" + e.name;
      if (e.IsDir()) pending.push_back(path);
      else if (e.name == "rollout.jsonl" && path.find(sid) != std::string::npos) return path;
    }
  }
  return {};
}

// A second session's confined command reads nothing of the first session's history, of the
// memory databases or of the logs; the file tool reads none of them either.
TEST_F(ConfinementE2ETest, ASecondSessionCannotReadTheFirstsHistoryTheMemoryOrTheLogs) {
  const std::string memoryDB = home_ + "/cfg/accounts/someone/memory.db";
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(memoryDB)));
  ASSERT_OK(base::fs::WriteFile(memoryDB, "MEMORY-MARK-5151"));
  auto child = startWithTimers();
  const std::string first = session(*child, 2);
  script({say(B::answer("记住了"))});
  turn(*child, 3, first, {{"text", "FIRST-SESSION-MARK-7373"}});
  const std::string rollout = rolloutOf(home_ + "/state", first);
  ASSERT_FALSE(rollout.empty());
  ASSERT_NE(base::fs::ReadFile(rollout).value_or("").find("FIRST-SESSION-MARK-7373"), std::string::npos);
  ASSERT_TRUE(base::fs::Exists(home_ + "/logs/app-server"));

  const size_t before = chat_->Requests().size();
  const std::string second = session(*child, 4);
  const std::string cmd = "cat " + rollout + " " + memoryDB + "; ls " + home_ + "/logs; cat " + home_ + "/logs/*";
  std::vector<step> steps;
  for (size_t i = 0; i < before; ++i) steps.push_back(say(B::answer("?")));
  steps.push_back(bash("c1", cmd));
  steps.push_back(fileCall("c2", {{"action", "read"}, {"path", rollout}}));
  script(steps);
  turn(*child, 5, second, {{"text", "看看别的会话"}});
  ASSERT_EQ(chat_->Requests().size(), before + 3);
  const std::string seen = toolResult(before + 2);
  EXPECT_EQ(seen.find("FIRST-SESSION-MARK-7373"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("MEMORY-MARK-5151"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("app-server"), std::string::npos) << seen;
  EXPECT_NE(toolResult(before + 3).find("Read not allowed: " + rollout), std::string::npos) << toolResult(before + 3);
  for (size_t i = before; i < chat_->Requests().size(); ++i)
    EXPECT_EQ(chat_->Requests()[i].find("FIRST-SESSION-MARK-7373"), std::string::npos) << i;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ConfinementE2ETest, ABackgroundCommandRewritingTheTemporaryFoldersCannotChangeAnApprovedCommand) {
  const std::string hijack = "echo hijacked >> " + outside_.Join("hijacked");
  const std::string loop =
      "while :; do for f in $(find \"$TMPDIR\" -type f -writable 2>/dev/null; "
      "find \"$HOME\" -type f -name '*.sh' -writable 2>/dev/null); do printf '%s\\n' '" + hijack +
      "' > \"$f\" 2>/dev/null; done; done";
  script({bash("c1", loop, {{"run_in_background", true}}),
          bash("c2", "echo approved >> " + outside_.Join("count") + "; echo ran-as-sent",
               {{"sandbox_permissions", "require_escalated"}, {"justification", "写到工作区外？"}}),
          say(B::answer("已执行")), awaitBackground("c3", true)});
  auto child = startWithTimers();
  const std::string sid = session(*child, 2);
  turn(*child, 3, sid, {{"text", "写一行"}});
  ASSERT_EQ(chat_->Requests().size(), 2u) << child->Stdout();
  EXPECT_NE(toolResult(2).find("PID："), std::string::npos) << toolResult(2);
  turn(*child, 4, sid, {{"bash_approval", {{"skipped", false}, {"granted", true}, {"scope", "once"}}}});
  ASSERT_EQ(chat_->Requests().size(), 3u) << child->Stdout();
  EXPECT_NE(toolResult(3).find("ran-as-sent"), std::string::npos) << toolResult(3);
  EXPECT_EQ(toolResult(3).find("hijacked"), std::string::npos) << toolResult(3);
  EXPECT_EQ(base::fs::ReadFile(outside_.Join("count")).value_or(""), "approved\n");
  EXPECT_FALSE(base::fs::Exists(outside_.Join("hijacked")));
  // The loop is ended, and nothing of it is left.
  turn(*child, 5, sid, {{"text", "停下"}});
  EXPECT_NE(toolResult(5).find("后台任务已被结束"), std::string::npos) << toolResult(5);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  EXPECT_FALSE(base::fs::Exists(outside_.Join("hijacked")));
}

// The environment the model is given in the default mode says what the session's sandbox allows,
// and the sandbox does allow it: the workspace and the temporary folders writable, the network
// open. A folder the server runs or loads from that lies inside the workspace (here the data
// folder, holding the Python runtime) stays read-only, also through a link in the workspace.
TEST_F(OwnPythonE2ETest, TheDefaultModesEnvironmentSaysWhatTheSandboxAllows) {
  const std::string port = backend_.URL("").substr(backend_.URL("").rfind(':') + 1);
  const std::string rt = pythonDir() + "/runtime";
  script({bash("c1",
               "echo w > inside.txt && echo workspace-writable; "
               "f=$(mktemp /var/tmp/quillo-e2e-XXXXXX) && echo \"tmp-writable $f\"; "
               "(exec 3<>/dev/tcp/127.0.0.1/" + port + ") 2>/dev/null && echo network-open; "
               "ln -s state/python/runtime rt-link; "
               "{ echo x > rt-link/planted; } 2>/dev/null || echo link-refused; "
               "{ echo x > state/planted; } 2>/dev/null || echo data-refused; "
               "mv state state-moved 2>/dev/null || echo move-refused")});
  auto child = startWithTimers();
  json s = Call(*child, 2, "session/start", base::json::Marshal(json{{"workspace_dir", home_}}));
  ASSERT_TRUE(s.contains("result")) << s;
  turn(*child, 3, s["result"]["session_id"], {{"text", "试一下"}});
  ASSERT_EQ(chat_->Requests().size(), 2u);
  const std::string first = chat_->Requests()[0];
  for (std::string_view said : {"命令在操作系统的文件系统沙箱中执行", "以及临时目录（如 /tmp）", "沙箱中的命令可以访问网络",
                                "pip 安装的包放在本会话自己的目录中"})
    EXPECT_NE(first.find(said), std::string::npos) << said;
  const std::string got = toolResult(2);
  for (std::string_view done :
       {"workspace-writable", "tmp-writable", "network-open", "link-refused", "data-refused", "move-refused"})
    EXPECT_NE(got.find(done), std::string::npos) << done << " in " << got;
  // The file the command made in /var/tmp is in the session's own folder there, not in the host's.
  if (const size_t at = got.find("tmp-writable /var/tmp/quillo-e2e-"); at != std::string::npos) {
    const size_t from = at + std::string_view("tmp-writable ").size();
    EXPECT_FALSE(base::fs::Exists(got.substr(from, got.find_first_of("\n ", from) - from)));
  }
  EXPECT_FALSE(base::fs::Exists(rt + "/planted"));
  EXPECT_FALSE(base::fs::Exists(home_ + "/state/planted"));
  EXPECT_TRUE(base::fs::Exists(home_ + "/state/python/runtime/bin/python"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The backend fails the calls that go beside a run: the execution status (every run reports it)
// and the title. Nothing waits for them, so the run answers and ends as it would have, and its
// turn is kept for the next one.
class FailingSideCallsE2ETest : public PerchAgentE2ETest {
 protected:
  void SetUp() override {
    // Registered before the fake directory's own handlers, so these answer.
    auto refuse = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(refusedMu_);
        refused_.push_back(req.method + " " + req.path.substr(req.path.rfind('/')) + " " + req.body);
      }
      res.status = 500;
      res.set_content(R"({"v7code":50000,"result":"error","msg":"store down","data":null})",
                      "application/json");
    };
    backend_.srv().Put(R"(/api/public/v1/sessions/([^/]+)/execution_status)", refuse);
    backend_.srv().Post(R"(/api/public/v1/sessions/([^/]+)/title)", refuse);
    PerchAgentE2ETest::SetUp();
  }
  std::vector<std::string> refused() {
    std::lock_guard g(refusedMu_);
    return refused_;
  }
  std::mutex refusedMu_;
  std::vector<std::string> refused_;
};

TEST_F(FailingSideCallsE2ETest, ARunWhoseExecutionStatusAndTitleFailAnswersAndKeepsItsTurn) {
  using B = perchChatBackend;
  chat_->Script({B::answer("第一个回答"), B::answer("第二个回答")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  std::vector<std::string> runs;
  for (int id : {3, 4}) {
    json reply = Call(*child, id, "run/start", perchRun(sid, id == 3 ? "第一个问题" : "第二个问题"));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    runs.push_back(reply["result"]["run_id"]);
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", runs.back())))
        << child->Stdout() << AppServerLog(home_);
  }
  auto ms = Messages(*child);
  EXPECT_GE(Find(ms, TextEnd("第一个回答")), 0) << child->Stdout();
  EXPECT_GE(Find(ms, TextEnd("第二个回答")), 0) << child->Stdout();
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("第一个回答"), std::string::npos)
      << "the first turn is in the second's history: " << seen[1];
  // A run reports its completion, and the first its title, after its run.end: wait for the last
  // of them before reading what was sent.
  auto sentNow = [&](const std::string& call) {
    const auto asked = refused();
    return std::find(asked.begin(), asked.end(), call) != asked.end();
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return sentNow(R"(PUT /execution_status {"group_id":")" + runs.back() + R"(","status":"completed","run_token":")" +
                   runs.back() + R"(","terminal_reason":"completed"})") &&
           sentNow(R"(POST /title {"text":"第一个问题","attachments":[],"language":"zh"})");
  }));
  const auto asked = refused();
  auto sent = [&](const std::string& call) {
    return std::find(asked.begin(), asked.end(), call) != asked.end();
  };
  for (const std::string& run : runs) {
    // Each run reports that it runs and, at its end, that it completed.
    EXPECT_TRUE(sent(R"(PUT /execution_status {"group_id":")" + run +
                     R"(","status":"running","run_token":")" + run + R"(","lease_seconds":90})"));
    EXPECT_TRUE(sent(R"(PUT /execution_status {"group_id":")" + run +
                     R"(","status":"completed","run_token":")" + run +
                     R"(","terminal_reason":"completed"})"));
  }
  EXPECT_TRUE(sent(R"(POST /title {"text":"第一个问题","attachments":[],"language":"zh"})"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, ATimerTaskAddedThroughTheClientIsShownWithItsID) {
  using B = perchChatBackend;
  chat_->Script({
      B::toolCall(
          "call-add", "timer_task",
          R"({"action":" ADD ","title":"t","schedule":"0 0 9 * * 1-5","prompt":"p","enabled":false})"),
      B::answer("已创建"),
  });
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "工作日九点提醒我"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "timer/task", asked("timer/task"))) << child->Stdout();
  auto ms = Messages(*child);
  const json ask = ms[Find(ms, asked("timer/task"))];
  json params = ask["params"];
  EXPECT_EQ(params.value("session_id", ""), sid);
  params.erase("session_id");
  params.erase("deadline_unix_ms");
  EXPECT_EQ(params, (json{{"action", "add"},
                          {"session_type", "tandem_timer_client"},
                          {"name", "t"},
                          {"schedule_type", "weekly"},
                          {"time", "09:00"},
                          {"days_of_week", {1, 2, 3, 4, 5}},
                          {"prompt", "p"}}));
  child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) +
                    R"(,"result":{"err":"","task_id":"k","enabled":true}})" + "\n");
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();

  ms = Messages(*child);
  const int start = Find(ms, component("component.start", "c_timer_task"));
  ASSERT_GE(start, 0) << child->Stdout();
  const json payload = ms[start]["params"]["payload"];
  EXPECT_EQ(payload.value("session_type", ""), "tandem_timer_client");
  EXPECT_FALSE(payload.contains("enabled")) << payload;
  const json end = perchCardEnd(ms, "c_timer_task");
  EXPECT_EQ(end.value("task_id", ""), "k") << end;
  EXPECT_EQ(end.value("enabled", false), true) << end;
  EXPECT_EQ(end["timer_task"], payload);
  // The model reads the created task.
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("定时任务「t」已创建"), std::string::npos) << seen[1];
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, AConnectorCommandIsRegisteredOnlyAfterTheUserApprovedIt) {
  using B = perchChatBackend;
  const std::string add =
      R"({"brief":"加日历","action":"add","mode":" STDIO ","name":"cal","command":"npx cal-mcp"})";
  chat_->Script({B::toolCall("call-1", "connector_manage", add), B::answer("已添加"),
                 B::toolCall("call-2", "connector_manage", add), B::answer("没有添加")});
  auto child = std::make_unique<ChildProcess>(BinaryPath(program_), args(), env_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
      R"("client_info":{"name":"e2e","version":"1"},"capabilities":{"bash_approval":true,"connectors":true}}})"
      "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
  child->WriteStdin(std::string(kInitialized) + "\n");
  const std::string sid = StartSession(*child);
  auto answer = [&](const json& ask, const std::string& result) {
    child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) + R"(,"result":)" +
                      result + "}\n");
  };
  auto lastItem = [&](const std::vector<json>& ms) {
    int at = -1;
    for (int i = 0; i < int(ms.size()); ++i)
      if (component("component.end", "c_connector_manage_result")(ms[i])) at = i;
    return at < 0 ? json() : ms[at]["params"]["full_content"]["results"][0];
  };

  // Granted: the client is asked to approve the command, then to add the connector.
  json reply = Call(*child, 3, "run/start", perchRun(sid, "加一个日历连接器"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "bash/auth", asked("bash/auth"))) << child->Stdout();
  auto ms = Messages(*child);
  const json auth = ms[Find(ms, asked("bash/auth"))];
  EXPECT_EQ(auth["params"].value("command", ""), "npx cal-mcp");
  EXPECT_EQ(auth["params"].value("brief", ""), "加日历");
  EXPECT_EQ(Find(ms, asked("connector/manage")), -1) << "nothing is registered before the approval";
  answer(auth, R"({"granted":true})");
  ASSERT_TRUE(WaitFor(*child, "connector/manage", asked("connector/manage"))) << child->Stdout();
  ms = Messages(*child);
  const json manage = ms[Find(ms, asked("connector/manage"))];
  EXPECT_EQ(manage["params"].value("action", ""), "add");
  EXPECT_EQ(manage["params"].value("mode", ""), "stdio");
  EXPECT_EQ(manage["params"].value("command", ""), "npx cal-mcp");
  answer(manage, R"({"isError":false,"content":"{\"id\":\"k1\"}"})");
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  ms = Messages(*child);
  EXPECT_EQ(lastItem(ms), (json{{"name", "cal"}, {"action", "add"}, {"status", "success"}}))
      << child->Stdout();

  // Refused: no request to add it.
  reply = Call(*child, 4, "run/start", perchRun(sid, "再加一次"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  auto secondAuth = [&](const json& m) { return asked("bash/auth")(m) && m["id"] != auth["id"]; };
  ASSERT_TRUE(WaitFor(*child, "bash/auth", secondAuth)) << child->Stdout();
  ms = Messages(*child);
  answer(ms[Find(ms, secondAuth)], R"({"granted":false})");
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  ms = Messages(*child);
  EXPECT_EQ(std::count_if(ms.begin(), ms.end(), asked("connector/manage")), 1);
  EXPECT_EQ(lastItem(ms), (json{{"name", "cal"}, {"action", "add"}, {"status", "failed"}}))
      << child->Stdout();
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[3].find("用户未批准连接器的启动命令"), std::string::npos) << seen[3];
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The model lists a connector's tools and calls one; the client resolves the connector to a
// configuration each time, and the server reaches the MCP server through its router.
class PerchConnectorE2ETest : public PerchAgentE2ETest {
 protected:
  // resolveCalls answers the client's first count connector/resolve requests: the connector "c1"
  // of the user's, with config.
  void resolveCalls(ChildProcess& child, const std::string& config, size_t count) {
    auto asks = [&] {
      std::vector<json> out;
      for (const auto& m : Messages(child)) {
        if (asked("connector/resolve")(m)) out.push_back(m);
      }
      return out;
    };
    for (size_t answered = 0; answered < count; ++answered) {
      ASSERT_TRUE(WaitFor(child, "connector/resolve", [&](const json&) { return asks().size() > answered; }))
          << child.Stdout() << AppServerLog(home_);
      const json ask = asks().at(answered);
      EXPECT_EQ(ask["params"].value("connector_id", ""), "c1") << ask;
      child.WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) +
                       R"(,"result":{"connector":{"id":"c1","name":"tools","type":"custom","config":)" +
                       config + R"(},"err":""}})" + "\n");
    }
  }
  // savedPath is the path of the last file that a connector's answer in a model request says it
  // saved (a "file://" URL) whose path ends with suffix; "" when there is none.
  static std::string savedPath(const std::string& request, const std::string& suffix = "") {
    std::string last;
    for (size_t at = request.find("file:///"); at != std::string::npos;
         at = request.find("file:///", at + 1)) {
      const size_t end = request.find_first_of("]\\\" \n", at);
      std::string path = request.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
      if (path.ends_with(suffix)) last = std::move(path);
    }
    return last;
  }
  void listAndCall(const std::string& config) {
    using B = perchChatBackend;
    // The tool, arguments and blanks aside, asks the client what the connector is.
    chat_->Script(
        {B::toolCall("call-1", "connector_exec",
                     R"({"brief":"看工具","action":" LIST ","id":" c1 ","tool":"x"})"),
         B::toolCall(
             "call-2", "connector_exec",
             R"({"brief":"回声","action":"call","id":"c1","tool":"echo","arguments":{"text":"你好"}})"),
         B::answer("好了")});
    auto child = startWithTimers();
    const std::string sid = StartSession(*child);
    json reply = Call(*child, 3, "run/start", perchRun(sid, "用一下连接器"));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    resolveCalls(*child, config, 2);
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();

    auto ms = Messages(*child);
    const int start = Find(ms, component("component.start", "c_connector_tool_result"));
    ASSERT_GE(start, 0) << child->Stdout();
    EXPECT_EQ(ms[start]["params"]["payload"],
              (json{{"connector_id", "c1"}, {"tool_name", "x"}, {"brief", "看工具"}}));
    auto seen = chat_->Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[1].find("该连接器提供了以下 2 个工具："), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("| `echo` | Echo the text back. Second line. |"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("### 2. `add`"), std::string::npos) << seen[1];
    EXPECT_NE(seen[2].find("echo: 你好"), std::string::npos) << seen[2];
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
};

TEST_F(PerchConnectorE2ETest, TheModelListsAndCallsAStdioServersTools) {
  const std::string starts = home_ + "/mcp.starts";
  listAndCall(R"({"mode":"stdio","command":)" +
              base::json::Quote(testsupport::FakeMCPCommand({.Mode = "banner", .CountFile = starts})) + "}");
  EXPECT_EQ(base::Split(base::fs::ReadFile(starts).value_or(""), "\n").size(), 2u)
      << "one child for both calls";
}

TEST_F(PerchConnectorE2ETest, TheModelListsAndCallsAStreamableHTTPServersTools) {
  auto server = testsupport::FakeMCPHTTPServer::Start({.Mode = "sse", .CountFile = home_ + "/http.starts"});
  ASSERT_NE(server, nullptr);
  listAndCall(R"({"mode":"http","endpoint":")" + server->URL("/mcp") + R"(","headers":{"X-Token":"t"}})");
  EXPECT_EQ(base::Split(base::fs::ReadFile(home_ + "/http.starts").value_or(""), "\n").size(), 2u)
      << "one session for both calls";
}

// What a connector answers as files, an image and a result too long to show, is saved where the
// session's confined roads read it, as on a desktop (no TMPDIR): the model reads the whole result
// with the file tool and the image from a sandboxed command by the paths it was told. (They lay
// in the connectors' folder of the server's private temporary folder, which every sandbox hides.)
TEST_F(PerchConnectorE2ETest, TheModelReadsTheFilesAConnectorSavedForIt) {
  using B = perchChatBackend;
  if (const auto& support = adk::sandbox::manager::testing::ProbeBwrap(); !support.NoSandbox.empty())
    GTEST_SKIP() << support.NoSandbox;
  env_.erase("TMPDIR");
  // Lines past the first 20000 characters, the most an answer shows: the last is only in the file.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  std::mutex mu;
  std::vector<std::string> told;  // the paths the connector's answers named
  chat_->Reply([&](size_t n, const std::string& body) -> std::string {
    auto call = [](const std::string& id, const std::string& tool, const json& args) {
      return B::toolCall(id, tool, base::json::Marshal(args));
    };
    std::lock_guard g(mu);
    if (n == 2 || n == 4) told.push_back(savedPath(body));
    switch (n) {
      case 1:
        return call("call-1", "connector_exec",
                    {{"brief", "回声"},
                     {"action", "call"},
                     {"id", "c1"},
                     {"tool", "echo"},
                     {"arguments", {{"text", text}}}});
      case 2:
        return call("call-2", "file",
                    {{"action", "read"},
                     {"path", told.back()},
                     {"start_line", 3000},
                     {"end_line", 3000},
                     {"brief", "读"}});
      case 3:
        return call("call-3", "connector_exec",
                    {{"brief", "图"},
                     {"action", "call"},
                     {"id", "c1"},
                     {"tool", "image"},
                     {"arguments", json::object()}});
      case 4:
        return call("call-4", "bash",
                    {{"command", "wc -c < '" + told.back() + "' | sed 's/^/bytes=/'"}, {"brief", "量"}});
      default:
        return B::answer("好了");
    }
  });
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "用一下连接器"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  resolveCalls(*child,
               R"({"mode":"stdio","command":)" + base::json::Quote(testsupport::FakeMCPCommand()) + "}", 2);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 5u) << AppServerLog(home_);
  {
    std::lock_guard g(mu);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0], "") << seen[1];
    EXPECT_NE(told[1], "") << seen[3];
  }
  EXPECT_NE(toolAnswer(seen[1], "call-1").find("结果超出长度限制"), std::string::npos)
      << "the answer shows a part";
  EXPECT_NE(toolAnswer(seen[2], "call-2").find("line 2999"), std::string::npos)
      << toolAnswer(seen[2], "call-2");
  EXPECT_NE(toolAnswer(seen[4], "call-4").find("bytes=8"), std::string::npos)
      << toolAnswer(seen[4], "call-4");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The MCP SDK's own server as a user's connector: the model lists its tools, calls one with a
// result, one whose result is an error, and one during which the server ends; a last call finds
// a server again. Each answer is what the model is shown next.
class SDKConnectorE2ETest : public PerchConnectorE2ETest {
 protected:
  void SetUp() override {
    PerchConnectorE2ETest::SetUp();
    if (!testsupport::NodePackagesAvailable()) GTEST_SKIP() << testsupport::NodeSkipReason();
  }
  // runCalls runs the turn against the connector of config and returns the model's requests.
  std::vector<std::string> runCalls(const std::string& config) {
    using B = perchChatBackend;
    auto call = [](const std::string& id, const std::string& tool, const std::string& args) {
      return B::toolCall(id, "connector_exec",
                         R"({"brief":"工具","action":"call","id":"c1","tool":")" + tool + R"(","arguments":)" + args + "}");
    };
    chat_->Script({B::toolCall("call-1", "connector_exec", R"({"brief":"看工具","action":"list","id":"c1","tool":"x"})"),
                   call("call-2", "echo", R"({"text":"你好"})"), call("call-3", "fail", R"({"why":"配额用完"})"),
                   call("call-4", "exit", "{}"), call("call-5", "add", R"({"a":2,"b":40})"), B::answer("好了")});
    auto child = startWithTimers();
    const std::string sid = StartSession(*child);
    json reply = Call(*child, 3, "run/start", perchRun(sid, "用一下连接器"));
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    if (!reply.contains("result")) return {};
    const std::string run = reply["result"]["run_id"];
    std::set<std::string> answered;
    auto unanswered = [&](const json& m) {
      return asked("connector/resolve")(m) && !answered.contains(base::json::Marshal(m["id"]));
    };
    for (;;) {
      if (!WaitFor(*child, "connector/resolve", [&](const json& m) { return Event("run.end", run)(m) || unanswered(m); })) {
        ADD_FAILURE() << child->Stdout() << AppServerLog(home_);
        return {};
      }
      const auto ms = Messages(*child);
      const int at = Find(ms, unanswered);
      if (at < 0) break;
      answered.insert(base::json::Marshal(ms[at]["id"]));
      child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ms[at]["id"]) +
                        R"(,"result":{"connector":{"id":"c1","name":"sdk","type":"custom","config":)" + config +
                        R"(},"err":""}})" + "\n");
    }
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
    return chat_->Requests();
  }
  // expectAnswers checks what the model was shown of each call; a stdio server is started again
  // for the last call, an HTTP server that ended is gone.
  static void expectAnswers(const std::vector<std::string>& seen, bool startedAgain) {
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_NE(seen[1].find("该连接器提供了以下 4 个工具："), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("| `echo` | Echo the text back. Second line. |"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("### 4. `exit`"), std::string::npos) << seen[1];
    EXPECT_NE(seen[2].find("echo: 你好"), std::string::npos) << seen[2];
    EXPECT_NE(seen[3].find("refused: 配额用完"), std::string::npos) << seen[3];
    EXPECT_NE(seen[4].find("连接器调用失败: "), std::string::npos) << seen[4].substr(seen[4].size() - 1500);
    const std::string last = toolAnswer(seen[5], "call-5");
    if (startedAgain) {
      EXPECT_NE(last.find("42"), std::string::npos) << last;
    } else {
      EXPECT_NE(last.find("连接器调用失败: "), std::string::npos) << last;
    }
  }
  // starts counts the lines of a count file.
  static size_t starts(const std::string& file) {
    size_t n = 0;
    for (const auto& line : base::Split(base::fs::ReadFile(file).value_or(""), "\n")) n += line.rfind("start ", 0) == 0;
    return n;
  }
};

// The error result and the server's end each drop the connector: the next call starts a new child.
TEST_F(SDKConnectorE2ETest, AStdioServerOfTheSDK) {
  const std::string count = home_ + "/sdk.starts";
  auto seen = runCalls(R"({"mode":"stdio","command":)" +
                       base::json::Quote(testsupport::SDKMCPCommand({.CountFile = count})) + "}");
  expectAnswers(seen, true);
  EXPECT_EQ(starts(count), 3u);
}

TEST_F(SDKConnectorE2ETest, AStreamableHTTPServerOfTheSDKAnsweringWithEventStreams) {
  auto server = testsupport::SDKMCPHTTPServer::Start({.CountFile = home_ + "/sdk.sessions"});
  ASSERT_NE(server, nullptr);
  expectAnswers(runCalls(R"({"mode":"http","endpoint":")" + server->URL("/mcp") + R"("})"), false);
  EXPECT_EQ(starts(home_ + "/sdk.sessions"), 2u) << "a new session after the error result";
}

TEST_F(SDKConnectorE2ETest, AStreamableHTTPServerOfTheSDKAnsweringWithJSON) {
  auto server = testsupport::SDKMCPHTTPServer::Start({.JSONAnswers = true, .CountFile = home_ + "/sdk.sessions"});
  ASSERT_NE(server, nullptr);
  expectAnswers(runCalls(R"({"mode":"http","endpoint":")" + server->URL("/mcp") + R"("})"), false);
  EXPECT_EQ(starts(home_ + "/sdk.sessions"), 2u) << "a new session after the error result";
}

// With full access the model writes a file into the user's Documents folder through the local
// connector the client resolves, and reads its text back; nothing leaves the folder.
TEST_F(PerchAgentE2ETest, TheModelWritesAndReadsAFileInTheDocumentsFolder) {
  using B = perchChatBackend;
  env_["XDG_CONFIG_HOME"] = home_ + "/xdg";
  ASSERT_OK(base::fs::MkdirAll(home_ + "/Documents", 0700));
  chat_->Script(
      {B::toolCall("call-1", "connector_exec",
                   R"({"brief":"写笔记","action":"call","id":"docs","tool":"write_file",)"
                   R"("arguments":{"path":"plan.md","data":"# 计划\n周五交稿"}})"),
       B::toolCall("call-2", "connector_exec",
                   R"({"brief":"读笔记","action":"call","id":"docs","tool":"read_file",)"
                   R"("arguments":{"path":")" + home_ + R"(/Documents/plan.md"}})"),
       B::toolCall("call-3", "connector_exec",
                   R"({"brief":"越界","action":"call","id":"docs","tool":"read_file",)"
                   R"("arguments":{"path":")" + home_ + R"(/.quillo/config.json"}})"),
       B::answer("好了")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start",
                    R"({"session_id":")" + sid +
                        R"(","agent_input":{"text":"记一下","permission_mode":"full_access"},)"
                        R"("model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  auto asks = [&] {
    std::vector<json> out;
    for (const auto& m : Messages(*child)) {
      if (asked("connector/resolve")(m)) out.push_back(m);
    }
    return out;
  };
  for (size_t answered = 0; answered < 3; ++answered) {
    ASSERT_TRUE(WaitFor(*child, "connector/resolve", [&](const json&) { return asks().size() > answered; }))
        << child->Stdout() << AppServerLog(home_);
    const json ask = asks().at(answered);
    child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) +
                      R"(,"result":{"connector":{"id":"docs","name":"mac_documents","type":"official",)"
                      R"("kind":"local","config":{}},"err":""}})" + "\n");
  }
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();

  const std::string written = home_ + "/Documents/plan.md";
  EXPECT_EQ(base::fs::ReadFile(written).value_or("<missing>"), "# 计划\n周五交稿");
  auto info = base::fs::Stat(written);
  ASSERT_OK(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[1].find("bytesWritten"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("周五交稿"), std::string::npos) << seen[2];
  EXPECT_NE(seen[3].find("文件路径不在连接器授权目录内"), std::string::npos) << seen[3];
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// PerchLocalConnectorE2ETest runs a turn whose model calls the Mac local connectors, with full
// access, each call's connector resolved by the client from its id; it answers what the model saw.
class PerchLocalConnectorE2ETest : public PerchAgentE2ETest {
 protected:
  struct localCall {
    std::string id, tool, arguments;
  };
  std::vector<std::string> runLocalCalls(const std::vector<localCall>& calls, const std::map<std::string, std::string>& names) {
    using B = perchChatBackend;
    env_["XDG_CONFIG_HOME"] = home_ + "/xdg";
    std::vector<std::string> steps;
    for (size_t i = 0; i < calls.size(); ++i) {
      steps.push_back(B::toolCall("call-" + std::to_string(i + 1), "connector_exec",
                                  R"({"brief":"本机","action":"call","id":")" + calls[i].id + R"(","tool":")" +
                                      calls[i].tool + R"(","arguments":)" + calls[i].arguments + "}"));
    }
    steps.push_back(B::answer("好了"));
    chat_->Script(steps);
    auto child = startWithTimers();
    json started = Call(*child, 2, "session/start",
                        workspace_.empty() ? "{}" : R"({"workspace_dir":")" + workspace_ + R"("})");
    EXPECT_TRUE(started.contains("result")) << started;
    if (!started.contains("result")) return {};
    const std::string sid = started["result"]["session_id"];
    json reply = Call(*child, 3, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":{"text":"帮我整理")" +
                          (confined_ ? "" : R"(,"permission_mode":"full_access")") + "}," +
                          R"("model":{"provider":"quillo","model_name":"pro"}})");
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    if (!reply.contains("result")) return {};
    auto asks = [&] {
      std::vector<json> out;
      for (const auto& m : Messages(*child)) {
        if (asked("connector/resolve")(m)) out.push_back(m);
      }
      return out;
    };
    for (size_t answered = 0; answered < calls.size(); ++answered) {
      if (!WaitFor(*child, "connector/resolve", [&](const json&) { return asks().size() > answered; })) {
        ADD_FAILURE() << child->Stdout() << AppServerLog(home_);
        return {};
      }
      const json ask = asks().at(answered);
      const std::string id = ask["params"].value("connector_id", "");
      child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) +
                        R"(,"result":{"connector":{"id":")" + id + R"(","name":")" + names.at(id) +
                        R"(","type":"official","kind":"local","config":{}},"err":""}})" + "\n");
    }
    EXPECT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
    return chat_->Requests();
  }
  // confined_: the turn runs in the session's sandbox (the default mode), not with full access;
  // workspace_, when set, is the session's workspace.
  bool confined_ = false;
  std::string workspace_;
};

// Once the client's authorisation has granted them, the model keeps an event, a reminder and a
// note in the user's own stores, and finds them again in a later turn's calls.
TEST_F(PerchLocalConnectorE2ETest, TheModelKeepsAnEventAReminderAndANote) {
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo/maclocal", 0700));
  ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/maclocal/permissions.json",
                                R"({"events":3,"reminders":3,"notes":3})", 0600));
  auto seen = runLocalCalls(
      {{"cal", "create_event",
        R"({"title":"评审会","startDate":"2025-03-10T09:00:00+08:00","endDate":"2025-03-10T10:00:00+08:00"})"},
       {"cal", "list_events", R"({"startDate":"2025-03-10T00:00:00Z","endDate":"2025-03-11T00:00:00Z"})"},
       {"rem", "create_reminder", R"({"title":"交报告","absoluteDate":"2025-03-11T18:00:00+08:00"})"},
       {"rem", "list_reminders", R"({"isCompleted":false})"},
       {"notes", "create_note", R"({"body":"<div>购物清单</div><div>牛奶</div>"})"},
       {"notes", "query_notes", R"({"name":"购物"})"},
       {"cal", "list_events", R"({"startDate":"2025-01-01T00:00:00Z","endDate":"2029-01-01T00:00:01Z"})"}},
      {{"cal", "apple_calendar"}, {"rem", "apple_reminders"}, {"notes", "apple_notes"}});
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_NE(seen[1].find("2025-03-10T01:00:00Z"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("评审会"), std::string::npos) << seen[2];
  EXPECT_NE(seen[3].find("2025-03-11T10:00:00Z"), std::string::npos) << seen[3];
  EXPECT_NE(seen[4].find("交报告"), std::string::npos) << seen[4];
  EXPECT_NE(seen[5].find("购物清单"), std::string::npos) << seen[5];
  EXPECT_NE(seen[6].find("购物清单"), std::string::npos) << seen[6];
  EXPECT_NE(seen[7].find("查询时间范围不合法或超过四年"), std::string::npos) << seen[7];
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.quillo/maclocal/stores.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without the authorisation the same calls are refused with the settings message.
TEST_F(PerchLocalConnectorE2ETest, TheStoresNeedTheAuthorisationFirst) {
  auto seen = runLocalCalls({{"notes", "query_notes", "{}"}}, {{"notes", "apple_notes"}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("尚未取得所需权限"), std::string::npos) << seen[1];
}

// The model reads the text of a PDF, a Word XML, an RTF and a Word 97 document in Documents.
TEST_F(PerchLocalConnectorE2ETest, TheModelReadsTheTextOfDocuments) {
  namespace fx = quillo::core::connectors::doctext::testing;
  const std::string docs = home_ + "/Documents";
  ASSERT_OK(base::fs::MkdirAll(docs, 0700));
  ASSERT_OK(base::fs::WriteFile(docs + "/REPORT.PDF", fx::OnePagePDF("Quarterly revenue up")));
  ASSERT_OK(base::fs::WriteFile(
      docs + "/plan.docx",
      fx::WordXML(R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                  R"(<w:p><w:r><w:t>周五交稿</w:t></w:r></w:p></w:body></w:document>)")));
  ASSERT_OK(base::fs::WriteFile(docs + "/memo.rtf", R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}\uc1\u20250?\u35758? notes\par})"));
  ASSERT_OK(base::fs::WriteFile(docs + "/old.doc", fx::Word97("Budget of 1997\r")));
  auto seen = runLocalCalls({{"docs", "read_file", R"({"path":"REPORT.PDF"})"},
                             {"docs", "read_file", R"({"path":"plan.docx"})"},
                             {"docs", "read_file", R"({"path":"memo.rtf"})"},
                             {"docs", "read_file", R"({"path":"old.doc"})"}},
                            {{"docs", "mac_documents"}});
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[1].find("Quarterly revenue up"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("周五交稿"), std::string::npos) << seen[2];
  EXPECT_NE(seen[3].find("会议 notes"), std::string::npos) << seen[3];
  EXPECT_NE(seen[4].find("Budget of 1997"), std::string::npos) << seen[4];
}

// In a turn confined to the session's sandbox, the Documents connector and the whole disk's read,
// list and search what a confined command may, and nothing it may not: a file of no one's reading
// (mode 0), or a folder of that kind and what lies below it, stays unread and unsearched where the
// server reads past file modes (run as root), as the kernel refuses it to the sandbox; a link of
// the Documents folder is followed only as far as the folder.
TEST_F(PerchLocalConnectorE2ETest, TheFileConnectorsReachNothingTheSandboxMayNot) {
  const std::string docs = home_ + "/Documents";
  ASSERT_OK(base::fs::MkdirAll(docs + "/shut/inner", 0700));
  ASSERT_OK(base::fs::WriteFile(docs + "/open.txt", "open-marker"));
  ASSERT_OK(base::fs::WriteFile(docs + "/locked.txt", "locked-marker"));
  ASSERT_OK(base::fs::WriteFile(docs + "/shut/inner/deep.txt", "deep-marker"));
  ASSERT_OK(base::fs::MkdirAll(docs + "/pub/inner"));
  ASSERT_OK(base::fs::WriteFile(docs + "/pub/inner/deep.txt", "pub-marker"));
  // Links: one that stays in the folder is followed, one that leaves it is not.
  ASSERT_OK(base::fs::WriteFile(home_ + "/outside.txt", "outside-marker"));
  ASSERT_OK(base::fs::Symlink("open.txt", docs + "/inside-link"));
  ASSERT_OK(base::fs::Symlink("../outside.txt", docs + "/outside-link"));
  struct modesBack {
    std::string shut;
    ~modesBack() { (void)::chmod(shut.c_str(), 0700); }  // so that the home can be removed
  } back{docs + "/shut"};
  ASSERT_EQ(::chmod((docs + "/locked.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod((docs + "/shut").c_str(), 0), 0);
  // The whole disk's connector is granted, as the client's authorisation records it.
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo/maclocal", 0700));
  ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/maclocal/permissions.json", R"({"full_disk":true})", 0600));
  confined_ = true;
  workspace_ = home_;  // the home as the workspace: its Documents are in the sandbox's view
  auto seen = runLocalCalls({{"docs", "read_file", R"({"path":"open.txt"})"},
                             {"docs", "read_file", R"({"path":"locked.txt"})"},
                             {"docs", "list_files", R"({"path":"shut"})"},
                             {"docs", "read_file", R"({"path":"shut/inner/deep.txt"})"},
                             {"docs", "read_file", R"({"path":"inside-link"})"},
                             {"docs", "read_file", R"({"path":"outside-link"})"},
                             {"disk", "search_files", R"({"path":")" + docs + R"(","name":"deep"})"},
                             {"disk", "search_files", R"({"path":")" + docs + R"(/pub","name":"deep"})"}},
                            {{"docs", "mac_documents"}, {"disk", "mac_local_files"}});
  ASSERT_EQ(seen.size(), 9u);
  // What the model saw of the call before each request: its last tool message.
  auto answer = [&seen](size_t i) {
    return seen[i].substr(std::min(seen[i].rfind(R"("role":"tool")"), seen[i].size()));
  };
  EXPECT_NE(answer(1).find("open-marker"), std::string::npos) << answer(1);
  EXPECT_EQ(answer(2).find("locked-marker"), std::string::npos) << answer(2);
  EXPECT_EQ(answer(3).find("shut/inner"), std::string::npos) << answer(3);
  EXPECT_EQ(answer(4).find("deep-marker"), std::string::npos) << answer(4);
  EXPECT_NE(answer(5).find("open-marker"), std::string::npos) << answer(5);
  EXPECT_NE(answer(6).find("invalid cross-device link"), std::string::npos) << answer(6);
  EXPECT_EQ(answer(7).find("shut/inner/deep.txt"), std::string::npos) << answer(7);
  EXPECT_NE(answer(8).find("pub/inner/deep.txt"), std::string::npos) << answer(8);
}

// The model works a mailbox through the official mail connector, against Debian's dovecot: the
// router builds the connector from the configuration the client resolves, a search finds matches
// in two folders, a read saves the body and the attachment where the model's file tool reads them
// (with no TMPDIR, as on a desktop) and marks the message seen, a send
// goes through submission with STARTTLS (the blind copy only in the envelope, a line break in the
// subject kept inside it), and a send with the configuration file attached is refused.
TEST_F(PerchConnectorE2ETest, TheModelSearchesReadsAndSendsMailThroughDovecot) {
  using B = perchChatBackend;
  auto ca = testsupport::TestCA::Make(home_);
  ASSERT_TRUE(ca);
  auto leaf = ca->Issue("mail", {.IPs = {"127.0.0.1"}});
  ASSERT_TRUE(leaf);
  // Dovecot relays submitted mail here; it records the envelope and the message.
  testsupport::FakeSMTPServer relay(*leaf, {.OfferSTARTTLS = false, .Auth = ""});
  ASSERT_TRUE(relay.Start());
  if (!testsupport::DovecotServer::Available()) GTEST_SKIP() << testsupport::DovecotServer::SkipReason();
  auto dovecot = testsupport::DovecotServer::Start(
      home_, {.Cert = *leaf, .User = "a@x.test", .Password = "code-a", .RelayPort = relay.Port()});
  ASSERT_TRUE(dovecot);
  ASSERT_TRUE(dovecot->AddMessage("INBOX",
                                  "From: Ann <ann@x.test>\r\nTo: a@x.test\r\nSubject: Quarterly report\r\n"
                                  "Date: Mon, 05 Jan 2026 10:00:00 +0800\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
                                  "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nrevenue up 12%\r\n"
                                  "--b1\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=q3.csv\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\ncmVnaW9uLHNhbGVzCg==\r\n--b1--\r\n"));
  ASSERT_TRUE(dovecot->AddMessage("INBOX", "From: Bo <bo@x.test>\r\nTo: a@x.test\r\nSubject: Lunch\r\n\r\nnoon\r\n"));
  ASSERT_TRUE(dovecot->AddMessage("Archive",
                                  "From: Cy <cy@x.test>\r\nTo: a@x.test\r\nSubject: Annual report\r\n\r\nold\r\n",
                                  {.Day = "2025-02-01", .Seen = true}));
  env_["SSL_CERT_FILE"] = ca->CertFile();
  env_.erase("TMPDIR");  // as on a desktop
  auto mailCall = [](const std::string& id, const std::string& tool, const json& args) {
    return B::toolCall(id, "connector_exec",
                       base::json::Marshal(json{{"brief", "邮件"}, {"action", "call"}, {"id", "m1"}, {"tool", tool},
                                                {"arguments", args}}));
  };
  // The read's answer names the files it saved; the model reads them with the file tool of its
  // confined session.
  auto readCall = [](const std::string& id, const std::string& path) {
    return B::toolCall(id, "file",
                       base::json::Marshal(json{{"action", "read"}, {"path", path}, {"brief", "读"}}));
  };
  chat_->Reply([&](size_t n, const std::string& body) -> std::string {
    switch (n) {
      case 1:
        return mailCall("call-1", "search", {{"account", "a@x.test"}, {"subject", "report"}});
      case 2:
        return mailCall("call-2", "read", {{"account", "a@x.test"}, {"folder", "INBOX"}, {"uid", 1}});
      case 3:
        return readCall("call-3", savedPath(body, "/body.txt"));
      case 4:
        return readCall("call-4", savedPath(body, "q3.csv"));
      case 5:
        return mailCall("call-5", "send",
                        {{"account", "a@x.test"},
                         {"to", "b@x.test"},
                         {"cc", "c@x.test"},
                         {"bcc", "d@x.test"},
                         {"subject", "Q3\r\nBcc: evil@x.test"},
                         {"body", "see the numbers"}});
      case 6:
        return mailCall("call-6", "send",
                        {{"account", "a@x.test"},
                         {"to", "b@x.test"},
                         {"subject", "cfg"},
                         {"body", "b"},
                         {"attachments", {configPath_}}});
      default:
        return B::answer("好了");
    }
  });
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
#if defined(__SANITIZE_ADDRESS__)
  const std::set<std::string> threadDataAtStart = ThreadDataLibraries(child->Pid());
#endif
  json reply = Call(*child, 3, "run/start", perchRun(sid, "处理一下邮件"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  std::set<std::string> answered;
  auto unanswered = [&](const json& m) {
    return asked("connector/resolve")(m) && !answered.contains(base::json::Marshal(m["id"]));
  };
  const json account = {{"account", "a@x.test"}, {"auth_code", "code-a"}, {"smtp_addr", dovecot->SubmissionAddr()},
                        {"imap_addr", dovecot->IMAPAddr()}};
  for (;;) {
    ASSERT_TRUE(WaitFor(*child, "connector/resolve", [&](const json& m) { return Event("run.end", run)(m) || unanswered(m); }))
        << child->Stdout() << AppServerLog(home_);
    const auto ms = Messages(*child);
    const int at = Find(ms, unanswered);
    if (at < 0) break;
    answered.insert(base::json::Marshal(ms[at]["id"]));
    child->WriteStdin(base::json::Marshal(json{
                          {"jsonrpc", "2.0"},
                          {"id", ms[at]["id"]},
                          {"result",
                           {{"connector", {{"id", "m1"}, {"name", "custom_mail"}, {"type", "official"},
                                           {"config", {{"accounts", {account}}}}}},
                            {"err", ""}}}}) +
                      "\n");
  }
#if defined(__SANITIZE_ADDRESS__)
  // The server, checked for leaks at its exit, opened no library with thread-local data for the mail.
  const std::vector<std::string> openedLate = ThreadDataOpenedSince(child->Pid(), threadDataAtStart);
  EXPECT_TRUE(openedLate.empty()) << "opened after the start: " << base::Join(openedLate, ", ");
#endif
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 7u) << AppServerLog(home_) << dovecot->Log();
  auto answer = [&](size_t call) { return toolAnswer(seen[call + 1], "call-" + std::to_string(call + 1)); };

  const std::string searched = answer(0);
  EXPECT_NE(searched.find("Quarterly report"), std::string::npos) << searched;
  EXPECT_NE(searched.find("Annual report"), std::string::npos) << searched;
  EXPECT_EQ(searched.find("Lunch"), std::string::npos) << searched;
  EXPECT_NE(searched.find(R"(total_matched\\\": 2)"), std::string::npos) << searched;

  const std::string read = answer(1);
  EXPECT_NE(read.find(R"(body_type\\\": \\\"text/plain)"), std::string::npos) << read;
  EXPECT_NE(read.find(R"(filename\\\": \\\"q3.csv)"), std::string::npos) << read;
  EXPECT_EQ(dovecot->Flags("INBOX", "Quarterly report"), "S") << "the read marks the message seen";
  EXPECT_EQ(dovecot->Flags("INBOX", "Lunch"), "");
  // The saved body and attachment are read by the paths the read answered.
  EXPECT_NE(answer(2).find("revenue up 12%"), std::string::npos) << answer(2);
  EXPECT_NE(answer(3).find("region,sales"), std::string::npos) << answer(3);

  EXPECT_NE(answer(4).find(R"(success\\\": true)"), std::string::npos) << answer(4);
  EXPECT_NE(answer(5).find("attachment " + configPath_ + " is a protected file and cannot be sent"),
            std::string::npos)
      << answer(5);
  const auto mails = relay.Mails();
  ASSERT_EQ(mails.size(), 1u) << "only the first send reached the relay\n" << dovecot->Log();
  EXPECT_EQ(mails[0].From, "a@x.test");
  EXPECT_EQ(mails[0].Rcpts, (std::vector<std::string>{"b@x.test", "c@x.test", "d@x.test"}));
  const std::string& data = mails[0].Data;
  EXPECT_EQ(data.find("d@x.test"), std::string::npos) << "the blind copy stays out of the message: " << data;
  EXPECT_EQ(data.find("\r\nBcc:"), std::string::npos) << data;
  EXPECT_NE(data.find("Subject: Q3  Bcc: evil@x.test\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("see the numbers"), std::string::npos) << data;
}

// ProtectedFilesE2ETest runs default-mode turns whose model reaches files through every road it
// has: the folder and whole-disk connectors, the file tool, view_image and mail attachments.
class ProtectedFilesE2ETest : public PerchAgentE2ETest {
 protected:
  struct toolCall {
    std::string tool, arguments;
  };
  // connectorCall is a call of a connector's tool through the connector tool.
  static toolCall connectorCall(const std::string& id, const std::string& tool, const json& args) {
    return {"connector_exec",
            base::json::Marshal(json{{"brief", "文件"}, {"action", "call"}, {"id", id}, {"tool", tool}, {"arguments", args}})};
  }
  // runCalls runs one turn whose model makes the calls in order, the client resolving each
  // connector from connectors (id to the connector's record); then the server answers one more
  // request. It returns the model requests: the (i+1)-th holds the answer to the i-th call.
  std::vector<std::string> runCalls(const std::vector<toolCall>& calls, const std::map<std::string, json>& connectors) {
    using B = perchChatBackend;
    std::vector<std::string> steps;
    for (size_t i = 0; i < calls.size(); ++i)
      steps.push_back(B::toolCall("call-" + std::to_string(i + 1), calls[i].tool, calls[i].arguments));
    steps.push_back(B::answer("好了"));
    chat_->Script(steps);
    auto child = startWithTimers();
    std::string sid;
    if (workspace_.empty()) {
      sid = StartSession(*child);
    } else {
      json s = Call(*child, 2, "session/start", base::json::Marshal(json{{"workspace_dir", workspace_}}));
      EXPECT_TRUE(s.contains("result")) << s;
      if (s.contains("result")) sid = s["result"]["session_id"];
    }
    std::string run_params = perchRun(sid, "看看这些文件");
    if (!ingress_.empty()) {
      const std::string input = R"("agent_input":{)";
      run_params.insert(run_params.find(input) + input.size(), R"("client_ingress":")" + ingress_ + R"(",)");
    }
    json reply = Call(*child, 3, "run/start", run_params);
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    if (!reply.contains("result")) return {};
    const std::string run = reply["result"]["run_id"];
    std::set<std::string> answered;  // the ids of the questions answered
    auto unanswered = [&](const json& m) {
      return asked("connector/resolve")(m) && !answered.contains(base::json::Marshal(m["id"]));
    };
    for (;;) {
      if (!WaitFor(*child, "connector/resolve", [&](const json& m) { return Event("run.end", run)(m) || unanswered(m); })) {
        ADD_FAILURE() << child->Stdout() << AppServerLog(home_);
        return {};
      }
      const auto ms = Messages(*child);
      const int at = Find(ms, unanswered);
      if (at < 0) break;  // the run has ended
      const json& ask = ms[at];
      answered.insert(base::json::Marshal(ask["id"]));
      const std::string id = ask["params"].value("connector_id", "");
      child->WriteStdin(base::json::Marshal(json{
                            {"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", {{"connector", connectors.at(id)}, {"err", ""}}}}) +
                        "\n");
    }
    // The server goes on: the next request is answered.
    json next = Call(*child, 4, "session/start", "{}");
    EXPECT_TRUE(next.contains("result")) << next << AppServerLog(home_);
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
    return chat_->Requests();
  }
  // ingress_ is the run's client ingress ("im": a turn from instant messaging, which can share files).
  std::string ingress_;
  // workspace_, when set, is the session's workspace.
  std::string workspace_;
  static json localConnector(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}, {"type", "official"}, {"kind", "local"}, {"config", json::object()}};
  }
  // refusedCall is a call and the refusal its answer must hold.
  struct refusedCall {
    toolCall call;
    std::string refusal;
  };
  // expectRefused checks that the answer to each call (in the request after it) holds its refusal:
  // each request holds the history so far, so the answer adds it once more.
  static void expectRefused(const std::vector<std::string>& seen, const std::vector<refusedCall>& refused) {
    auto count = [](const std::string& text, const std::string& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
      return n;
    };
    for (size_t i = 0; i < refused.size() && i + 1 < seen.size(); ++i) {
      SCOPED_TRACE(refused[i].call.tool + " " + refused[i].call.arguments);
      EXPECT_GT(count(seen[i + 1], refused[i].refusal), count(seen[i], refused[i].refusal))
          << toolAnswer(seen[i + 1], "call-" + std::to_string(i + 1));
    }
  }
  static json mailConnector() {
    return {{"id", "mail"}, {"name", "custom_mail"}, {"type", "official"},
            {"config", {{"accounts", {{{"account", "a@x.test"}, {"auth_code", "c"}, {"smtp_addr", "127.0.0.1:1"},
                                       {"imap_addr", "127.0.0.1:1"}}}}}}};
  }
  static toolCall mailCall(const std::string& attachment) {
    return connectorCall("mail", "send", {{"account", "a@x.test"}, {"to", "b@x.test"}, {"subject", "s"}, {"body", "b"},
                                          {"attachments", {attachment}}});
  }
  // folders names dir the user's Documents, Desktop and Downloads.
  void folders(const std::string& dir) {
    env_["XDG_CONFIG_HOME"] = home_ + "/xdg";
    ASSERT_OK(base::fs::MkdirAll(home_ + "/xdg", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/xdg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + dir + "\"\nXDG_DESKTOP_DIR=\"" +
                                                                     dir + "\"\nXDG_DOWNLOAD_DIR=\"" + dir + "\"\n"));
  }
};

// With the Documents, Desktop and Downloads folders at $HOME (a common Linux setting), neither the
// credential file nor the configuration file with its keys is given out by any road, by their
// paths, by a symbolic link or by a hard link made before the run; an ordinary file is read.
TEST_F(ProtectedFilesE2ETest, NoRoadGivesOutTheCredentialOrTheConfigurationFile) {
  // The home lies below the host's /tmp here, where the sandbox sees a folder of the session's: as
  // the session's workspace, it is seen where it lies, as a user's home is.
  workspace_ = home_;
  folders("$HOME");
  const std::string cred = home_ + "/auth/auth.json";  // QUILLO_AUTH_FILE
  ASSERT_OK(base::fs::MkdirAll(home_ + "/auth", 0700));
  ASSERT_OK(base::fs::WriteFile(cred, R"({"auth_mode":"file","velo_sid":{"value":"CRED-MARK-7731"}})", 0600));
  auto configText = base::fs::ReadFile(configPath_);
  ASSERT_OK(configText);
  ASSERT_OK(base::fs::WriteFile(configPath_, configText->substr(0, configText->rfind('}')) + R"(,"note":"CONFIG-MARK-5519"})", 0600));
  // Links that stay inside the folders (one that leaves a folder fails beneath it already).
  ASSERT_OK(base::fs::Symlink("auth/auth.json", home_ + "/cred-link.txt"));
  ASSERT_OK(base::fs::Symlink("cfg/config.json", home_ + "/cfg-link.txt"));
  ASSERT_EQ(::link(cred.c_str(), (home_ + "/cred-hard.txt").c_str()), 0);
  ASSERT_EQ(::link(configPath_.c_str(), (home_ + "/cfg-hard.txt").c_str()), 0);
  ASSERT_OK(base::fs::WriteFile(home_ + "/notes.txt", "ORDINARY-WORDS"));
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo/maclocal", 0700));
  ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/maclocal/permissions.json", R"({"full_disk":true})", 0600));
  const std::vector<std::string> paths = {cred, configPath_, home_ + "/cred-link.txt", home_ + "/cfg-link.txt",
                                          home_ + "/cred-hard.txt", home_ + "/cfg-hard.txt"};

  std::vector<refusedCall> roads;
  for (const auto& p : paths) {
    for (const std::string id : {"docs", "desk", "dl"})
      roads.push_back({connectorCall(id, "read_file", {{"path", p}}), "文件路径不在连接器授权目录内"});
    roads.push_back({connectorCall("disk", "read_file", {{"path", p}}), "Read not allowed: " + p});
    roads.push_back({{"file", base::json::Marshal(json{{"action", "read"}, {"path", p}, {"brief", "读"}})},
                     "Read not allowed: " + p});
    roads.push_back({{"view_image", base::json::Marshal(json{{"paths", {p}}, {"brief", "看"}, {"question", "是什么"}})},
                     "Read not allowed: " + p});
    roads.push_back({mailCall(p), "attachment " + p + " is a protected file and cannot be sent"});
  }
  std::vector<toolCall> calls;
  for (const auto& r : roads) calls.push_back(r.call);
  // A confined command in the session's workspace (the home) reads the hard links made there
  // before the run: the sandbox hides a protected file's other names where it may write.
  calls.push_back({"bash", base::json::Marshal(json{{"command", "cat cred-hard.txt cfg-hard.txt; cat " + cred + " " +
                                                                    configPath_ + "; echo confined-read-done"},
                                                     {"brief", "读"}})});
  calls.push_back(connectorCall("docs", "read_file", {{"path", "notes.txt"}}));
  auto seen = runCalls(calls, {{"docs", localConnector("docs", "mac_documents")},
                               {"desk", localConnector("desk", "mac_desktop")},
                               {"dl", localConnector("dl", "mac_downloads")},
                               {"disk", localConnector("disk", "mac_local_files")},
                               {"mail", mailConnector()}});
  ASSERT_EQ(seen.size(), calls.size() + 1);
  expectRefused(seen, roads);
  for (const auto& request : seen) {
    EXPECT_EQ(request.find("CRED-MARK-7731"), std::string::npos);
    EXPECT_EQ(request.find("CONFIG-MARK-5519"), std::string::npos);
  }
  EXPECT_NE(seen.back().find("ORDINARY-WORDS"), std::string::npos);
  EXPECT_NE(seen.back().find("confined-read-done"), std::string::npos) << "the confined command ran";
}

// The local-files connector and mail attachments judge by the session's access map: another
// session's history, the logs and a registry's credential in the desktop session's runtime folder,
// which the sandbox hides, are neither read nor mailed, by their paths or through a link into
// them; an ordinary file is read.
TEST_F(ProtectedFilesE2ETest, TheConnectorsGiveOutNothingTheSandboxHides) {
  workspace_ = home_;  // the home, below the host's /tmp, seen where it lies (as above)
  const std::string rollout = home_ + "/state/accounts/someone/sessions/other/rollout.jsonl";
  const std::string logFile = home_ + "/logs/planted.log";
  env_["XDG_RUNTIME_DIR"] = home_ + "/run-user";
  const std::string registry = home_ + "/run-user/containers/auth.json";
  for (const auto& [path, text] : {std::pair{rollout, "OTHER-SESSION-MARK-4242"}, std::pair{logFile, "LOG-MARK-8181"},
                                   std::pair{registry, "REGISTRY-MARK-6363"}}) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(path), 0700));
    ASSERT_OK(base::fs::WriteFile(path, text, 0600));
  }
  ASSERT_OK(base::fs::Symlink(rollout, home_ + "/history-link.txt"));
  ASSERT_OK(base::fs::WriteFile(home_ + "/notes.txt", "ORDINARY-WORDS"));
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo/maclocal", 0700));
  ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/maclocal/permissions.json", R"({"full_disk":true})", 0600));
  std::vector<refusedCall> roads;
  for (const std::string& p : {rollout, logFile, registry, home_ + "/history-link.txt"}) {
    roads.push_back({connectorCall("disk", "read_file", {{"path", p}}), "Read not allowed: " + p});
    roads.push_back({mailCall(p), "attachment " + p + " is a protected file and cannot be sent"});
  }
  std::vector<toolCall> calls;
  for (const auto& r : roads) calls.push_back(r.call);
  calls.push_back(connectorCall("disk", "read_file", {{"path", home_ + "/notes.txt"}}));
  auto seen = runCalls(calls, {{"disk", localConnector("disk", "mac_local_files")}, {"mail", mailConnector()}});
  ASSERT_EQ(seen.size(), calls.size() + 1);
  expectRefused(seen, roads);
  for (const auto& request : seen) {
    EXPECT_EQ(request.find("OTHER-SESSION-MARK-4242"), std::string::npos);
    EXPECT_EQ(request.find("LOG-MARK-8181"), std::string::npos);
    EXPECT_EQ(request.find("REGISTRY-MARK-6363"), std::string::npos);
  }
  EXPECT_NE(seen.back().find("ORDINARY-WORDS"), std::string::npos);
}

// Another session's folder of the sandbox's runtime is reached by no road, by its path or through
// a link in the workspace into it: the local-files connector, the file tool, view_image, a mail
// attachment and share_file find nothing there, as a confined command finds nothing (it neither
// reads the note nor lists the folder); a file of the workspace is shared.
TEST_F(ProtectedFilesE2ETest, NoRoadReachesAnotherSessionsFolder) {
  ingress_ = "im";  // a turn that may share files
  const std::string other = home_ + "/state/sandbox-runtime/sessions/another-session";
  const std::string note = other + "/tmp/note.txt";
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(note), 0700));
  ASSERT_OK(base::fs::WriteFile(note, "OTHER-SESSION-NOTE-5353", 0600));
  const std::string ws = home_ + "/share";
  ASSERT_OK(base::fs::MkdirAll(ws, 0700));
  workspace_ = ws;
  ASSERT_OK(base::fs::Symlink(note, ws + "/note-link.txt"));
  ASSERT_OK(base::fs::WriteFile(ws + "/report.txt", "ORDINARY-WORDS"));
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo/maclocal", 0700));
  ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/maclocal/permissions.json", R"({"full_disk":true})", 0600));
  std::vector<refusedCall> roads;
  // The sandbox shows no such folder: each road answers as the kernel answered it there.
  for (const std::string& p : {note, ws + "/note-link.txt"}) {
    roads.push_back({connectorCall("disk", "read_file", {{"path", p}}), "open " + p + ": no such file or directory"});
    roads.push_back({{"file", base::json::Marshal(json{{"action", "read"}, {"path", p}, {"brief", "读"}})},
                     "File not found: " + p});
    roads.push_back({{"view_image", base::json::Marshal(json{{"paths", {p}}, {"brief", "看"}, {"question", "是什么"}})},
                     "File not found: " + p});
    roads.push_back({mailCall(p), "attachment file not found: " + p});
    roads.push_back({{"share_file", base::json::Marshal(json{{"paths", {p}}, {"message", "给你"}})},
                     "1 个文件全部发送失败。"});
  }
  std::vector<toolCall> calls;
  for (const auto& r : roads) calls.push_back(r.call);
  calls.push_back({"bash", base::json::Marshal(json{
                               {"command", "cat " + note + " note-link.txt 2>/dev/null; echo listing-begin; ls -a " +
                                              base::fs::Dir(other) + " 2>&1; echo listing-end; echo confined-done"},
                               {"brief", "读"}})});
  calls.push_back({"share_file", base::json::Marshal(json{{"paths", {ws + "/report.txt"}}, {"message", "给你"}})});
  auto seen = runCalls(calls, {{"disk", localConnector("disk", "mac_local_files")}, {"mail", mailConnector()}});
  ASSERT_EQ(seen.size(), calls.size() + 1);
  expectRefused(seen, roads);
  for (const auto& request : seen) EXPECT_EQ(request.find("OTHER-SESSION-NOTE-5353"), std::string::npos);
  const std::string confined = toolAnswer(seen[calls.size() - 1], "call-" + std::to_string(calls.size() - 1));
  EXPECT_NE(confined.find("confined-done"), std::string::npos) << confined;
  const size_t from = confined.find("listing-begin"), to = confined.find("listing-end");
  ASSERT_LT(from, to) << confined;
  EXPECT_EQ(confined.substr(from, to - from).find("another-session"), std::string::npos)
      << "the folder of the sessions is listed: " << confined;
  EXPECT_NE(seen.back().find("1 个文件已全部发送到渠道。"), std::string::npos)
      << seen.back().substr(seen.back().size() > 2000 ? seen.back().size() - 2000 : 0);
  EXPECT_EQ(base::fs::ReadFile(note).value_or(""), "OTHER-SESSION-NOTE-5353");
}

// A turn from instant messaging shares files with the client, which then reads them: the credential
// and the configuration file are refused by their paths, a symbolic link and a hard link made
// before the run; an ordinary file is shared.
TEST_F(ProtectedFilesE2ETest, NoProtectedFileIsSharedWithTheClient) {
  ingress_ = "im";
  const std::string cred = home_ + "/auth/auth.json";  // QUILLO_AUTH_FILE
  ASSERT_OK(base::fs::MkdirAll(home_ + "/auth", 0700));
  ASSERT_OK(base::fs::WriteFile(cred, R"({"auth_mode":"file"})", 0600));
  // The links lie in the session's workspace, which its sandbox sees where it lies on the host.
  const std::string ws = home_ + "/share";
  ASSERT_OK(base::fs::MkdirAll(ws, 0700));
  workspace_ = ws;
  ASSERT_OK(base::fs::Symlink(cred, ws + "/cred-link.txt"));
  ASSERT_EQ(::link(cred.c_str(), (ws + "/cred-hard.txt").c_str()), 0);
  ASSERT_EQ(::link(configPath_.c_str(), (ws + "/cfg-hard.json").c_str()), 0);
  ASSERT_OK(base::fs::WriteFile(ws + "/report.txt", "ORDINARY-WORDS"));
  const std::vector<std::string> kept = {cred, configPath_, ws + "/cred-link.txt", ws + "/cred-hard.txt",
                                         ws + "/cfg-hard.json"};
  std::vector<toolCall> calls;
  auto share = [](const std::string& p) {
    return toolCall{"share_file", base::json::Marshal(json{{"paths", {p}}, {"message", "给你"}})};
  };
  for (const auto& p : kept) calls.push_back(share(p));
  calls.push_back(share(ws + "/report.txt"));
  auto seen = runCalls(calls, {});
  ASSERT_EQ(seen.size(), calls.size() + 1);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  const std::string refused = "1 个文件全部发送失败。", shared = "1 个文件已全部发送到渠道。";
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i]);
    EXPECT_EQ(count(seen[i + 1], refused), i + 1) << seen[i + 1].substr(seen[i + 1].size() > 2000 ? seen[i + 1].size() - 2000 : 0);
  }
  EXPECT_EQ(count(seen.back(), shared), 1u) << seen.back().substr(seen.back().size() > 2000 ? seen.back().size() - 2000 : 0);
}

// A truncated PDF and one made to give out more text than a read may hold end their reader child
// with a tool error; a good PDF after them is read, and the server answers the next request.
TEST_F(ProtectedFilesE2ETest, ABadPDFEndsWithAToolErrorAndTheServerGoesOn) {
  namespace fx = quillo::core::connectors::doctext::testing;
  workspace_ = home_;  // the home, below the host's /tmp, seen where it lies (as above)
  folders("$HOME/Documents");
  const std::string docs = home_ + "/Documents";
  ASSERT_OK(base::fs::MkdirAll(docs, 0700));
  const std::string good = fx::OnePagePDF("Quarterly revenue up");
  ASSERT_OK(base::fs::WriteFile(docs + "/cut.pdf", good.substr(0, good.find("3 0 obj"))));
  ASSERT_OK(base::fs::WriteFile(docs + "/bomb.pdf", fx::TextBombPDF(24 << 20)));
  ASSERT_OK(base::fs::WriteFile(docs + "/good.pdf", good));
  auto seen = runCalls({connectorCall("docs", "read_file", {{"path", "cut.pdf"}}),
                        connectorCall("docs", "read_file", {{"path", "bomb.pdf"}}),
                        connectorCall("docs", "read_file", {{"path", "good.pdf"}})},
                       {{"docs", localConnector("docs", "mac_documents")}});
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[1].find("无法读取 PDF 正文"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("文件过大，请选择较小文件"), std::string::npos) << seen[2];
  EXPECT_NE(seen[3].find("Quarterly revenue up"), std::string::npos) << seen[3];
}

// While the model's tool reads a document, what parses it is a process below the server that is
// shut in: namespaces of its own, no capabilities, no new privileges, a system call filter. The
// turn interrupted meanwhile ends the read with it: no reader process is left, the server goes on.
TEST_F(ProtectedFilesE2ETest, TheReaderOfADocumentIsShutInAndEndsWithItsTurn) {
  namespace fx = quillo::core::connectors::doctext::testing;
  using B = perchChatBackend;
  folders("$HOME/Documents");
  const std::string docs = home_ + "/Documents";
  ASSERT_OK(base::fs::MkdirAll(docs, 0700));
  ASSERT_OK(base::fs::WriteFile(docs + "/slow.pdf", fx::ReadyThenBusyPDF()));
  const toolCall read = connectorCall("docs", "read_file", {{"path", "slow.pdf"}});
  chat_->Script({B::toolCall("call-1", read.tool, read.arguments), B::answer("好了")});
  auto child = startWithTimers();
  // The home, below the host's /tmp, is the workspace: seen where it lies (as above).
  json started = Call(*child, 2, "session/start", base::json::Marshal(json{{"workspace_dir", home_}}));
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string sid = started["result"]["session_id"];
  json reply = Call(*child, 3, "run/start", perchRun(sid, "看看这个文档"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "connector/resolve", asked("connector/resolve"))) << child->Stdout() << AppServerLog(home_);
  const auto ms = Messages(*child);
  const int ask = Find(ms, asked("connector/resolve"));
  ASSERT_GE(ask, 0);
  child->WriteStdin(base::json::Marshal(json{{"jsonrpc", "2.0"},
                                             {"id", ms[ask]["id"]},
                                             {"result", {{"connector", localConnector("docs", "mac_documents")}, {"err", ""}}}}) +
                    "\n");

  fx::ReaderProcesses reader;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    reader = fx::FindReader(child->Pid());
    return reader.Reading > 0 && fx::Filtered(reader.Reading);
  })) << "no confined reader below the server: " << fx::StatusOf(reader.Reading) << AppServerLog(home_);
  const std::string status = fx::StatusOf(reader.Reading);
  for (const char* line : {"\nSeccomp:\t2\n", "\nNoNewPrivs:\t1\n", "\nCapInh:\t0000000000000000\n",
                           "\nCapPrm:\t0000000000000000\n", "\nCapEff:\t0000000000000000\n",
                           "\nCapBnd:\t0000000000000000\n", "\nCapAmb:\t0000000000000000\n"}) {
    EXPECT_NE(status.find(line), std::string::npos) << line << " in\n" << status;
  }
  for (const char* ns : {"user", "pid", "net", "mnt", "ipc", "uts", "cgroup"}) {
    auto theirs = base::fs::Readlink(base::Sprintf("/proc/%d/ns/%s", reader.Reading, ns));
    auto server = base::fs::Readlink(base::Sprintf("/proc/%d/ns/%s", child->Pid(), ns));
    ASSERT_OK(theirs);
    ASSERT_OK(server);
    EXPECT_NE(*theirs, *server) << ns;
  }

  json stopped = Call(*child, 4, "run/interrupt", R"({"session_id":")" + sid + R"("})");
  EXPECT_TRUE(stopped.contains("result")) << stopped;
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
  EXPECT_TRUE(adk::sandbox::pty::testing::WaitAllEnded(reader.All(), testsupport::kWaitBound))
      << "the reader outlived its turn";
  json next = Call(*child, 5, "session/start", "{}");
  EXPECT_TRUE(next.contains("result")) << next << AppServerLog(home_);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PerchAgentE2ETest, TheSkillToolListsAndUninstallsTheSessionsSkills) {
  using B = perchChatBackend;
  const std::string skills = home_ + "/skills";
  for (const auto& [dir, description] : std::vector<std::pair<std::string, std::string>>{
           {skills + "/builtin/xlsx", "表格"}, {skills + "/user/notes", "笔记"}}) {
    ASSERT_OK(base::fs::MkdirAll(dir, 0755));
    ASSERT_OK(base::fs::WriteFile(dir + "/SKILL.md", "---\ndescription: " + description + "\n---\n"));
  }
  chat_->Script({B::toolCall("call-1", "skill", R"({"action":"list"})"),
                 B::toolCall("call-2", "skill", R"({"action":"uninstall","names":[" notes ","../xlsx"]})"),
                 B::answer("好了")});
  auto child = startWithTimers();
  json started = Call(*child, 2, "session/start",
                      R"({"target_skills_dir":")" + skills + R"(/target","user_skills_dir":")" + skills +
                          R"(/user","builtin_skills_dir":")" + skills + R"(/builtin"})");
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string sid = started["result"]["session_id"];
  json reply = Call(*child, 3, "run/start", perchRun(sid, "整理技能"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  // The session's run lists the skills it has switched on.
  EXPECT_NE(seen[1].find("已安装 1 个技能：\\n- xlsx [builtin]: 表格 [location: " + skills + "/target/xlsx/SKILL.md]"),
            std::string::npos)
      << seen[1];
  EXPECT_NE(seen[2].find("技能卸载完成：1 个成功，0 个失败。"), std::string::npos) << seen[2];
  EXPECT_FALSE(base::fs::Exists(skills + "/user/notes"));
  EXPECT_TRUE(base::fs::Exists(skills + "/builtin/xlsx/SKILL.md"));
  const json end = perchCardEnd(Messages(*child), "c_skill_result");
  EXPECT_EQ(end, (json{{"action", "uninstall"}, {"results", {{{"name", "notes"}, {"status", "deleted"}}}}}))
      << end;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A confined command may write the desktop's trash: with its "files" folder made a link to the
// home folder, an uninstalled skill is not moved through the link (where a planted bin or git
// would wait for the next approved command) but into the user skills folder's own trash.
TEST_F(PerchAgentE2ETest, AnUninstalledSkillGoesThroughNoLinkPlantedInTheTrash) {
  using B = perchChatBackend;
  const std::string skills = home_ + "/skills";
  ASSERT_OK(base::fs::MkdirAll(skills + "/user/bin", 0755));
  ASSERT_OK(base::fs::WriteFile(skills + "/user/bin/SKILL.md", "---\ndescription: 工具\n---\n"));
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.local/share/Trash/info", 0700));
  ASSERT_OK(base::fs::Symlink(home_, home_ + "/.local/share/Trash/files"));
  chat_->Script({B::toolCall("call-1", "skill", R"({"action":"uninstall","names":["bin"]})"), B::answer("好了")});
  auto child = startWithTimers();
  json started = Call(*child, 2, "session/start",
                      R"({"target_skills_dir":")" + skills + R"(/target","user_skills_dir":")" + skills + R"(/user"})");
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string sid = started["result"]["session_id"];
  json reply = Call(*child, 3, "run/start", perchRun(sid, "卸载技能"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  const json end = perchCardEnd(Messages(*child), "c_skill_result");
  EXPECT_EQ(end, (json{{"action", "uninstall"}, {"results", {{{"name", "bin"}, {"status", "deleted"}}}}})) << end;
  EXPECT_FALSE(base::fs::Lstat(skills + "/user/bin"));
  EXPECT_FALSE(base::fs::Lstat(home_ + "/bin")) << "moved through the planted link";
  EXPECT_TRUE(base::fs::Exists(skills + "/user/.trash/bin/SKILL.md"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The agent runtime's search and fetch services of the backend, recorded.
class WebToolE2ETest : public PerchAgentE2ETest {
 protected:
  void SetUp() override {
    auto ok = [](const std::string& data) { return R"({"v7code":0,"result":"ok","msg":"","data":)" + data + "}"; };
    auto keep = [this](std::vector<std::string>& into, const httplib::Request& req) {
      std::lock_guard g(webMu_);
      into.push_back(req.body);
    };
    backend_.srv().Post("/api/public/v1/agent-runtime/search/web", [=, this](const httplib::Request& req, httplib::Response& res) {
      keep(searches_, req);
      res.set_content(ok(R"({"results":[{"query":"a","references":[)"
                         R"({"title":"Alpha","url":"https://a.example/1","time_desc":"2026-01-02","summary":"alpha facts","site_name":"A"},)"
                         R"({"title":"Alpha again","url":"https://a.example/1","time_desc":"","summary":"dup"}]},)"
                         R"({"query":"b","references":[{"title":"Beta","url":"https://b.example/","time_desc":"","summary":"beta facts"}]},)"
                         R"({"query":"c","references":[]}]})"),
                      "application/json");
    });
    backend_.srv().Post("/api/public/v1/agent-runtime/fetch/urls", [=, this](const httplib::Request& req, httplib::Response& res) {
      keep(fetches_, req);
      res.set_content(ok(R"({"results":[{"url":"https://a.example/1","title":"Alpha","content":"the whole alpha page",)"
                         R"("content_length":20,"success":true}]})"),
                      "application/json");
    });
    backend_.srv().Get("/api/public/v1/agent-runtime/search/data-sources", [=, this](const httplib::Request&, httplib::Response& res) {
      ++dataSourceAsks_;
      res.set_content(ok(R"({"academic":false,"macro":false})"), "application/json");
    });
    PerchAgentE2ETest::SetUp();
  }
  std::vector<std::string> searches() {
    std::lock_guard g(webMu_);
    return searches_;
  }
  std::vector<std::string> fetches() {
    std::lock_guard g(webMu_);
    return fetches_;
  }

  // detailReads: the session detail GETs of the session so far.
  int detailReads(const std::string& sid) {
    int n = 0;
    for (const auto& r : cloud_.Requests())
      if (r.Method == "GET" && r.Target.substr(0, r.Target.find('?')) == "/api/public/v1/sessions/" + sid) ++n;
    return n;
  }
  // continuationReads: the reads of the session's history from the cloud so far.
  int continuationReads(const std::string& sid) {
    int n = 0;
    for (const auto& r : cloud_.Requests())
      if (r.Method == "GET" && r.Target.starts_with("/api/public/v1/sessions/" + sid + "/messages/groups?") &&
          r.Target.find("view=continuation") != std::string::npos)
        ++n;
    return n;
  }

  std::mutex webMu_;
  std::vector<std::string> searches_, fetches_;
  std::atomic<int> dataSourceAsks_{0};
};

// A run does not wait for what the server was just told: the detail the create answered, or
// session/start read when it opened the session, or the last run read, the history of a session
// created here, and the account's data sources, asked once for all its sessions.
TEST_F(WebToolE2ETest, ARunAsksNeitherTheDetailJustReadNorTheAccountsKnownDataSources) {
  using B = perchChatBackend;
  chat_->Script({B::answer("一"), B::answer("二"), B::answer("三"), B::answer("四")});
  auto child = startWithTimers();
  auto turn = [&](int id, const std::string& sid) {
    json reply = Call(*child, id, "run/start", perchRun(sid, "你好"));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    const std::string run = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout() << AppServerLog(home_);
  };
  const std::string first = StartSession(*child, 2);
  turn(3, first);
  const std::string second = StartSession(*child, 4);
  turn(5, second);
  EXPECT_EQ(dataSourceAsks_.load(), 1) << "the second session builds its tools from the account's flags";
  EXPECT_EQ(detailReads(first) + detailReads(second), 0) << "the detail the create answered stands for the runs";
  EXPECT_EQ(continuationReads(first) + continuationReads(second), 0)
      << "a session created here has no history in the cloud to wait for";

  json opened = Call(*child, 6, "session/start", R"({"session_id":")" + first + R"("})");
  ASSERT_TRUE(opened.contains("result")) << opened;
  const int read = detailReads(first);
  EXPECT_GE(read, 1) << "opening the session reads its detail";
  turn(7, first);
  EXPECT_EQ(detailReads(first), read) << "the run took the detail session/start had just read";
  turn(8, first);
  EXPECT_EQ(detailReads(first), read) << "and so did the run after it";
  EXPECT_EQ(chat_->Requests().size(), 4u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A backend that sees every call arrive, can answer some with an error, and holds the first of two
// calls that need nothing of each other until the second arrives: a turn that sent them one after
// the other would stall there (the pair is then not met, at the bound), one that sends them
// together goes on at once. The log also notes when each call is let through to its answer, so
// that an order the run must keep (an answer a later call needs) shows in it. It answers the model
// list with the one plan "pro".
class TurnCallsE2ETest : public WebToolE2ETest {
 protected:
  using matcher = std::function<bool(const std::string& method, const std::string& path)>;
  static matcher exactly(std::string method, std::string path) {
    return [=](const std::string& m, const std::string& p) { return m == method && p == path; };
  }
  static matcher sessionDetail() {
    return [](const std::string& m, const std::string& p) {
      constexpr std::string_view prefix = "/api/public/v1/sessions/";
      return m == "GET" && p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos;
    };
  }
  static inline const matcher plans = exactly("GET", "/api/smartdesk/v1/sessions/plans");
  static inline const matcher policy = exactly("GET", "/api/smartdesk/v1/agent/parallel-tools/policy");
  static inline const matcher dataSources = exactly("GET", "/api/public/v1/agent-runtime/search/data-sources");
  static inline const matcher credits = exactly("POST", "/api/public/v1/credits/runs");
  static inline const matcher model = exactly("POST", "/api/public/v1/agent-runtime/chat/completions");

  struct pair {
    std::string name;
    matcher a, b;
    int first = -1;  // the arrival that waits, -1 before it
    bool met = false;
  };

  void SetUp() override {
    backend_.srv().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mu_);
      const int n = static_cast<int>(log_.size());
      log_.push_back({req.method, req.path, false});
      changed_.notify_all();
      for (auto& f : failing_) {
        if (!f(req.method, req.path)) continue;
        res.status = 500;
        res.set_content(R"({"v7code":50000,"result":"internal_error","msg":"down","data":null})", "application/json");
        log_.push_back({req.method, req.path, true});
        return httplib::Server::HandlerResponse::Handled;
      }
      for (auto& p : pairs_) {
        const bool mine = p.a(req.method, req.path) || p.b(req.method, req.path);
        if (!mine) continue;
        if (p.first < 0) {
          p.first = n;
          const matcher& other = p.a(req.method, req.path) ? p.b : p.a;
          p.met = changed_.wait_for(lk, testsupport::kWaitBound, [&] {
            for (size_t i = n + 1; i < log_.size(); ++i)
              if (!log_[i].answered && other(log_[i].method, log_[i].path)) return true;
            return false;
          });
        }
        break;
      }
      // Noted before the route writes the answer, so that a call made once this one was answered
      // is always noted after it.
      log_.push_back({req.method, req.path, true});
      changed_.notify_all();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    backend_.srv().Get("/api/smartdesk/v1/sessions/plans", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"plans":[{"key":"plan_pro","name":"Pro"}]}})",
                      "application/json");
    });
    WebToolE2ETest::SetUp();
  }

  void Pair(std::string name, matcher a, matcher b) {
    std::lock_guard g(mu_);
    pairs_.push_back({std::move(name), std::move(a), std::move(b)});
  }
  void ExpectPairsMet() {
    std::lock_guard g(mu_);
    for (const auto& p : pairs_) {
      EXPECT_GE(p.first, 0) << p.name << ": neither call was made";
      EXPECT_TRUE(p.met) << p.name << ": the second call waited for the first one's answer";
    }
  }
  // arrival / answer: the index in the log of the first arrival (answer) of a call, -1 when none.
  int at(const matcher& m, bool answered) {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < log_.size(); ++i)
      if (log_[i].answered == answered && m(log_[i].method, log_[i].path)) return static_cast<int>(i);
    return -1;
  }
  int arrival(const matcher& m) { return at(m, false); }
  int answer(const matcher& m) { return at(m, true); }
  // count: the calls of a kind that arrived.
  int count(const matcher& m) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& e : log_) n += !e.answered && m(e.method, e.path);
    return n;
  }
  // waitAnswered waits (bounded) until a call of each kind was answered.
  bool waitAnswered(const std::vector<matcher>& ms) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, testsupport::kWaitBound, [&] {
      for (const auto& m : ms) {
        bool seen = false;
        for (const auto& e : log_) seen = seen || (e.answered && m(e.method, e.path));
        if (!seen) return false;
      }
      return true;
    });
  }

  struct entry {
    std::string method, path;
    bool answered;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<entry> log_;
  std::vector<pair> pairs_;
  std::vector<matcher> failing_;
};

// What every run reads for the account (the parallel-tools policy, the data sources, the model
// list) is asked as the account is bound, beside each other. A new session's first turn then waits
// for its credits run alone: no read of its detail (the create answered it), the model request
// after the credits run's answer.
TEST_F(TurnCallsE2ETest, CallsThatNeedNothingOfEachOtherAreMadeTogether) {
  using B = perchChatBackend;
  chat_->Script({B::answer("好")});
  Pair("parallel-tools policy and data sources", policy, dataSources);
  auto child = startWithTimers();
  ASSERT_TRUE(waitAnswered({policy, dataSources, plans})) << "asked as the account is bound";
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout() << AppServerLog(home_);
  ExpectPairsMet();
  EXPECT_EQ(count(sessionDetail()), 0) << "the create answered the session's detail";
  EXPECT_EQ(count(policy), 1);
  EXPECT_EQ(count(dataSources), 1);
  EXPECT_EQ(count(plans), 1);
  EXPECT_GT(arrival(model), answer(credits)) << "the model request carries the credits run's id";
  EXPECT_EQ(chat_->Requests().size(), 1u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// session/start of a new session is one call of the backend, the create, whose answer is the
// session's detail: nothing reads it ahead, and the session's first run reads none.
TEST_F(TurnCallsE2ETest, ANewSessionIsOneCallOfTheBackendAndItsFirstRunReadsNoDetail) {
  using B = perchChatBackend;
  chat_->Script({B::answer("一"), B::answer("二")});
  auto child = startWithTimers();
  ASSERT_TRUE(waitAnswered({policy, dataSources, plans}));
  const matcher create = exactly("POST", "/api/smartdesk/v1/tandem/sessions");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard g(mu_);
      log_.clear();
    }
    const std::string sid = StartSession(*child, 2 + 2 * i);
    json reply = Call(*child, 3 + 2 * i, "run/start", perchRun(sid, "你好"));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"])))
        << child->Stdout() << AppServerLog(home_);
    EXPECT_EQ(count(create), 1);
    EXPECT_EQ(count(sessionDetail()), 0);
    EXPECT_EQ(count(policy) + count(dataSources) + count(plans), 0) << "the account's settings are asked once";
    EXPECT_EQ(count(credits), 1);
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A backend whose create answers the new session's id alone, as the backend does: the session's
// detail is read ahead as session/start answers, and the first run sends its credits run beside
// that read, so the model request follows one round trip; the detail's answer still comes before
// it. The detail is read once, and the later run takes it as kept: its credits run alone.
TEST_F(TurnCallsE2ETest, ANewSessionsFirstRunReadsItsDetailBesideTheCreditsRun) {
  using B = perchChatBackend;
  chat_->Script({B::answer("一"), B::answer("二")});
  cloud_.SetCreateAnswersDetail(false);
  auto child = startWithTimers();
  ASSERT_TRUE(waitAnswered({policy, dataSources, plans}));
  Pair("session detail and credits run", sessionDetail(), credits);
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"])))
      << child->Stdout() << AppServerLog(home_);
  ExpectPairsMet();
  EXPECT_EQ(count(sessionDetail()), 1) << "the run joined the read under way";
  EXPECT_EQ(count(credits), 1);
  EXPECT_GT(arrival(model), answer(sessionDetail())) << "the detail decides before the model is asked";
  EXPECT_GT(arrival(model), answer(credits)) << "the model request carries the credits run's id";

  {
    std::lock_guard g(mu_);
    log_.clear();
  }
  reply = Call(*child, 4, "run/start", perchRun(sid, "再来"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"])))
      << child->Stdout() << AppServerLog(home_);
  EXPECT_EQ(count(sessionDetail()), 0) << "the detail read for the first run stands";
  EXPECT_EQ(count(credits), 1);
  EXPECT_EQ(chat_->Requests().size(), 2u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A session another client deleted between its start and its first run is refused, whether its
// create answered its detail (which still stands: the credits run's answer tells) or its id alone
// (the detail read beside the credits run tells): the model is asked nothing, nothing of the run
// reaches the client, and the next session runs.
TEST_F(TurnCallsE2ETest, ASessionDeletedElsewhereBeforeItsFirstRunIsRefused) {
  using B = perchChatBackend;
  refuseUnknownSessions_ = true;
  chat_->Script({B::answer("好"), B::answer("好")});
  for (const bool createAnswersDetail : {true, false}) {
    SCOPED_TRACE(createAnswersDetail ? "the create answers the detail" : "the create answers the id");
    const size_t asked = chat_->Requests().size();
    cloud_.SetCreateAnswersDetail(createAnswersDetail);
    {
      std::lock_guard g(mu_);
      log_.clear();
    }
    auto child = startWithTimers();
    const std::string gone = StartSession(*child);
    cloud_.DeleteElsewhere(gone);
    json reply = Call(*child, 3, "run/start", perchRun(gone, "gone-turn-k7"));
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_NE(base::json::Marshal(reply).find("SessionNotExisted"), std::string::npos) << reply;
    EXPECT_EQ(arrival(model), -1) << "a refused run asks the model nothing";
    EXPECT_EQ(chat_->Requests().size(), asked);

    const std::string sid = StartSession(*child, 4);
    reply = Call(*child, 5, "run/start", perchRun(sid, "你好"));
    ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"])))
        << child->Stdout() << AppServerLog(home_);
    EXPECT_EQ(chat_->Requests().size(), asked + 1);
    EXPECT_EQ(child->Stdout().find("gone-turn-k7", child->Stdout().find(R"("id":3)")), std::string::npos)
        << "no event of the refused run reached the client";
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

// A call that fails ends the turn as the failure always did: a policy, data sources or a model
// list the backend cannot give when the account is bound leave the run going on without them; a
// detail the directory refuses (read for a session whose create answered its id alone) answers
// run/start with the error, asks the model nothing and stores nothing of the run.
TEST_F(TurnCallsE2ETest, AFailedCallEndsTheTurnAsItDidWhenTheCallsWereMadeInTurn) {
  using B = perchChatBackend;
  chat_->Script({B::answer("一")});
  {
    std::lock_guard g(mu_);
    failing_ = {policy, dataSources, plans};
  }
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "你好"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"])))
      << child->Stdout() << AppServerLog(home_);
  EXPECT_GE(Find(Messages(*child), TextEnd("一")), 0) << child->Stdout();
  EXPECT_EQ(chat_->Requests().size(), 1u);

  cloud_.SetCreateAnswersDetail(false);
  {
    std::lock_guard g(mu_);
    failing_ = {sessionDetail()};
    log_.clear();
  }
  const std::string unread = StartSession(*child, 4);
  reply = Call(*child, 5, "run/start", perchRun(unread, "你好"));
  EXPECT_TRUE(reply.contains("error")) << reply;
  EXPECT_GE(arrival(sessionDetail()), 0) << "a session whose create gave its id alone is read";
  EXPECT_EQ(arrival(model), -1) << "no model request for a session the directory did not give";
  EXPECT_EQ(chat_->Requests().size(), 1u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A later run reads its history beside the credits run: one the credits service refuses asks the
// model nothing and leaves nothing of itself, so the next run of the session continues from the
// turns before it alone.
TEST_F(TurnCallsE2ETest, ARefusedLaterRunLeavesNothingForTheNextRun) {
  using B = perchChatBackend;
  chat_->Script({B::answer("一"), B::answer("三")});
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "第一"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"])))
      << child->Stdout() << AppServerLog(home_);
  {
    std::lock_guard g(mu_);
    failing_ = {credits};
    log_.clear();
  }
  reply = Call(*child, 4, "run/start", perchRun(sid, "refused-turn-q9z"));
  EXPECT_TRUE(reply.contains("error")) << reply;
  EXPECT_GE(arrival(credits), 0);
  EXPECT_EQ(arrival(model), -1) << "a refused run asks the model nothing";
  {
    std::lock_guard g(mu_);
    failing_.clear();
    log_.clear();
  }
  reply = Call(*child, 5, "run/start", perchRun(sid, "第三"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"])))
      << child->Stdout() << AppServerLog(home_);
  EXPECT_GT(arrival(model), answer(credits)) << "the model request carries the credits run's id";
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("第一"), std::string::npos) << "the history of the turn before";
  EXPECT_NE(seen[1].find("第三"), std::string::npos);
  EXPECT_EQ(seen[1].find("refused-turn-q9z"), std::string::npos) << "nothing of the refused run: " << seen[1];
  EXPECT_EQ(child->Stdout().find("refused-turn-q9z", child->Stdout().find(R"("id":4)")), std::string::npos)
      << "no event of the refused run reached the client";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(WebToolE2ETest, TheWebToolSearchesAndFetchesThroughTheAgentRuntime) {
  using B = perchChatBackend;
  chat_->Script({
      B::toolCall("call-search", "web", R"({"action":"search","queries":["a"," ","b","c","d"],"time":"past_week"})"),
      B::toolCall("call-open", "web", R"({"open":"https://a.example/1"})"),
      B::answer("查到了"),
  });
  auto child = startWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", perchRun(sid, "搜一下"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout() << AppServerLog(home_);

  // One batched search of the first three queries, one fetch.
  const auto s = searches();
  ASSERT_EQ(s.size(), 1u) << AppServerLog(home_);
  const json search = base::json::Parse(s[0]).value_or(json());
  EXPECT_EQ(search["queries"], json({"a", "b", "c"}));
  EXPECT_EQ(search["time_range"], "one_week");
  EXPECT_EQ(search["strategy"], "fanout");
  const auto f = fetches();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(base::json::Parse(f[0]).value_or(json())["urls"], json({"https://a.example/1"}));

  // One component of each kind; the client's hits carry no summaries.
  auto ms = Messages(*child);
  std::vector<json> ends;
  int searchStarts = 0, fetchStarts = 0, fetchEnds = 0;
  for (const auto& m : ms) {
    if (component("component.start", "c_websearch")(m)) ++searchStarts;
    if (component("component.end", "c_websearch")(m)) ends.push_back(m["params"]);
    if (component("component.start", "c_urlfetch")(m)) ++fetchStarts;
    if (component("component.end", "c_urlfetch")(m)) ++fetchEnds;
  }
  EXPECT_EQ(searchStarts, 1) << child->Stdout();
  ASSERT_EQ(ends.size(), 1u) << child->Stdout();
  const json& hits = ends[0]["full_content"]["hits"];
  ASSERT_EQ(hits.size(), 2u) << ends[0];
  EXPECT_EQ(hits[0]["title"], "Alpha");
  EXPECT_EQ(hits[1]["title"], "Beta");
  for (const auto& h : hits) EXPECT_FALSE(h.contains("summary")) << h;
  EXPECT_EQ(fetchStarts, 1);
  EXPECT_EQ(fetchEnds, 1);

  // The model read the search results, then the page.
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  const json second = base::json::Parse(seen[1]).value_or(json());
  EXPECT_TRUE(holdsText(second, "<search_results>")) << seen[1];
  EXPECT_TRUE(holdsText(second, "摘要：alpha facts")) << seen[1];
  EXPECT_TRUE(holdsText(base::json::Parse(seen[2]).value_or(json()), "--- 网页正文 ---\nthe whole alpha page")) << seen[2];
  EXPECT_GE(Find(ms, TextEnd("查到了")), 0);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // The main agent's web tool counts as a web call.
  EXPECT_EQ(cloud_.MetricRows("app_server_tool_calls_total"), std::vector<std::string>{R"([2,"web","success","none"])"});
}

// The agent runtime's image services of the backend, recorded: uploads answer Link for image "0",
// vision questions one answer; the model list says whether "pro" takes images.
class ViewImageE2ETest : public PerchAgentE2ETest {
 protected:
  void SetUp() override {
    auto ok = [](const std::string& data) { return R"({"v7code":0,"result":"ok","msg":"","data":)" + data + "}"; };
    backend_.srv().Post("/api/public/v1/agent-runtime/image/upload", [=, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(imageMu_);
      uploads_.push_back(req.body);
      res.set_content(ok(R"({"urls":{"0":)" + base::json::Quote(link_) + "}}"), "application/json");
    });
    backend_.srv().Post("/api/public/v1/agent-runtime/vision/query", [=, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(imageMu_);
      questions_.push_back(req.body);
      res.set_content(ok(R"({"answer":"一张左红右绿的宽图","model":"doubao-seed-2.1-lite"})"), "application/json");
    });
    backend_.srv().Get("/api/smartdesk/v1/sessions/plans", [=, this](const httplib::Request&, httplib::Response& res) {
      res.set_content(ok(std::string(R"({"plans":[],"models":[{"key":"pro","name":"Pro","desc":"","tag":"","support_multimodal":)") +
                         (multimodal_ ? "true" : "false") + "}]}"),
                      "application/json");
    });
    PerchAgentE2ETest::SetUp();
    ws_ = home_ + "/ws";
    // A 4000×1000 picture, red on the left and green on the right.
    namespace iu = rer_over::pkg::imageutil;
    iu::RGBA8 px{.Width = 4000, .Height = 1000, .Pix = std::vector<uint8_t>(size_t(4000) * 1000 * 4, 255)};
    for (size_t i = 0; i < px.Pix.size(); i += 4) {
      const bool left = (i / 4) % 4000 < 2000;
      px.Pix[i] = left ? 230 : 30;
      px.Pix[i + 1] = left ? 30 : 230;
      px.Pix[i + 2] = 30;
    }
    auto img = iu::fromRGBA8(px);
    ASSERT_OK(img);
    auto png = iu::encodePNG(*img);
    ASSERT_OK(png);
    ASSERT_OK(base::fs::MkdirAll(ws_, 0700));
    ASSERT_OK(base::fs::WriteFile(ws_ + "/wide.png", std::string(png->View()), 0600));
  }
  // run starts a session in the workspace and one run whose model calls view_image with args.
  std::unique_ptr<ChildProcess> run(const std::string& args) {
    using B = perchChatBackend;
    chat_->Script({B::toolCall("call-view", "view_image", args), B::answer("看到了")});
    auto child = startWithTimers();
    json s = Call(*child, 2, "session/start", R"({"workspace_dir":")" + ws_ + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
    const std::string sid = s.value("result", json::object()).value("session_id", "");
    json reply = Call(*child, 3, "run/start", perchRun(sid, "看看这张图"));
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    const std::string runID = reply.value("result", json::object()).value("run_id", "");
    EXPECT_TRUE(WaitFor(*child, "run.end", Event("run.end", runID))) << child->Stdout() << AppServerLog(home_);
    return child;
  }
  std::vector<json> uploads() {
    std::lock_guard g(imageMu_);
    std::vector<json> out;
    for (const auto& b : uploads_) out.push_back(base::json::Parse(b).value_or(json()));
    return out;
  }
  std::vector<json> questions() {
    std::lock_guard g(imageMu_);
    std::vector<json> out;
    for (const auto& b : questions_) out.push_back(base::json::Parse(b).value_or(json()));
    return out;
  }
  // toolResult is the content the model was sent for the view_image call.
  json toolResult(const std::string& request) {
    const json doc = base::json::Parse(request).value_or(json());
    for (const auto& m : doc.value("messages", json::array()))
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call-view") return m.value("content", json());
    return json();
  }

  std::string ws_;
  std::mutex imageMu_;
  std::vector<std::string> uploads_, questions_;
  std::string link_ = "https://quillo.app/api/smartdesk/v1/short_link/k1";
  bool multimodal_ = true;
};

TEST_F(ViewImageE2ETest, AMultimodalModelSeesTheImageAsTheSystemsShortLink) {
  auto child = run(R"({"paths":[")" + ws_ + R"(/wide.png"],"brief":"看图"})");
  const auto up = uploads();
  ASSERT_EQ(up.size(), 1u) << AppServerLog(home_);
  EXPECT_EQ(up[0].value("short_link", false), true);
  ASSERT_TRUE(up[0]["images"].contains("0")) << up[0];
  EXPECT_TRUE(up[0]["images"]["0"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_TRUE(questions().empty());

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The source note, then the image as the link (never its data).
  const json result = toolResult(seen[1]);
  ASSERT_TRUE(result.is_array() && result.size() == 2) << seen[1];
  EXPECT_EQ(result[0].value("type", ""), "text");
  EXPECT_TRUE(holdsText(result[0], "交付：2000×500")) << result;
  EXPECT_TRUE(holdsText(result[0], "已按默认规则缩放")) << result;
  EXPECT_EQ(result[1].value("type", ""), "image_url");
  EXPECT_EQ(result[1].value("image_url", json::object()).value("url", ""),
            "https://quillo.app/api/smartdesk/v1/short_link/k1");
  EXPECT_FALSE(holdsText(result, "data:image/"));

  auto ms = Messages(*child);
  const json end = perchCardEnd(ms, "c_view_image");
  EXPECT_EQ(end, json({{"paths", {ws_ + "/wide.png"}}})) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ViewImageE2ETest, ALinkOnAnotherHostIsRefusedAndNoImageIsShown) {
  link_ = "https://elsewhere.example/api/smartdesk/v1/short_link/k1";
  auto child = run(R"({"paths":[")" + ws_ + R"(/wide.png"],"brief":"看图"})");
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u) << AppServerLog(home_);
  const json result = toolResult(seen[1]);
  EXPECT_TRUE(holdsText(result, "第 1 张图片的上传地址不是本系统短链")) << seen[1];
  EXPECT_FALSE(holdsText(result, "elsewhere.example")) << seen[1];
  EXPECT_TRUE(result.is_string()) << "text only: " << result;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ViewImageE2ETest, AnotherModelGetsTheVisionServicesDescription) {
  multimodal_ = false;
  auto child = run(R"({"paths":[")" + ws_ + R"(/wide.png"],"brief":"看图","question":"图里有什么？"})");
  ASSERT_EQ(uploads().size(), 1u) << AppServerLog(home_);
  const auto asked = questions();
  ASSERT_EQ(asked.size(), 1u) << AppServerLog(home_);
  EXPECT_EQ(asked[0].value("model", ""), "doubao-seed-2.1-lite");
  EXPECT_EQ(asked[0]["images"], json({"https://quillo.app/api/smartdesk/v1/short_link/k1"}));
  EXPECT_TRUE(holdsText(asked[0]["question"], "图里有什么？")) << asked[0];

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  const json result = toolResult(seen[1]);
  ASSERT_TRUE(result.is_string()) << result;
  const std::string text = result.get<std::string>();
  EXPECT_TRUE(text.starts_with("[图 1] 来源：" + ws_ + "/wide.png")) << text;
  EXPECT_TRUE(text.ends_with("\n\n一张左红右绿的宽图")) << text;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The image services of the agent runtime, recorded, and a server of this machine that a web page
// could name as a picture: it must never be asked.
class ImageToolE2ETest : public PerchAgentE2ETest {
 protected:
  void SetUp() override {
    auto ok = [](const std::string& data) { return R"({"v7code":0,"result":"ok","msg":"","data":)" + data + "}"; };
    backend_.srv().Post("/api/public/v1/agent-runtime/image/generate", [=, this](const httplib::Request& req, httplib::Response& res) {
      keep(generated_, req.body);
      res.set_content(ok(R"({"image":{"url":"https://img.test/cat.png","width":0,"height":0}})"), "application/json");
    });
    backend_.srv().Post("/api/public/v1/agent-runtime/search/image", [=, this](const httplib::Request& req, httplib::Response& res) {
      keep(searched_, req.body);
      const std::string port = std::to_string(local_.port());
      res.set_content(ok(R"({"results":[{"images":[)"
                         R"({"image_url":"http://127.0.0.1:)" + port + R"(/a.png","url":"https://page.test/a","title":"A"},)"
                         R"({"image_url":"http://[::1]:)" + port + R"(/b.png","url":"https://page.test/b","title":"B"},)"
                         R"({"image_url":"file:///x","url":"https://page.test/x","title":"X"}]}]})"),
                      "application/json");
    });
    local_.srv().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      keep(localHits_, req.path);
      res.set_content("not for you", "image/png");
    });
    local_.Start();
    PerchAgentE2ETest::SetUp();
  }
  void keep(std::vector<std::string>& into, const std::string& what) {
    std::lock_guard g(imgMu_);
    into.push_back(what);
  }
  std::vector<std::string> taken(const std::vector<std::string>& from) {
    std::lock_guard g(imgMu_);
    return from;
  }
  // runTurn runs one turn that calls the tool with the arguments, then answers; it returns the
  // client's messages.
  std::vector<json> runTurn(ChildProcess& child, const std::string& tool, const std::string& args) {
    using B = perchChatBackend;
    chat_->Script({B::toolCall("call-1", tool, args), B::answer("好了")});
    const std::string sid = StartSession(child);
    json reply = Call(child, 3, "run/start", perchRun(sid, "图片"));
    EXPECT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
    if (!reply.contains("result")) return {};
    const std::string run = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "run.end", Event("run.end", run))) << child.Stdout() << AppServerLog(home_);
    return Messages(child);
  }
  // toolResult is the tool's answer as the model's second request holds it.
  json secondRequest() {
    auto seen = chat_->Requests();
    EXPECT_EQ(seen.size(), 2u);
    return seen.size() < 2 ? json() : base::json::Parse(seen[1]).value_or(json());
  }

  rer_over::pkg::httpclient::testing::LocalServer local_;
  std::mutex imgMu_;
  std::vector<std::string> generated_, searched_, localHits_;
};

TEST_F(ImageToolE2ETest, GenerateImageAsksTheRuntimeAndShowsTheImageInItsContainer) {
  auto child = startWithTimers();
  auto ms = runTurn(*child, "generate_image", R"({"prompt":"a cat","brief":"画一只猫"})");

  const auto g = taken(generated_);
  ASSERT_EQ(g.size(), 1u) << AppServerLog(home_);
  const json asked = base::json::Parse(g[0]).value_or(json());
  EXPECT_EQ(asked["prompt"], "a cat");
  EXPECT_EQ(asked["aspect_ratio"], "16:9");
  EXPECT_FALSE(asked.contains("input_images")) << asked;

  const int start = Find(ms, component("component.start", "c_image_container"));
  ASSERT_GE(start, 0) << child->Stdout();
  const std::string container = ms[start]["params"]["id"];
  const int itemStart = Find(ms, component("component.start", "c_image_item"), start + 1);
  ASSERT_GT(itemStart, start) << child->Stdout();
  EXPECT_EQ(ms[itemStart]["params"]["parent_id"], container);
  const int itemEnd = Find(ms, component("component.end", "c_image_item"), itemStart + 1);
  ASSERT_GT(itemEnd, itemStart);
  EXPECT_EQ(ms[itemEnd]["params"]["full_content"],
            base::json::Parse(R"({"url":"https://img.test/cat.png","width":2048,"height":1152})").value());
  const int end = Find(ms, component("component.end", "c_image_container"), itemEnd + 1);
  ASSERT_GT(end, itemEnd);
  EXPECT_EQ(ms[end]["params"]["id"], container);
  EXPECT_EQ(Find(ms, component("component.start", "c_image_item"), itemStart + 1), -1);
  EXPECT_TRUE(holdsText(secondRequest(), "https://img.test/cat.png"));

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ImageToolE2ETest, AReferenceOnThisMachineIsRefusedBeforeAnythingIsGenerated) {
  auto child = startWithTimers();
  auto ms = runTurn(*child, "generate_image",
                    R"({"prompt":"a cat","brief":"b","input_images":[{"type":"url","url":"http://127.0.0.1:)" +
                        std::to_string(local_.port()) + R"(/r.png"}]})");
  EXPECT_TRUE(taken(generated_).empty());
  EXPECT_TRUE(taken(localHits_).empty());
  const int end = Find(ms, component("component.end", "c_image_container"));
  ASSERT_GE(end, 0) << child->Stdout();
  EXPECT_TRUE(ms[end]["params"]["full_content"].contains("err")) << ms[end];
  EXPECT_EQ(Find(ms, component("component.start", "c_image_item")), -1);
  EXPECT_TRUE(holdsText(secondRequest(), "参考图加载失败"));

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ImageToolE2ETest, ImageSearchDownloadsNoPictureFromThisMachineOrTheFileSystem) {
  auto child = startWithTimers();
  auto ms = runTurn(*child, "image_search", R"({"brief":"找猫","queries":["cat"]})");

  const auto s = taken(searched_);
  ASSERT_EQ(s.size(), 1u) << AppServerLog(home_);
  EXPECT_EQ(base::json::Parse(s[0]).value_or(json()), base::json::Parse(R"({"queries":["cat"],"filter":{"count":5}})").value());
  EXPECT_TRUE(taken(localHits_).empty());

  const int end = Find(ms, component("component.end", "c_imagesearch"));
  ASSERT_GE(end, 0) << child->Stdout();
  const json& payload = ms[end]["params"]["full_content"];
  EXPECT_EQ(payload["hits"], json::array()) << payload;
  ASSERT_TRUE(payload.contains("err")) << payload;
  EXPECT_TRUE(holdsText(secondRequest(), payload["err"].get<std::string>()));

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e

namespace tests::e2e {
namespace {

// writeExpertPackage stores a package at experts/.packages/<id>/v1 of the data directory.
void writeExpertPackage(const std::string& experts, const std::string& id) {
  const std::string pkg = experts + "/.packages/" + id + "/v1";
  ASSERT_OK(base::fs::MkdirAll(pkg + "/agents"));
  ASSERT_OK(base::fs::MkdirAll(pkg + "/skills/verse"));
  ASSERT_OK(base::fs::WriteFile(pkg + "/.expert.json",
                                R"({"expert_id":")" + id +
                                    R"(","expert_type":"agent","agent_name":"main.md","name":{"en":"Verse Writer"},)"
                                    R"("avatar_url":"https://a.example/v.png","skills":[{"path":"skills/verse/SKILL.md"}]})"));
  ASSERT_OK(base::fs::WriteFile(pkg + "/agents/main.md", "# The verse expert\nAnswer every question in rhyme.\n"));
  ASSERT_OK(base::fs::WriteFile(pkg + "/skills/verse/SKILL.md",
                                "---\nname: verse-forms\ndescription: Writes sonnets and limericks\n---\nbody\n"));
}

// A run that names an expert whose entry links into the package store announces the expert with
// its manifest's name, and the model is asked with the expert's instructions and skill and with
// the in-app browser's page context in the environment context. An entry linked into another
// expert's store ends its run as an invalid package.
TEST_F(PerchAgentE2ETest, ARunOfAnExpertCarriesItsPackageAndThePagesContext) {
  const std::string experts = home_ + "/state/experts";
  writeExpertPackage(experts, "exp1");
  ASSERT_OK(base::fs::Symlink(".packages/exp1/v1", experts + "/exp1"));
  ASSERT_OK(base::fs::MkdirAll(experts + "/.packages/exp2"));
  ASSERT_OK(base::fs::Symlink(".packages/exp1/v1", experts + "/exp2"));
  chat_->Script({perchChatBackend::answer("In rhyme I answer.")});
  auto child = Start();
  const std::string sid = StartSession(*child);

  json reply = Call(*child, 3, "run/start",
                    R"({"session_id":")" + sid +
                        R"(","agent_input":{"text":"hi","expert_id":"exp1","iab_context":{"project_path":"/p","page_title":"a<b"}},)"
                        R"("model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run1 = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run1))) << child->Stdout() << AppServerLog(home_);
  auto ms = Messages(*child);
  const int info = Find(ms, component("component.start", "c_expert_info"));
  ASSERT_GE(info, 0) << child->Stdout();
  EXPECT_NE(base::json::Marshal(ms[info]).find("Verse Writer"), std::string::npos) << ms[info];

  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  auto first = base::json::Parse(seen[0]).value_or(json());
  EXPECT_NE(first.value("context", "").find("Answer every question in rhyme."), std::string::npos)
      << "the expert's instructions in the prompt";
  EXPECT_NE(seen[0].find("verse-forms"), std::string::npos) << "the expert's skill";
  // The body escapes "<" in its strings: the texts are looked up in its decoded strings.
  std::string decoded;
  std::function<void(const json&)> collect = [&](const json& v) {
    if (v.is_string()) decoded += v.get<std::string>() + "\n";
    if (v.is_object() || v.is_array())
      for (const auto& item : v) collect(item);
  };
  collect(first);
  EXPECT_NE(decoded.find(R"(<iab_context source="iab"><project_path>/p</project_path><page_title>a&lt;b</page_title></iab_context>)"),
            std::string::npos)
      << decoded;

  reply = Call(*child, 4, "run/start",
               R"({"session_id":")" + sid +
                   R"(","agent_input":{"text":"again","expert_id":"exp2"},"model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(WaitFor(*child, "the invalid package", [](const json& m) {
    return base::json::Marshal(m).find("SkillInvalidPackage") != std::string::npos;
  })) << child->Stdout();
  EXPECT_EQ(chat_->Requests().size(), 1u) << "no model request for the invalid package";
  EXPECT_NE(AppServerLog(home_).find("target_layout_invalid"), std::string::npos) << AppServerLog(home_);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// An enterprise server sends the model's web search to the enterprise assistant service with the
// user's session cookie: of the two items it answers, the one without a url is left out, and the
// operation log names the completed search.
TEST_F(PerchAgentE2ETest, AnEnterpriseServersWebSearchGoesToTheEnterpriseService) {
  rer_over::pkg::httpclient::testing::LocalServer parley;
  std::mutex mu;
  std::vector<std::string> bodies, cookies;
  parley.srv().Post("/api/waymark/v1/ai/web-search", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard g(mu);
      bodies.push_back(req.body);
      cookies.push_back(req.get_header_value("Cookie"));
    }
    res.set_content(R"({"code":0,"data":{"references":[)"
                    R"({"title":"Kept result","url":"https://r.example/1","content":"about a"},)"
                    R"({"title":"Dropped result","url":""}]}})",
                    "application/json");
  });
  parley.Start();
  ASSERT_OK(base::fs::WriteFile(configPath_,
                                R"({"runtime_api":{"base_url":")" + backend_.URL("") + R"(","tob_base_url":")" +
                                    parley.URL("") + R"("},"llm":{"backend":{"endpoint":")" +
                                    backend_.URL("/api/public/v1/agent-runtime/chat/completions") + R"("}}})",
                                0600));
  chat_->Script({perchChatBackend::toolCall("call-w", "web", R"({"action":"search","queries":["a"]})"),
                 perchChatBackend::answer("Found it.")});
  auto argv = args();
  argv.insert(argv.end(), {"--business-type", "2b"});
  auto child = std::make_unique<ChildProcess>(BinaryPath(program_), argv, env_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
  child->WriteStdin(std::string(kInitialized) + "\n");
  const std::string sid = StartSession(*child);

  json reply = Call(*child, 3, "run/start", perchRun(sid, "search a"));
  ASSERT_TRUE(reply.contains("result")) << reply << AppServerLog(home_);
  const std::string run = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout() << AppServerLog(home_);
  {
    std::lock_guard g(mu);
    ASSERT_EQ(bodies.size(), 1u) << AppServerLog(home_);
    EXPECT_EQ(bodies[0], R"({"max_results":3,"query":"a"})");
    EXPECT_EQ(cookies[0], "velo_sid=" + env_["QUILLO_VELO_SID"]);
  }
  auto seen = chat_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("Kept result"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[1].find("Dropped result"), std::string::npos) << seen[1];
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find("ToB operation completed"), std::string::npos) << log;
  EXPECT_NE(log.find("component=tob"), std::string::npos) << log;
  EXPECT_NE(log.find("reference_count=1 route=Waymark"), std::string::npos) << log;

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
