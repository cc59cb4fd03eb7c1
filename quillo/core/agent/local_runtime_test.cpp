#include "quillo/core/agent/local_runtime.h"
#include "quillo/core/agent/python_policy.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "adk/extagent/toolpack/shell/repositories.h"
#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/agent/shell_processes.h"
#include "testsupport/temp_dir.h"

#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/sandbox/lifecycle.h"
#include "quillo/core/models/clients.h"
#include "quillo/core/runs/runner.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/toolruntime/profile.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

// fixedSearch answers every web search with one reference.
class fixedSearch final : public adk::runtime::desktop::WebSearcher {
 public:
  base::Result<std::vector<adk::runtime::desktop::Reference>> WebSearch(
      const base::Context&, const adk::runtime::desktop::WebSearchReq& req) override {
    return std::vector<adk::runtime::desktop::Reference>{{.Query = req.Query, .Title = "replaced"}};
  }
};

TEST(LocalRuntimePartsTest, TheHostNamesTheSessionsServicesAndAnotherHostReplacesSome) {
  auto parts = NewLocalRuntimeParts();
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  auto rt = parts->NewSessionRuntime(setup);
  auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
  ASSERT_NE(local, nullptr);
  const adk::runtime::desktop::HostCapabilities& own = local->Capabilities();
  for (const void* offered : std::initializer_list<const void*>{
           own.Manager, own.Retriers, own.Web, own.FetcherWithBrief, own.Wiki, own.ProjectInsights, own.Sandbox,
           own.AcademicMacro, own.PptxTemplateAssets, own.ImageEditTasks, own.Vision, own.ImageKeys, own.ImageLinks,
           own.ShortLinkOrigins, own.ImageGeneration})
    EXPECT_NE(offered, nullptr);
  EXPECT_EQ(own.Manager, static_cast<adk::runtime::desktop::ContextManager*>(local));
  EXPECT_EQ(rt->ImageEditTasks(), own.ImageEditTasks) << "the run engine resolves image edits by the same part";
  EXPECT_FALSE(own.Sandbox->SandboxStatus(base::Context::Background()));

  auto search = std::make_shared<fixedSearch>();
  LocalAgentHost other(
      local->SharedSession(),
      [&](adk::runtime::desktop::HostCapabilities c) {
        c.Web = search.get();
        c.Vision = nullptr;
        return c;
      },
      search);
  auto hits = other.WebSearch(base::Context::Background(), {.Query = "q"});
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Title, "replaced");
  EXPECT_EQ(other.Capabilities().Vision, nullptr);
  EXPECT_EQ(other.Capabilities().Manager, static_cast<adk::runtime::desktop::ContextManager*>(&other));
  EXPECT_NE(other.Capabilities().ImageKeys, nullptr);
  EXPECT_NE(local->Capabilities().Vision, nullptr) << "the session's own host is unchanged";
  EXPECT_EQ(other.SessionID(), "s1");
}

TEST(LocalRuntimePartsTest, BuildsTheSessionFromTheSetup) {
  auto parts = NewLocalRuntimeParts();
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1",
                   .AuthMgr = auth::AuthManager::New("", "runtime"),
                   .Language = "en",
                   .ClientType = "quillo_perch",
                   .Mode = "expert"};
  setup.Manager.RuntimeAPIBaseURL = " http://127.0.0.1:1/ ";
  setup.Manager.ParentID = "run-1";
  setup.Manager.SandboxProfileUnavailable = true;
  auto rt = parts->NewSessionRuntime(setup);
  auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
  ASSERT_NE(local, nullptr);
  auto* session = local->Session();
  EXPECT_EQ(session->Services().API().RuntimeAPIBaseURL(), "http://127.0.0.1:1");
  EXPECT_EQ(session->Language(), "en");
  EXPECT_EQ(session->Mode(), "expert");
  EXPECT_EQ(session->Services().Parent().GetParentID(), "run-1");
  EXPECT_FALSE(rt->Sandbox().SandboxStatus(base::Context::Background()));
  EXPECT_EQ(rt->PythonWorkers().PythonWorkerSnapshotOf(runs::PythonChannel::Managed).State, "unavailable");
  EXPECT_EQ(rt->RunOperation(base::Context::Background(), "jupyter_exec", "{}").Text(),
            "operator not configured: jupyter_exec");

  auto start = std::make_shared<rer_over::ollmagent::agui::v3::RunStart>();
  start->ID = "r1";
  start->GroupID = "g";
  rt->LoadHistory({.Events = {start, std::make_shared<rer_over::ollmagent::agui::v3::UserInput>(
                                         R"({"AgentInput":{"text":"hi"}})")}});
  auto history = session->HistoryMessages();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]->EventType(), "run.start");
  EXPECT_EQ(*history[1]->MarshalJSON(), R"({"text":"hi"})");
  // The engine reads the session context's history itself: the expert a transition leaves is
  // named as the history shows it.
  auto expert = std::make_shared<rer_over::ollmagent::agui::v3::ComponentEnd>();
  expert->Type = std::string(ExpertInfoComponentType);
  expert->FullContent = rer_over::ollmagent::agui::v3::RawJSON{R"({"expert_id":"e1","name":"Ada","avatar_url":""})"};
  rt->LoadHistory({.Events = {start, expert}});
  EXPECT_EQ(rt->History().ExpertDisplayName("e1"), "Ada");
  EXPECT_EQ(rt->History().HistoryMessages().size(), 1u) << "expert-info components are never shown";

  rt->SetConnectorInfos({{.ID = "c1", .Name = "n", .Kind = "local"}});
  ASSERT_EQ(session->ConnectorInfos().size(), 1u);
  EXPECT_EQ(session->ConnectorInfos()[0].Kind, "local");
  EXPECT_OK(rt->CloseWithError());
  EXPECT_TRUE(rt->Run().TerminationHandles().empty());
}

