#include "quillo/core/agent/local_operator.h"

#include "quillo/core/agent/local_operator_testing.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::agent::testing {
namespace {

class LocalOperatorDispatchTest : public operatorFixture {};

TEST_F(LocalOperatorDispatchTest, RefusesUnsupportedKindsAndClosedOperator) {
  auto o = op->NewOperation(base::Context::Background(), "pip_install");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "operation pip_install not supported in local mode");
  EXPECT_OK(op->Close());
  auto closed = op->NewOperation(base::Context::Background(), "bash_exec");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "operator is closed");
  EXPECT_TRUE(recorder->Got().empty());
}

TEST_F(LocalOperatorDispatchTest, StartPayloadWinsOverEndPayload) {
  auto o = op->NewOperation(base::Context::Background(), "bash_exec");
  ASSERT_OK(o);
  ASSERT_OK((*o)->Start(OpValue(json("echo start"))));
  auto f = (*o)->End(OpValue(json("echo end")));
  ASSERT_OK(f);
  auto r = (*f)->Result();
  ASSERT_OK(r);
  EXPECT_EQ(r->ToJSON()["output"], "ran echo start");

  auto o2 = op->NewOperation(base::Context::Background(), "bash_exec");
  ASSERT_OK(o2);
  auto f2 = (*o2)->End(OpValue(json("echo end")));
  ASSERT_OK(f2);
  EXPECT_EQ((*f2)->Result()->ToJSON()["output"], "ran echo end");
}

TEST_F(LocalOperatorDispatchTest, RecordsOneLineAndBothMetricsPerOperation) {
  bash->OnExec = [&](const base::Context&, const std::string&, const BashCommandOptions&) {
    clock.Advance(std::chrono::milliseconds(1500));
    return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 0, .Output = "hi"});
  };
  json got = Map("bash_exec", OpValue(json{{"command", "echo hi"}}), WithRun("S", "run-1", "R"));
  EXPECT_EQ(got, (json{{"exit_code", 0}, {"output", "hi"}}));
  EXPECT_EQ(LogLine(1),
            "[tool-call] tool=bash_exec duration_ms=1500 ok=true code=0 detail=\"\" request_id=R session_id=S "
            "tool_calls=1");
  auto m = recorder->Got();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "app_server_local_operations_total");
  EXPECT_EQ(m[0].value, 1);
  EXPECT_EQ(m[1].name, "app_server_local_operation_duration_seconds");
  EXPECT_DOUBLE_EQ(m[1].value, 1.5);
  for (const auto& x : m) EXPECT_EQ(x.labels, (std::vector<std::string>{"bash_exec", "success", "none"}));
  EXPECT_EQ(op->ToolCallCount(), 1);
  EXPECT_EQ(op->LastRequestID(), "R");
  EXPECT_EQ(bash->Config().GroupID, "run-1");
}

TEST_F(LocalOperatorDispatchTest, BusinessFailureIsLoggedTrimmedAndMapKept) {
  bash->OnExec = [](const base::Context&, const std::string&, const BashCommandOptions&) {
    return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 2, .Error = "  boom "});
  };
  json got = Map("bash_exec", OpValue(json("false")));
  EXPECT_EQ(got["err"], "  boom ");
  EXPECT_EQ(LogLine(1),
            "[tool-call] tool=bash_exec duration_ms=0 ok=false code=biz_error detail=\"boom\" request_id= session_id=S "
            "tool_calls=1");
  EXPECT_EQ(recorder->Got()[0].labels, (std::vector<std::string>{"bash_exec", "failure", "business"}));
}