TEST(LocalRuntimePartsTest, TheSessionsLocalOperatorAsksTheClientThroughTheSetupsProvider) {
  auto parts = NewLocalRuntimeParts({.NewOperator = NewSessionLocalOperator});
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  std::vector<std::string> asked;
  setup.Operator = {.SessionID = "s1",
                    .Clients = std::make_shared<const runs::ClientProviders>(runs::ClientProviders{
                        .BashAuth = [&](const base::Context&, const std::string& sid,
                                        const protocol::BashAuthRequest& r) -> base::Result<bool> {
                          asked.push_back(sid + ":" + r.Command);
                          return true;
                        }}),
                    .ApprovalTimeout = std::chrono::seconds(5)};
  auto rt = parts->NewSessionRuntime(setup);
  EXPECT_OK(rt->RunOperation(base::Context::Background(), "bash_auth", R"({"type":"run","command":"ls"})"));
  EXPECT_EQ(asked, (std::vector<std::string>{"s1:ls"}));
  EXPECT_EQ(rt->RunOperation(base::Context::Background(), "fs_stat", "not json")
                .Text()
                .rfind("operation fs_stat: arguments", 0),
            0u);
  EXPECT_OK(rt->CloseWithError());
}

// A session whose operator was never asked for anything is assembled and closed as one that
// was: its skills' target folder is filled while it is assembled, its shell's output folder goes
// with the close, and its Python workers answer meanwhile.
TEST(LocalRuntimePartsTest, ASessionThatRanNoOperationIsAssembledAndClosedAsOneThatDid) {
  testsupport::TempDir dir;
  ASSERT_OK(base::fs::MkdirAll(dir.Join("out"), 0700));
  ASSERT_OK(base::fs::WriteFile(dir.Join("out/old.txt"), "x"));
  auto parts = NewLocalRuntimeParts({.NewOperator = NewSessionLocalOperator});
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  setup.Operator = {.SessionID = "s1"};
  setup.Operator.Skills = std::make_shared<const runs::SkillsSetup>(
      runs::SkillsSetup{.TargetDir = dir.Join("skills"), .InitializeNow = true});
  setup.Shell.OutputDir = dir.Join("out");
  auto rt = parts->NewSessionRuntime(setup);
  EXPECT_TRUE(base::fs::Exists(dir.Join("skills")));
  EXPECT_EQ(rt->PythonWorkers().PythonWorkerSnapshotOf(runs::PythonChannel::Managed).State, "unavailable");
  rt->Run().SetAppID("app");
  rt->Run().SetBrowserPluginEnabled(true);
  (void)rt->Run().CloseRun(base::Context::Background());
  EXPECT_TRUE(base::fs::Exists(dir.Join("out/old.txt")));
  EXPECT_OK(rt->CloseWithError());
  EXPECT_FALSE(base::fs::Exists(dir.Join("out")));
}