// Failures the answer hides from the model still count as failures.
TEST_F(LocalOperatorDispatchTest, TerminationStatusCountsAsFailure) {
  bash->OnExec = [](const base::Context&, const std::string&, const BashCommandOptions&) {
    return base::Result<std::optional<BashResult>>(
        BashResult{.ExitCode = -1, .Output = "partial", .Error = "kill failed", .Status = "termination_unconfirmed",
                   .BackgroundPID = 9});
  };
  json got = Map("bash_exec", OpValue(json("sleep 9")));
  EXPECT_EQ(got, (json{{"exit_code", -1}, {"output", "partial"}}));
  EXPECT_NE(LogLine(1).find("ok=false code=other detail=\"kill failed\""), std::string::npos) << LogLine(1);
  EXPECT_EQ(recorder->Got()[0].labels, (std::vector<std::string>{"bash_exec", "failure", "other"}));
}

TEST_F(LocalOperatorDispatchTest, RunnerErrorIsClassifiedThroughTheMetricError) {
  bash->OnExec = [](const base::Context&, const std::string&, const BashCommandOptions&) {
    return base::Result<std::optional<BashResult>>(std::unexpected(base::Errorf("spawn: %w", base::ErrPermission)));
  };
  json got = Map("bash_exec", OpValue(json("ls")));
  EXPECT_EQ(got, (json{{"err", "spawn: permission denied"}, {"exit_code", -1}, {"output", ""}}));
  LogLine(1);
  EXPECT_EQ(recorder->Got()[0].labels, (std::vector<std::string>{"bash_exec", "failure", "permission"}));
}