// answerOf runs an operation on the runtime's operator and returns its answer.
nlohmann::json answerOf(LocalSessionRuntime& rt, const std::string& operation, const std::string& args) {
  auto op = rt.Session()->NewOperation(base::Context::Background(), operation);
  EXPECT_OK(op);
  if (!op) return {};
  auto doc = base::json::Parse(args);
  EXPECT_OK(doc);
  EXPECT_OK((*op)->Start(adk::extagent::common::OpValue(std::move(*doc))));
  auto fut = (*op)->End(adk::extagent::common::OpValue());
  EXPECT_OK(fut);
  auto answer = (*fut)->Result();
  EXPECT_OK(answer);
  return answer ? answer->ToJSON() : nlohmann::json();
}
nlohmann::json awaitAnswer(LocalSessionRuntime& rt, const std::string& args) {
  return answerOf(rt, "await_process", args);
}

TEST(LocalRuntimePartsTest, TheSessionsFileOperationsWorkInItsWorkspaceAndKeepSecretsUnread) {
  testsupport::TempDir ws;
  ASSERT_OK(base::fs::WriteFile(ws.Join("secret.json"), "{}"));
  auto parts = NewLocalRuntimeParts(
      {.NewOperator = NewSessionLocalOperator,
       .Protected = adk::sandbox::protectedfiles::New({.Files = {ws.Join("secret.json")}})});
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  setup.Operator = {.SessionID = "s1"};
  setup.Files = {.BaseDir = ws.path()};
  auto rt = parts->NewSessionRuntime(setup);
  auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
  ASSERT_NE(local, nullptr);
  auto written = answerOf(*local, "fs_write_file", R"({"path":"notes/a.txt","content":"ab\n","mode":"write"})");
  EXPECT_EQ(written.value("err", "?"), "") << written;
  EXPECT_EQ(written.value("total_chars", 0), 3);
  EXPECT_EQ(base::fs::ReadFile(ws.Join("notes/a.txt")).value_or(""), "ab\n");
  auto read = answerOf(*local, "fs_read_file", R"({"path":"notes/a.txt"})");
  EXPECT_EQ(read.value("content", ""), "ab\n");
  auto secret = answerOf(*local, "fs_read_file", R"({"path":"secret.json"})");
  EXPECT_EQ(secret.value("err", ""), "Read not allowed: secret.json");
  EXPECT_OK(rt->CloseWithError());
}

// A session's operator, made on its first operation, works in the folders its setup gave, whether
// they repeat the shell's working directory or are folders of their own.
TEST(LocalRuntimePartsTest, TheOperatorMadeLaterWorksInTheFoldersTheSetupGave) {
  testsupport::TempDir ws, other;
  struct tc {
    const char* name;
    std::string base;  // the file operations' folder
  } cases[] = {{"the shell's working directory", ws.path()}, {"a folder of its own", other.path()}};
  auto parts = NewLocalRuntimeParts({.NewOperator = NewSessionLocalOperator});
  for (const auto& c : cases) {
    runs::SessionRuntimeSetup setup;
    setup.SessionID = "s1";
    setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
    setup.Operator = {.SessionID = "s1", .PythonEnvWorkdir = ws.path()};
    setup.Shell = {.SessionID = "s1", .Workdir = ws.path()};
    setup.Files = {.BaseDir = c.base};
    setup.Preview = {.Workdir = ws.path()};
    auto rt = parts->NewSessionRuntime(setup);
    auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
    ASSERT_NE(local, nullptr);
    const std::string name = std::string("notes-") + (c.base == ws.path() ? "ws" : "own") + ".txt";
    auto written =
        answerOf(*local, "fs_write_file", R"({"path":")" + name + R"(","content":"x","mode":"write"})");
    EXPECT_EQ(written.value("err", "?"), "") << c.name << ": " << written;
    EXPECT_TRUE(base::fs::Exists(base::fs::Join({c.base, name}))) << c.name;
    EXPECT_OK(rt->CloseWithError());
  }
  EXPECT_FALSE(base::fs::Exists(ws.Join("notes-own.txt")));
}

TEST(LocalRuntimePartsTest, TheSessionsOperatorAwaitsTheRunnersShellTasks) {
  auto parts = NewLocalRuntimeParts({.NewOperator = NewSessionLocalOperator, .NewProcessManager = NewShellProcessManager});
  auto processes = parts->NewProcessManager({});
  auto* shell = dynamic_cast<ShellProcessManager*>(processes.get());
  ASSERT_NE(shell, nullptr);
  testsupport::TempDir out;
  auto mine = shell->Manager()->Start("echo from-s1", {.OwnerSessionID = "s1", .PersistedOutputDir = out.path()});
  ASSERT_OK(mine);
  auto theirs = shell->Manager()->Start("echo from-s2", {.OwnerSessionID = "s2", .PersistedOutputDir = out.path()});
  ASSERT_OK(theirs);

  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  setup.Operator = {.SessionID = "s1"};
  setup.Shell.Processes = processes;
  auto rt = parts->NewSessionRuntime(setup);
  auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
  ASSERT_NE(local, nullptr);

  auto done = awaitAnswer(*local, R"({"task_id":)" + *mine + R"(,"timeout":60})");
  EXPECT_EQ(done.value("status", ""), "completed") << done;
  EXPECT_EQ(done.value("output", ""), "from-s1") << done;
  auto foreign = awaitAnswer(*local, R"({"task_id":")" + *theirs + R"(","timeout":1})");
  EXPECT_EQ(foreign.value("status", ""), "not_found") << foreign;
  EXPECT_EQ(foreign.value("output", ""), "未找到 PID 为 " + *theirs + " 的进程") << foreign;

  EXPECT_OK(rt->CloseWithError());
  EXPECT_OK(processes->Close());
  EXPECT_TRUE(processes->TerminationHandles().empty());
}

TEST(LocalRuntimePartsTest, OperatorsShareTheRunnersPythonPolicy) {
  auto policy = std::make_shared<SessionPythonPolicy>();
  auto parts = NewLocalRuntimeParts(
      {.NewOperator = SessionLocalOperatorsWith(policy), .NewProcessManager = NewShellProcessManager});
  auto processes = parts->NewProcessManager({});
  auto runtimeOf = [&](const std::string& sid) {
    runs::SessionRuntimeSetup setup;
    setup.SessionID = sid;
    setup.Context = {.SessionID = sid, .AuthMgr = auth::AuthManager::New("", "runtime")};
    setup.Operator = {.SessionID = sid};
    setup.Shell.Processes = processes;
    return parts->NewSessionRuntime(setup);
  };
  auto rt1 = runtimeOf("s1");
  auto rt2 = runtimeOf("s2");
  auto* one = dynamic_cast<LocalSessionRuntime*>(rt1.get());
  auto* two = dynamic_cast<LocalSessionRuntime*>(rt2.get());
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  Json cell = {{"err", "内存不足"}};
  policy->AfterExecute("s1", cell);  // a cell of s1 ran out of memory
  const std::string args = R"({"task_id":"424242","timeout":1})";
  auto refused = awaitAnswer(*one, args);
  EXPECT_EQ(refused.value("status", ""), "error") << refused;
  EXPECT_EQ(refused.value("output", ""), cell["err"].get<std::string>()) << refused;
  auto other = awaitAnswer(*two, args);
  EXPECT_EQ(other.value("status", ""), "not_found") << other;
  policy->ClearSessionMemoryExhaustion("s1");
  auto again = awaitAnswer(*one, args);
  EXPECT_EQ(again.value("status", ""), "not_found") << again;

  EXPECT_OK(rt1->CloseWithError());
  EXPECT_OK(rt2->CloseWithError());
  EXPECT_OK(processes->Close());
}

TEST(LocalRuntimePartsTest, TheSessionsShellSeesTheClientsAppIDTheBrowserRunsAndTheBrokersPipe) {
  auto parts = NewLocalRuntimeParts({.NewOperator = NewSessionLocalOperator, .NewProcessManager = NewShellProcessManager});
  auto processes = parts->NewProcessManager({});
  testsupport::TempDir ws;
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  setup.Operator = {.SessionID = "s1", .BrowserInAppPort = 1};
  // What the server hands its commands beside its own environment (the velocli broker's pipe).
  setup.Shell = {.SessionID = "s1",
                 .Workdir = ws.path(),
                 .ExtraEnvironment = {"QUILLO_TEST_BROKER_PIPE=/run/broker.sock"},
                 .Processes = processes};
  auto rt = parts->NewSessionRuntime(setup);
  auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
  ASSERT_NE(local, nullptr);

  const std::string command =
      R"({"command":"echo $SESSION_ID $PAPYRA_CLI_APP_ID $BROWSER_IN_APP_PORT $BROWSER_RUN_ID $QUILLO_TEST_BROKER_PIPE"})";
  rt->Run().SetAppID("app-7");
  auto first = answerOf(*local, "bash_exec", command);
  EXPECT_EQ(first.value("output", ""), "s1 app-7 1 0 /run/broker.sock") << first;
  (void)rt->Run().CloseRun(base::Context::Background());  // the in-app browser at port 1 hears nothing: logged, not failed
  rt->Run().SetAppID("app-8");
  auto second = answerOf(*local, "bash_exec", command);
  EXPECT_EQ(second.value("output", ""), "s1 app-8 1 1 /run/broker.sock") << second;

  // The sandboxed form reads its arguments strictly, and needs the session's profile.
  auto badArgs = answerOf(*local, "bash_exec_sandbox", R"({"command":5})");
  EXPECT_EQ(badArgs.value("err", ""),
            "decode sandboxBashParams.command: want a string, got a number")
      << badArgs;
  EXPECT_EQ(badArgs.value("exit_code", 0), -1);
  auto noProfile = answerOf(*local, "bash_exec_sandbox", R"({"command":"true"})");
  EXPECT_EQ(noProfile.value("err", ""), "sandboxed command refused: no sandbox permission profile is configured")
      << noProfile;
  EXPECT_OK(rt->CloseWithError());
  EXPECT_OK(processes->Close());
}