TEST_F(LocalOperatorDispatchTest, CancelledContextResolvesAtOnceWhileHandlerRuns) {
  testsupport::Gate entered, release;
  bash->OnExec = [&](const base::Context&, const std::string&, const BashCommandOptions&) {
    entered.Open();
    release.Wait();
    return base::Result<std::optional<BashResult>>(BashResult{});
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto o = op->NewOperation(ctx, "bash_exec");
  ASSERT_OK(o);
  ASSERT_OK((*o)->Start(OpValue(json("sleep 100"))));
  auto f = (*o)->End(OpValue());
  ASSERT_OK(f);
  ASSERT_TRUE(entered.Wait());
  cancel();
  auto r = (*f)->Result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  release.Open();
  EXPECT_NE(LogLine(1).find("ok=false code=canceled"), std::string::npos) << LogLine(1);
}

TEST_F(LocalOperatorDispatchTest, AlreadyCancelledContextStillRunsTheHandler) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = Run("bash_exec", OpValue(json("true")), ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  LogLine(1);
  EXPECT_EQ(bash->Calls.size(), 1u);
}

TEST(LocalOperatorClassifyTest, Codes) {
  struct tc {
    base::Error err;
    std::string code;
  };
  const std::vector<tc> cases = {
      {{}, "0"},
      {base::Errorf("x: %w", base::Canceled), "canceled"},
      {base::DeadlineExceeded, "timeout"},
      {base::Errorf("admit: %w", runs::ErrPythonAdmissionDeferred), "resource"},
      {ErrManagedPythonUnavailable, "dependency"},
      {ErrPythonTerminationUnconfirmed, "execution"},
      {ErrManagedProcessTerminationUnconfirmed, "execution"},
      {base::Errno(EACCES), "permission"},
      {base::Errno(ENOENT), "not_found"},
      {base::ErrUnexpectedEOF, "io"},
      {base::New("short write"), "io"},
      {base::New("whatever"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyLocalOperationError(c.err).first, c.code) << c.err.Text();
}

// ---- session time-out, closing, pass-throughs

class LocalOperatorLifecycleTest : public operatorFixture {};

TEST_F(LocalOperatorLifecycleTest, SessionTimeoutDefaultsTo55MinutesAndBlocksExecution) {
  op->SetSessionTimeout(base::Duration::zero());
  clock.Advance(std::chrono::minutes(55) - std::chrono::seconds(1));
  EXPECT_EQ(python->Interrupts.load(), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(python->Interrupts.load(), 1);

  const std::string text(SessionTimeoutText);
  EXPECT_EQ(Map("bash_exec", OpValue(json("ls"))), (json{{"err", text}, {"output", ""}}));
  EXPECT_EQ(Map("bash_exec_sandbox", OpValue(json("ls"))), (json{{"err", text}, {"exit_code", -1}, {"output", ""}}));
  EXPECT_EQ(Map("await_process", OpValue(json("5"))), (json{{"err", ""}, {"status", "error"}, {"output", text}}));
  EXPECT_EQ(Map("jupyter_exec", OpValue(json{{"code", "1"}}))["err"], text);
  EXPECT_EQ(Map("python_exec_sandbox", OpValue(json{{"code", "1"}}))["err"], text);
  // Ending operations after the time-out does not arm the timer again.
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_TRUE(bash->Calls.empty());
}

TEST_F(LocalOperatorLifecycleTest, EndingAnOperationRearmsTheTimeout) {
  op->SetSessionTimeout(std::chrono::minutes(10));
  clock.Advance(std::chrono::minutes(8));
  Map("bash_exec", OpValue(json("ls")));
  clock.Advance(std::chrono::minutes(8));
  EXPECT_EQ(python->Interrupts.load(), 0);
  clock.Advance(std::chrono::minutes(2));
  EXPECT_EQ(python->Interrupts.load(), 1);
  op->SetSessionTimeout(std::chrono::minutes(10));
  EXPECT_EQ(Map("bash_exec", OpValue(json("ls")))["output"], "ran ls");
}

// An operator made after its session counts the time-out from the session's start: what is
// left of it, or none.
TEST_F(LocalOperatorLifecycleTest, ATimeoutArmedSinceAnEarlierTimeCountsWhatIsLeft) {
  op->SetSessionTimeoutSince(std::chrono::minutes(10), clock.Now() - std::chrono::minutes(7));
  clock.Advance(std::chrono::minutes(3) - std::chrono::seconds(1));
  EXPECT_EQ(python->Interrupts.load(), 0);
  EXPECT_EQ(Map("bash_exec", OpValue(json("ls")))["output"], "ran ls");  // and the timer is armed again
  clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(python->Interrupts.load(), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(python->Interrupts.load(), 1);

  Rebuild([](LocalOperatorOptions&) {});
  const size_t ran = bash->Calls.size();
  op->SetSessionTimeoutSince(std::chrono::minutes(10), clock.Now() - std::chrono::minutes(10));
  EXPECT_EQ(Map("bash_exec", OpValue(json("ls"))), (json{{"err", std::string(SessionTimeoutText)}, {"output", ""}}));
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_EQ(bash->Calls.size(), ran);
}

TEST_F(LocalOperatorLifecycleTest, ConfiguredFromTheRunnersSetup) {
  int asked = 0;
  runs::OperatorSetup setup{.SessionID = "S2",
                            .PythonEnvWorkdir = "/w",
                            .PythonEnvRoots = {"/skills"},
                            .Clients = std::make_shared<const runs::ClientProviders>(runs::ClientProviders{
                                .BashAuth = [&](const base::Context&, const std::string& sid,
                                                const protocol::BashAuthRequest&) -> base::Result<bool> {
                                  ++asked;
                                  return sid == "S2";
                                }}),
                            .ApprovalTimeout = std::chrono::seconds(1)};
  Rebuild([&](LocalOperatorOptions& o) { o = WithOperatorSetup(o, setup); });
  op->SetSessionTimeout(setup.SessionTimeout);
  EXPECT_EQ(Map("bash_auth", OpValue(json{{"type", "run"}})), (json{{"err", ""}, {"granted", true}}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(op->PythonEnvironment()["SKILL_PATH"], "/skills");
  EXPECT_EQ(clock.Waiters(), 1u);  // the session time-out, 55 minutes by default
  clock.Advance(std::chrono::minutes(55));
  EXPECT_EQ(python->Interrupts.load(), 1);
}

TEST_F(LocalOperatorLifecycleTest, CloseOnceAndHandlesOnce) {
  python->CloseErr = base::New("worker stuck");
  auto preview = std::make_shared<fakePreview>();
  preview->CloseErr = base::New("renderer stuck");
  Rebuild([&](LocalOperatorOptions& o) { o.Preview = preview; });
  base::Error first = op->Close();
  EXPECT_EQ(first.Text(), "local operator python cleanup: worker stuck\nlocal operator preview cleanup: renderer stuck");
  EXPECT_EQ(op->Close(), first);
  EXPECT_EQ(python->Closes, 1);

  auto handles = op->TerminationHandles("sess");
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0]->Key(), "python:sess");
  EXPECT_EQ(handles[0]->Describe(), "python worker python:sess");
  EXPECT_EQ(handles[1]->Key(), "preview:sess");
  EXPECT_EQ(handles[1]->Close().Text(), "preview cleanup: renderer stuck");
  EXPECT_TRUE(op->TerminationHandles("sess").empty());
}

TEST_F(LocalOperatorLifecycleTest, WorkerPassThroughs) {
  EXPECT_EQ(op->PythonWorkerSnapshotOf(PythonChannel::Managed).PID, 42);
  EXPECT_EQ(op->PythonWorkerSnapshotOf(static_cast<PythonChannel>(7)).State, "");
  LocalOperator bare(LocalOperatorOptions{.Clock = &clock, .Log = &log});
  EXPECT_EQ(bare.PythonWorkerSnapshotOf(PythonChannel::Managed).State, "unavailable");
  auto ping = bare.TryPingPythonWorker(base::Context::Background(), PythonChannel::FullAccess);
  EXPECT_TRUE(ping.Skipped);
  EXPECT_EQ(ping.Reason, "unavailable");
  EXPECT_EQ(ping.Snapshot.State, "unavailable");
  EXPECT_EQ(bare.ReapIdlePythonWorker(clock.Now(), {}, PythonChannel::Managed).Reason, "unavailable");
  bare.SetPythonWorkerRuntimeDiagnosticObserver([](const auto&) {});  // no workers: nothing to reach

  // The diagnostics observer reaches the workers that report diagnostics, and only those.
  int seen = 0;
  op->SetPythonWorkerRuntimeDiagnosticObserver([&](const auto&) { ++seen; });
  EXPECT_FALSE(python->Diag.Observer);
  python->ReportsDiagnostics = true;
  op->SetPythonWorkerRuntimeDiagnosticObserver([&](const auto&) { ++seen; });
  ASSERT_TRUE(python->Diag.Observer);
  python->Diag.Observer({});
  EXPECT_EQ(seen, 1);
}

// ---- shell, await, approval and timer

class LocalOperatorShellTest : public operatorFixture {};

class fakeBrowser : public BrowserManager {
 public:
  std::vector<std::string> Calls;
  void SetRequestContext(const std::string& sid, bool mode, const std::string& brief) override {
    Calls.push_back("ctx " + sid + " " + (mode ? "on" : "off") + " " + brief);
  }
  void RegisterNativeHostSession(const std::string& sid) override { Calls.push_back("native " + sid); }
  void SetGroupID(const std::string& id) override { Calls.push_back("group " + id); }
  int64_t NativeHostPort() override { return 38127; }
  int64_t InAppPort() override { return 0; }
  int64_t RunSequence() override { return 3; }
  bool CloseRun(const base::Context& ctx) override {
    Calls.push_back("closerun");
    auto md = adk::sandbox::runmeta::FromContext(ctx);
    CloseContexts.push_back((md ? md->RunID : "no run") + (ctx.Err() ? " ended" : " live"));
    return false;
  }
  std::vector<std::string> CloseContexts;  // of each CloseRun: the run it names and whether it ended
  void Close(const base::Context&) override { Calls.push_back("close"); }
};

TEST_F(LocalOperatorShellTest, BrowserModeFollowsPayloadOverride) {
  auto browser = std::make_shared<fakeBrowser>();
  Rebuild([&](LocalOperatorOptions& o) { o.Browser = browser; });
  op->SetBrowserPluginEnabled(true);
  Map("bash_exec", OpValue(json{{"command", "a"}, {"brief", "b"}, {"browser_plugin_enabled", false}}));
  Map("bash_exec", OpValue(json("c")));
  ASSERT_EQ(bash->Calls.size(), 2u);
  EXPECT_FALSE(bash->Calls[0].PluginEnabled);
  EXPECT_EQ(bash->Calls[0].Brief, "b");
  EXPECT_TRUE(bash->Calls[1].PluginEnabled);
  EXPECT_EQ(browser->Calls, (std::vector<std::string>{"ctx S on ", "ctx S off b", "ctx S on ", "native S"}));
  // The cancel callback ends the run's browser sessions.
  bash->Calls[0].OnCancel();
  EXPECT_EQ(browser->Calls.back(), "closerun");

  // It is called because the command's context ended: the sessions are ended under the command's
  // values, not its cancellation.
  auto [cmdCtx, cancel] = base::WithCancel(WithRun("S", "run-5", "req-1"));
  Map("bash_exec", OpValue(json("d")), cmdCtx);
  cancel();
  ASSERT_EQ(bash->Calls.size(), 3u);
  bash->Calls[2].OnCancel();
  EXPECT_EQ(browser->CloseContexts.back(), "run-5 live");
}

TEST_F(LocalOperatorShellTest, PayloadFaults) {
  EXPECT_EQ(Map("bash_exec", OpValue()), (json{{"err", "bash exec payload must not be nil"}}));
  EXPECT_EQ(Map("bash_exec", OpValue(json(3.5))),
            (json{{"err", "bash exec payload must be common.BashExecParams, string, or map, got float64"}}));
  auto typed = adk::extagent::common::RecordValue(adk::extagent::common::BashExecParams{.Command = "pwd"});
  EXPECT_EQ(Map("bash_exec", typed)["output"], "ran pwd");
  // The sandboxed runner's record is the answer as it is.
  auto r = Run("bash_exec_sandbox", typed);
  ASSERT_OK(r);
  ASSERT_NE(adk::extagent::common::RecordIn<adk::extagent::common::SandboxBashResult>(*r), nullptr);
  // The record's failure counts as one in the log line and metrics.
  EXPECT_NE(sink->WaitFor("tool=bash_exec_sandbox")
                .find("tool=bash_exec_sandbox duration_ms=0 ok=false code=biz_error detail=\"sandbox refused\""),
            std::string::npos);
}

TEST_F(LocalOperatorShellTest, AwaitPayloads) {
  struct tc {
    json payload;
    json want;
  };
  const std::vector<tc> cases = {
      {json{{"timeout", 5}}, json{{"err", "await_process: invalid task_id type <nil>"}}},
      {json{{"task_id", true}, {"timeout", 5}}, json{{"err", "await_process: invalid task_id type bool"}}},
      {json{{"task_id", 7}, {"timeout", "5"}}, json{{"err", "await_process: invalid timeout type string"}}},
      {json{{"task_id", 7}, {"timeout", 5}, {"max_tokens", "x"}},
       json{{"err", "await_process: invalid max_tokens type string"}}},
      {json{{"task_id", 7}, {"timeout", 5}, {"max_tokens", -1}}, json{{"err", "await_process: max_tokens 不能为负数"}}},
      {json{{"task_id", 7}, {"timeout", 5}, {"max_tokens", 100000001}},
       json{{"err", ""}, {"status", "error"}, {"output", "max_tokens 必须在 1-100000000 范围内"}}},
      {json{{"task_id", 7}, {"timeout", 5}, {"terminate", "yes"}},
       json{{"err", "await_process: invalid terminate type string"}}},
      {json{{"task_id", "abc"}, {"timeout", 5}}, json{{"err", "await_process: invalid task_id \"abc\""}}},
      {json{{"task_id", 7}, {"timeout", 61}},
       json{{"err", ""}, {"status", "error"}, {"output", "timeout 必须在 1-60 秒范围内"}}},
      {json("0"), json{{"err", ""}, {"status", "not_found"}, {"output", "task_id 不能为 0"}}},
      {json("-3"), json{{"err", ""}, {"status", "not_found"}, {"output", "task_id 不能小于等于 0"}}},
      {json("5"), json{{"err", ""}, {"status", "error"}, {"output", "timeout 必须在 1-60 秒范围内"}}},
      {json::array(), json{{"err", "await process payload must be string or map, got []interface {}"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Map("await_process", OpValue(c.payload)), c.want) << base::json::Marshal(c.payload);
  EXPECT_TRUE(processes->Calls.empty());
}

TEST_F(LocalOperatorShellTest, AwaitCutsFloatsAndPassesBudget) {
  json got = Map("await_process", OpValue(json{{"task_id", 7.9}, {"timeout", 30.5}, {"max_tokens", nullptr},
                                                {"terminate", true}}));
  ASSERT_EQ(processes->Calls.size(), 1u);
  EXPECT_EQ(processes->Calls[0].sessionID, "S");
  EXPECT_EQ(processes->Calls[0].taskID, "7");
  EXPECT_EQ(processes->Calls[0].limit, std::chrono::seconds(30));
  EXPECT_EQ(processes->Calls[0].budget.MaxTokens, 0);
  EXPECT_TRUE(processes->Calls[0].budget.Terminate);
  EXPECT_EQ(got, (json{{"err", ""}, {"status", "completed"}, {"output", "done"}, {"task_id", 7}}));

  processes->Answer = AwaitResult{.TaskID = "x", .Status = "termination_unconfirmed", .Error = "stuck"};
  EXPECT_EQ(Map("await_process", OpValue(json{{"task_id", 7}, {"timeout", 1}})),
            (json{{"status", "error"}, {"output", ""}, {"task_id", 0}}));
  LogLine(2);
  int failures = 0;
  for (const auto& x : recorder->Got()) {
    failures += x.labels == std::vector<std::string>{"await_process", "failure", "other"};
  }
  EXPECT_EQ(failures, 2);
}

TEST_F(LocalOperatorShellTest, BashAuthAsksWithMappedTypeAndFailsClosed) {
  std::vector<protocol::BashAuthRequest> asked;
  base::Error fail;
  Rebuild([&](LocalOperatorOptions& o) {
    o.BashAuthTimeout = std::chrono::seconds(5);
    o.BashAuth = [&](const base::Context& ctx, const std::string& sid,
                     const protocol::BashAuthRequest& r) -> base::Result<bool> {
      EXPECT_EQ(sid, "S");
      EXPECT_TRUE(ctx.Deadline().has_value());
      asked.push_back(r);
      if (fail) return std::unexpected(fail);
      return true;
    };
  });
  struct tc {
    std::string type, want;
  };
  for (const auto& c : std::vector<tc>{{"write", "permission_write"},
                                       {"Write", "permission_write"},
                                       {"PERMISSION_DELETE", "permission_delete"},
                                       {"", "permission_execute"},
                                       {"run", "permission_execute"}}) {
    asked.clear();
    json got = Map("bash_auth", OpValue(json{{"type", c.type}, {"command", "rm x"}, {"paths", {"/a"}}}));
    EXPECT_EQ(got, (json{{"err", ""}, {"granted", true}}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Type, c.want) << c.type;
    EXPECT_EQ(asked[0].Command, "rm x");
    EXPECT_EQ(asked[0].Paths, (std::vector<std::string>{"/a"}));
  }
  fail = base::New("client gone");
  EXPECT_EQ(Map("bash_auth", OpValue(json{{"type", "write"}})), (json{{"err", ""}, {"granted", false}}));
  EXPECT_EQ(Map("bash_auth", OpValue(json{{"type", 5}})),
            (json{{"err", "bash_auth payload unmarshal failed: map[string]interface {}"}, {"granted", false}}));
  auto typed = adk::extagent::common::RecordValue(adk::extagent::common::PermissionRequestData{.Type = "delete"});
  fail = {};
  asked.clear();
  EXPECT_EQ(Map("bash_auth", typed)["granted"], true);
  EXPECT_EQ(asked[0].Type, "permission_delete");
}

TEST_F(LocalOperatorShellTest, BashAuthWithoutProviderRefusesAndLogsRedactedCommand) {
  EXPECT_EQ(Map("bash_auth", OpValue(json{{"command", "curl -H 'Authorization: Bearer abc123' x"}})),
            (json{{"err", ""}, {"granted", false}}));
  const std::string line = LogLine(1);
  EXPECT_NE(line.find("[bash_auth] Desktop 审批处理器未配置，拒绝命令: "), std::string::npos) << line;
  EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
}

TEST_F(LocalOperatorShellTest, TimerTask) {
  std::vector<json> sent;
  base::Error fail;
  json answer = {{"err", ""}, {"tasks", json::array()}};
  Rebuild([&](LocalOperatorOptions& o) {
    o.TimerTaskTimeout = std::chrono::seconds(1);
    o.TimerTask = [&](const base::Context&, const std::string&,
                      const protocol::TimerTaskRequest& r) -> base::Result<protocol::TimerTaskResponse> {
      sent.push_back(r.Payload);
      if (fail) return std::unexpected(fail);
      protocol::TimerTaskResponse resp;
      resp.Payload = answer;
      return resp;
    };
  });
  EXPECT_EQ(Map("timer_task", OpValue(json{{"action", " LIST "}})), answer);
  EXPECT_EQ(sent.at(0)["action"], "list");
  EXPECT_EQ(Map("timer_task", OpValue(json{{"action", "pause"}})),
            (json{{"err", "unsupported timer_task action \"pause\""}}));
  EXPECT_EQ(Map("timer_task", OpValue(json("list"))), (json{{"err", "timer_task payload must be map[string]any, got string"}}));
  answer = {{"ok", true}};
  EXPECT_EQ(Map("timer_task", OpValue(json{{"action", "add"}})), (json{{"err", "Desktop 定时任务响应缺少 err 字段"}}));
  fail = base::Errorf("request timer task: %w", base::DeadlineExceeded);
  EXPECT_EQ(Map("timer_task", OpValue(json{{"action", "add"}})),
            (json{{"err", "定时任务请求超时或被取消，结果未知；请先使用 action=list 确认后再重试"}, {"status", "outcome_unknown"}}));
  fail = base::New("client error");
  EXPECT_EQ(Map("timer_task", OpValue(json{{"action", "add"}})), (json{{"err", "client error"}}));

  // The typed call sends the record's members and relays the same answer.
  fail = {};
  answer = {{"err", ""}, {"task_id", "k"}};
  sent.clear();
  auto typed = adk::extagent::common::Run<adk::extagent::common::TimerTaskOp>(
      op->ClientRequests(), base::Context::Background(),
      {.Action = " ADD ",
       .SessionType = "tandem_timer_client",
       .Name = "t",
       .Time = "7200",
       .Enabled = false});
  ASSERT_OK(typed);
  EXPECT_EQ(typed->Answer.ToJSON(), answer);
  EXPECT_EQ(typed->Err, "");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"action", "add"},
                           {"session_type", "tandem_timer_client"},
                           {"name", "t"},
                           {"time", 7200},
                           {"enabled", false}}));
  answer = {{"err", "已满"}};
  typed = adk::extagent::common::Run<adk::extagent::common::TimerTaskOp>(
      op->ClientRequests(), base::Context::Background(), {.Action = "list"});
  ASSERT_OK(typed);
  EXPECT_EQ(typed->Err, "已满");
}

}  // namespace
}  // namespace quillo::core::agent::testing