TEST(LocalRuntimePartsTest, SessionsOfOneServerShareItsSettingsAndKeepTheirOwn) {
  auto parts = NewLocalRuntimeParts({.NewOperator = NewSessionLocalOperator, .NewProcessManager = NewShellProcessManager});
  auto processes = parts->NewProcessManager({});
  testsupport::TempDir wsA, wsB, wsC;
  auto setupOf = [&](const std::string& id, const std::string& workdir, const std::string& imageBase) {
    runs::SessionRuntimeSetup setup;
    setup.SessionID = id;
    setup.Context = {.SessionID = id};
    setup.Operator = {.SessionID = id, .PapyraCliPath = "/opt/server/bin/papyra-cli-of-the-server"};
    setup.Shell = {.SessionID = id,
                   .Workdir = workdir,
                   .BashPath = "/bin/bash",
                   .PapyraCliPath = "/opt/server/bin/papyra-cli-of-the-server",
                   .ImageEditAPIBase = imageBase,
                   .ExtraEnvironment = {"QUILLO_TEST_OWN=" + id},
                   .Processes = processes,
                   .EnvironmentAllowlist = {"QUILLO_TEST_ALLOWED_NAME_OF_THE_SERVER"}};
    setup.Preview = {.PythonPath = "/opt/server/python/bin/python3-of-the-server", .Workdir = workdir};
    return setup;
  };
  const size_t before = internal::HeldServerSettings();
  auto a = parts->NewSessionRuntime(setupOf("sa", wsA.path(), "https://img.example/api/one"));
  auto b = parts->NewSessionRuntime(setupOf("sb", wsB.path(), "https://img.example/api/one"));
  EXPECT_EQ(internal::HeldServerSettings(), before + 1) << "two sessions of one server hold one instance";
  auto c = parts->NewSessionRuntime(setupOf("sc", wsC.path(), "https://img.example/api/two"));
  EXPECT_EQ(internal::HeldServerSettings(), before + 2) << "other settings are an instance of their own";

  // Each made operator runs with the server's settings and the session's own.
  const std::string command = R"({"command":"echo $(pwd) $QUILLO_TEST_OWN $IMAGE_EDIT_API_BASE"})";
  struct want {
    std::shared_ptr<runs::SessionContextManager> rt;
    std::string line;
  };
  for (const auto& w : {want{b, wsB.path() + " sb https://img.example/api/one"},
                        want{a, wsA.path() + " sa https://img.example/api/one"},
                        want{c, wsC.path() + " sc https://img.example/api/two"}}) {
    auto* local = dynamic_cast<LocalSessionRuntime*>(w.rt.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(answerOf(*local, "bash_exec", command).value("output", ""), w.line);
  }
  for (auto* rt : {&a, &b, &c}) {
    EXPECT_OK((*rt)->CloseWithError());
    rt->reset();
  }
  EXPECT_EQ(internal::HeldServerSettings(), before) << "held only while some operator waits to be made";
  EXPECT_OK(processes->Close());
}

TEST(LocalRuntimePartsTest, TheRunsResolvedModelAnswersTheContextManagersModelQuestions) {
  auto parts = NewLocalRuntimeParts();
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  auto rt = parts->NewSessionRuntime(setup);
  SessionModels* mgr = &dynamic_cast<LocalSessionRuntime*>(rt.get())->Session()->Services().Models();
  auto none = mgr->GetModelConfig(base::Context::Background(), "a", "s");
  ASSERT_OK(none);
  EXPECT_EQ(none->ModelName, "") << "no model before a run resolved one";

  rt->SetModelConfiger(std::make_shared<models::LocalModelConfiger>(models::LLMConfig{}, nullptr, nullptr));
  auto got = mgr->GetModelConfig(base::Context::Background(), "a", "s");
  ASSERT_OK(got);
  EXPECT_EQ(got->ModelName, "pro");
  EXPECT_EQ(got->Thinking, "enabled");
  EXPECT_EQ(got->Config.Vendor(), "quillo_backend");

  rt->SetModelConfiger(nullptr);
  EXPECT_EQ(mgr->GetModelConfig(base::Context::Background(), "a", "s")->ModelName, "");
  EXPECT_OK(rt->CloseWithError());
}

// The session runtime is the host an agent is built over: the kit's adapter sees the session's
// identity, its history, its parent id and the run's model through it.
TEST(LocalRuntimePartsTest, TheSessionRuntimeIsTheAgentsHost) {
  auto parts = NewLocalRuntimeParts();
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime"), .ClientType = "local_tui"};
  setup.Manager.ParentID = "run-7";
  auto rt = parts->NewSessionRuntime(setup);
  auto host = std::dynamic_pointer_cast<adk::extagent::common::LocalExecutionContextManager>(rt);
  ASSERT_NE(host, nullptr);
  auto adapter = adk::extagent::common::ExecutionContextManagerWrapper(base::Context::Background(), host);
  ASSERT_OK(adapter);
  auto& m = (*adapter)->Manager();
  EXPECT_EQ(m.SessionID(), "s1");
  EXPECT_EQ(m.ClientType(), "local_tui");
  EXPECT_EQ((*adapter)->Parent().GetParentID(), "run-7");
  EXPECT_NE(m.ID(), m.ID()) << "a fresh id on every call";
  rt->LoadHistory({.Events = {std::make_shared<rer_over::ollmagent::agui::v3::UserInput>(R"({"text":"hi"})")}});
  ASSERT_EQ(m.HistoryMessages().size(), 1u);
  auto none = m.GetModelConfig(base::Context::Background(), "QuilloPerch", "General");
  ASSERT_OK(none);
  EXPECT_EQ(none->Thinking, "disabled");
  rt->SetModelConfiger(std::make_shared<models::LocalModelConfiger>(models::LLMConfig{}, nullptr, nullptr));
  auto got = m.GetModelConfig(base::Context::Background(), "QuilloPerch", "General");
  ASSERT_OK(got);
  EXPECT_EQ(got->Tier, "pro");
  EXPECT_EQ(got->Config.Vendor(), "quillo_backend");
  EXPECT_NE(m.NewRetrier(), nullptr);
  EXPECT_NE(m.NewCacheController(base::Context::Background(), "quillo_backend", "pro"), nullptr);
  EXPECT_NE(rt->ImageEditTasks(), nullptr);

  // The wiki pages, the parent ids, the web search and the image services are the session's
  // context manager's own: the adapter hands them out and the host's record names them.
  auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
  ASSERT_NE(local, nullptr);
  SessionServices& cm = local->Session()->Services();
  EXPECT_EQ(&(*adapter)->Wiki(), static_cast<adk::extagent::common::WikiPageStore*>(&cm.Wiki()));
  EXPECT_EQ(&(*adapter)->Parent(), &cm.Parent());
  const adk::runtime::desktop::HostCapabilities& caps = m.Capabilities();
  EXPECT_EQ(caps.Wiki, static_cast<adk::extagent::common::WikiPageStore*>(&cm.Wiki()));
  EXPECT_EQ(caps.Web, static_cast<adk::runtime::desktop::WebSearcher*>(&cm.Web()));
  EXPECT_EQ(caps.Vision, static_cast<adk::runtime::desktop::VisionQueryProvider*>(&cm.Vision()));
  EXPECT_EQ(caps.ImageGeneration, static_cast<adk::runtime::desktop::ImageGenerationProvider*>(&cm.ImageGeneration()));
  ASSERT_NE(caps.ShortLinkOrigins, nullptr);
  EXPECT_EQ(caps.ShortLinkOrigins->ShortLinkOrigins(), cm.ShortLinks().ShortLinkOrigins());
  EXPECT_OK(rt->CloseWithError());
}

TEST(LocalRuntimePartsTest, TheRunsWikiStoreChoiceDecidesWherePagesGo) {
  rer_over::pkg::httpclient::testing::LocalServer backend;
  std::mutex mu;
  std::vector<std::string> seen;
  backend.srv().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    seen.push_back(req.method + " " + req.path);
    res.set_content(R"({"v7code":0,"result":"ok","data":{"path":"wiki/concepts/x"}})", "application/json");
  });
  backend.Start();
  auto client = serverapi::New(backend.URL(""), nullptr, nullptr);
  ASSERT_OK(client);

  auto parts = NewLocalRuntimeParts();
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = auth::AuthManager::New("", "runtime")};
  auto rt = parts->NewSessionRuntime(setup);
  auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
  ASSERT_NE(local, nullptr);
  const base::Context ctx = base::Context::Background();
  const std::string page = "---\ntitle: X\nsummary: s\n---\nbody";

  rt->SetWikiStore(std::make_shared<runs::HTTPWikiPageStore>(*client, "a1"));
  ASSERT_OK(local->Wiki().AddPage(ctx, "wiki/concepts/x", page));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"POST /api/public/v1/agents/a1/memory/pages"});
  }
  // A run without wiki memory keeps its pages in memory, apart from the backend's.
  rt->SetWikiStore(std::make_shared<runs::LocalWikiPageStore>());
  auto missing = local->Wiki().ReadPage(ctx, "wiki/concepts/x", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), adk::extagent::common::ErrWikiPageNotFound));
  ASSERT_OK(local->Wiki().AddPage(ctx, "wiki/concepts/x", page));
  ASSERT_OK(local->Wiki().ReadPage(ctx, "wiki/concepts/x", {}));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(seen.size(), 1u);
  }
  EXPECT_OK(rt->CloseWithError());
}

// Where the session's confined commands may write, and what the sandbox held of its roots'
// repositories, are what its first runtime of this process found: a runtime made again (after an
// idle close) finds a repository a confined command may have made meanwhile, and must not take it
// for one the sandbox held.
TEST(LocalRuntimePartsTest, ARuntimeMadeAgainKeepsWhatTheSessionsFirstFoundOfItsRepositories) {
  testsupport::TempDir ws;
  auto parts = NewLocalRuntimeParts();
  const core::sandbox::SandboxProbe passes = [](const base::Context&) { return base::Error(); };
  auto policy = std::make_shared<adk::sandbox::policy::Policy>();
  policy->Profile = adk::sandbox::domain::SharedProfile(nullptr, {}, {ws.path()});
  runs::SessionRuntimeSetup setup;
  setup.SessionID = "s-confined-writes";
  setup.Context = {.SessionID = setup.SessionID, .AuthMgr = auth::AuthManager::New("", "runtime")};
  setup.Profile = std::make_shared<const runs::SessionProfile>(runs::SessionProfile{.Policy = policy});
  setup.Manager.SandboxLifecycle = core::sandbox::NewPlatformSandboxLifecycle({}, nullptr, passes);
  auto writesOf = [&] {
    auto rt = parts->NewSessionRuntime(setup);
    auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
    EXPECT_NE(local, nullptr);
    auto report =
        local ? local->Session()->Services().Sandbox().SandboxStatusReport(base::Context::Background())
              : adk::extagent::common::SandboxReport{};
    EXPECT_OK(rt->CloseWithError());
    return report.Writes;
  };
  const auto first = writesOf();
  EXPECT_EQ(first.Roots, std::vector<std::string>{ws.path()});
  EXPECT_TRUE(first.Kept.empty()) << "no repository at the start";
  ASSERT_OK(base::fs::MkdirAll(ws.Join(".git/hooks")));
  ASSERT_OK(base::fs::WriteFile(ws.Join(".git/config"), "[diff]\n\texternal = x\n"));
  EXPECT_EQ(writesOf(), first);
}

// What the sandbox held of the roots' repositories outlives the server in the session's record:
// a session this process makes writes it with its first runtime, and one an earlier server made
// takes it from there; without a record, such a session holds nothing as held. A record its
// confined commands could write (a policy that leaves its folder writable) is neither kept nor read.
TEST(LocalRuntimePartsTest, WhatTheSandboxHeldIsTakenFromTheSessionsRecord) {
  namespace repos = adk::extagent::toolpack::shell;
  testsupport::TempDir ws, data;
  ASSERT_OK(base::fs::MkdirAll(ws.Join(".git/hooks")));
  ASSERT_OK(base::fs::WriteFile(ws.Join(".git/config"), "[diff]\n\texternal = x\n"));
  const auto kept = repos::KeptGitMetadataOf({ws.Join(".git")});
  ASSERT_EQ(kept.size(), 1u);
  auto parts = NewLocalRuntimeParts();
  const core::sandbox::SandboxProbe passes = [](const base::Context&) { return base::Error(); };
  auto keptOf = [&](const std::string& sid, int64_t createdAt, bool dataWritable) {
    runs::SessionRuntimeSetup setup;
    setup.SessionID = sid;
    setup.Session = std::make_shared<sessions::Session>();
    setup.Session->CreatedAt = createdAt;
    setup.Config.workdir = ws.path();
    setup.Config.dataDir = data.path();
    setup.Context = {.SessionID = sid, .AuthMgr = auth::AuthManager::New("", "runtime")};
    // A policy that lets commands write the record's folder: the data folder a writable root, none
    // of it hidden (the policy knows no data folder).
    runs::sessionRuntimeConfig policy = setup.Config;
    if (dataWritable) {
      policy.workspaceRoots = {data.path()};
      policy.dataDir.clear();
    }
    setup.Profile = std::make_shared<const runs::SessionProfile>(runs::SessionExecutionProfile("", policy, {}, ""));
    EXPECT_TRUE(setup.Profile->Policy) << setup.Profile->Err.Text();
    setup.Manager.SandboxLifecycle = core::sandbox::NewPlatformSandboxLifecycle({}, nullptr, passes);
    auto rt = parts->NewSessionRuntime(setup);
    auto* local = dynamic_cast<LocalSessionRuntime*>(rt.get());
    EXPECT_NE(local, nullptr);
    auto report =
        local ? local->Session()->Services().Sandbox().SandboxStatusReport(base::Context::Background())
              : adk::extagent::common::SandboxReport{};
    EXPECT_OK(rt->CloseWithError());
    return report.Writes.Kept;
  };
  auto recordOf = [&](const std::string& sid) { return runs::HeldRepositoriesRecord(data.path(), sid); };
  // Made now: taken, and written down.
  EXPECT_EQ(keptOf("s-record-new", 0, false), kept);
  EXPECT_EQ(repos::LoadHeldRepositories(recordOf("s-record-new")), kept);
  // Made by an earlier server: from its record, or nothing.
  ASSERT_OK(repos::SaveHeldRepositories(recordOf("s-record-old"), kept));
  EXPECT_EQ(keptOf("s-record-old", 1000, false), kept);
  EXPECT_TRUE(keptOf("s-record-lost", 1000, false).empty());
  EXPECT_FALSE(base::fs::Exists(recordOf("s-record-lost")));
  // Within the sandbox's reach: taken for this process alone, never written nor read.
  EXPECT_EQ(keptOf("s-record-reach", 0, true), kept);
  EXPECT_FALSE(base::fs::Exists(recordOf("s-record-reach")));
  ASSERT_OK(repos::SaveHeldRepositories(recordOf("s-record-forged"), kept));
  EXPECT_TRUE(keptOf("s-record-forged", 1000, true).empty());
}

TEST(PlatformSandboxLifecycleTest, ReadyAndEnabledByThePredicate) {
  bool on = false;
  const core::sandbox::SandboxProbe passes = [](const base::Context&) { return base::Error(); };
  auto lc = core::sandbox::NewPlatformSandboxLifecycle(
      {}, [&] { return on; }, passes);
  EXPECT_FALSE(lc->SandboxEnabled());
  on = true;
  EXPECT_TRUE(lc->SandboxEnabled());
  EXPECT_EQ(*lc->SandboxAccountStatus(base::Context::Background()), "ready");
  EXPECT_OK(lc->SandboxAccountInstall(base::Context::Background()));
  EXPECT_TRUE(core::sandbox::NewPlatformSandboxLifecycle({}, nullptr, passes)->SandboxEnabled())
      << "no switch: on";

  // Enabled and ready, but the session's profile could not be built: no sandbox for it.
  auto session = LocalSessionContext::New("s1");
  SessionSandboxStatus& mgr = session->Services().Sandbox();
  mgr.SetSandboxLifecycle(lc);
  EXPECT_TRUE(mgr.SandboxStatus(base::Context::Background()));
  mgr.MarkSandboxProfileUnavailable();
  EXPECT_FALSE(mgr.SandboxStatus(base::Context::Background()));
}

}  // namespace
}  // namespace quillo::core::agent
