// The processor's side of the memory pipeline: memory/import/complete over the installed pipeline,
// which sessions ask for a pass, and the pipeline's release.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/processor/run_start_test_support.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/run_config.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/store/memory_store.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "testsupport/ok.h"

namespace quillo::core::processor {
namespace {

using store::RunTerminalOutcome;

// recordingMemory answers imports from its table and records what it was asked.
class recordingMemory : public methods::memory::Runtime {
 public:
  base::Error Run(const base::Context&, const std::string& sessionID, const std::string& deviceID) override {
    std::lock_guard g(mu);
    calls.push_back("run " + sessionID + " " + deviceID);
    return {};
  }
  std::pair<methods::memory::ImportStatus, base::Error> QueueImport(const base::Context&,
                                                                    const std::string& sessionID,
                                                                    bool retryFailed) override {
    std::lock_guard g(mu);
    calls.push_back(std::string("queue ") + sessionID + (retryFailed ? " retry" : ""));
    return {answer, err};
  }
  std::pair<methods::memory::ImportStatus, base::Error> ImportTaskStatus(
      const base::Context&, const std::string& sessionID) override {
    std::lock_guard g(mu);
    calls.push_back("status " + sessionID);
    return {answer, err};
  }
  base::Error Close() override {
    std::lock_guard g(mu);
    ++closes;
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  methods::memory::ImportStatus answer{.SessionID = "I", .Status = "waiting_memory", .Watermark = "12"};
  base::Error err;
  int closes = 0;
};

TEST(MemoryImportMethodTest, AnswersFromThePipeline) {
  auto memory = std::make_shared<methods::memory::AccountMemory>();
  testing::Harness h{"", {.Memory = memory}};
  h.Start();
  h.Handshake();
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"memory/import/complete","params":{"session_id":"I"}})");
  EXPECT_NE(h.Next().find(R"("id":1,"error":{"code":-32601,)"), std::string::npos);

  auto mem = std::make_shared<recordingMemory>();
  memory->Install(mem);
  // The session is one the account's store holds; one it does not hold is refused before the
  // pipeline is asked.
  auto started = h.Accounts()->ConversationStore()->StartSession(base::Context::Background(),
                                                                 store::StartSessionRequest{.SessionType = "tandem_memory_import"});
  ASSERT_OK(started);
  const std::string sid = started->ID;
  h.Send(R"({"jsonrpc":"2.0","id":6,"method":"memory/import/complete","params":{"session_id":"not-held"}})");
  EXPECT_NE(h.Next().find(R"("id":6,"error":{"code":-32600,"message":"会话不存在","data":{"v7code":400433001,"result":"SessionNotExisted")"),
            std::string::npos);
  EXPECT_TRUE(mem->calls.empty());
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"memory/import/complete","params":{"session_id":")" + sid +
         R"(","status_only":true}})");
  EXPECT_EQ(
      h.Next(),
      R"({"jsonrpc":"2.0","id":2,"result":{"session_id":"I","status":"waiting_memory","watermark":"12"}})");
  mem->answer.Status = "failed";
  mem->answer.ErrorCode = "import_processing_failed";
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"memory/import/complete","params":{"session_id":")" + sid + R"("}})");
  EXPECT_EQ(h.Next(),
            R"({"jsonrpc":"2.0","id":3,"result":{"session_id":"I","status":"failed","watermark":"12",)"
            R"("error_code":"import_processing_failed"}})");
  EXPECT_EQ(mem->calls, (std::vector<std::string>{"status " + sid, "queue " + sid + " retry"}));

  mem->err = base::New("memory import: worker unavailable");
  h.Send(R"({"jsonrpc":"2.0","id":4,"method":"memory/import/complete","params":{"session_id":")" + sid + R"("}})");
  EXPECT_NE(h.Next().find(R"("id":4,"error":{"code":-32603,)"), std::string::npos);
  h.Send(R"({"jsonrpc":"2.0","id":5,"method":"memory/import/complete","params":{"session_id":" "}})");
  EXPECT_NE(h.Next().find(R"("id":5,"error":{"code":-32602,)"), std::string::npos);

  // The pipeline is released once, when it is detached.
  EXPECT_OK(memory->Detach());
  EXPECT_OK(memory->Detach());
  EXPECT_EQ(mem->closes, 1);
}

TEST(ShouldTriggerMemoryTest, ThePipelinesOwnSessionsAskForNoPass) {
  struct Case {
    std::string type;
    std::string builtinAgent;
    bool want;
  };
  const Case cases[] = {
      {"tandem_client", "", true},
      {" tandem_wiki_client ", "", false},
      {"tandem_memory_import", "", false},
      {"tandem_memory_presentation", "", false},
      {"tandem_client", "session_memory_phase1", false},
      {"tandem_client", " my_quillo_presentation ", false},
      {"tandem_client", "writer", true},
  };
  EXPECT_FALSE(methods::memory::ShouldTriggerMemory(nullptr));
  for (const Case& c : cases) {
    sessions::Session s;
    s.SessionType = c.type;
    if (!c.builtinAgent.empty()) {
      s.RunConfig.AgentProfile = sessions::SessionAgentProfile{};
      s.RunConfig.AgentProfile->BuiltinAgentID = c.builtinAgent;
    }
    EXPECT_EQ(methods::memory::ShouldTriggerMemory(&s), c.want) << c.type << " " << c.builtinAgent;
  }
}

// reportingMemoryStore is the account's store that also records the run ends reported to the
// backend.
class reportingMemoryStore : public store::InMemoryConversationStore, public store::SyncExecutionReporter {
 public:
  store::SyncExecutionReporter* Sync() override { return this; }
  base::Result<bool> ReportExecutionFinishedSync(const base::Context&, const std::string& sessionID,
                                                 const std::string& groupID,
                                                 const RunTerminalOutcome& outcome) override {
    std::lock_guard g(mu);
    reports.push_back({sessionID, groupID, outcome});
    reported.Open();
    return false;
  }
  struct report {
    std::string sessionID, groupID;
    RunTerminalOutcome outcome;
  };
  std::vector<report> Reports() {
    std::lock_guard g(mu);
    return reports;
  }
  testing::Gate reported;

 private:
  std::mutex mu;
  std::vector<report> reports;
};

// MemoryRunTest runs memory-import sessions through run/start in a bound account ("u1") whose
// memory pipeline is a recordingMemory.
class MemoryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Start();
    initialize(h);
    ASSERT_OK(h.P().CloseGate());
    ASSERT_OK(h.P().InstallPersistenceBinding(st, sessions::AccountIdentity{"u1"}));
    memory->Install(mem);
  }
  static void initialize(testing::Harness& h) {
    h.Send(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocol_version":"2026-08-13",)"
           R"("device_id":"dev-1"}})");
    EXPECT_NE(h.Next().find(R"("result")"), std::string::npos);
  }
  void TearDown() override {
    (void)runs->Close(base::Context::Background());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    EXPECT_OK(h.Pipeline()->WaitForwarders(ctx));
    cancel();
  }
  nlohmann::json call(const std::string& id, const std::string& method, const std::string& params) {
    h.Send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}");
    for (int i = 0; i < 64; ++i) {
      auto m = base::json::Parse(h.Next()).value_or(nlohmann::json());
      if (m.contains("id") && m["id"] == id) return m;
    }
    ADD_FAILURE() << "no reply to " << method;
    return {};
  }
  std::string startSession(const std::string& type) {
    auto r = call("s-" + type, "session/start", R"({"session_type":")" + type + R"("})");
    return r["result"].value("session_id", "");
  }
  // runToEnd starts a run with input, ends it completed and waits until its forwarder is done.
  std::shared_ptr<testing::ScriptedRuns::Run> runToEnd(const std::string& sid, const std::string& input) {
    auto r = call("r" + std::to_string(++started), "run/start",
                  R"({"session_id":")" + sid + R"(","agent_input":)" + input + "}");
    EXPECT_TRUE(r.contains("result")) << r;
    auto run = runs->WaitRuns(started).at(started - 1);
    const std::string id = base::json::Quote(run->RunID);
    // The run engine keeps the turn as the stored user input, the turn under AgentInput.
    run->Emit("user.input", R"({"AgentInput":)" + input + R"(,"request_id":"r","client_type":"local_tui"})");
    run->Emit("run.start", R"({"id":)" + id + "}");
    run->Emit("run.end", R"({"id":)" + id + "}");
    run->End();
    // The forwarder ends the stream once it has finished the run.
    for (int i = 0; i < 64; ++i) {
      auto m = base::json::Parse(h.Next()).value_or(nlohmann::json());
      if (m.value("method", "") == "stream.end" && m["params"].value("run_id", "") == run->RunID) break;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    EXPECT_OK(h.Pipeline()->WaitForwarders(ctx));
    cancel();
    return run;
  }
  std::vector<std::string> memoryCalls() {
    std::lock_guard g(mem->mu);
    return mem->calls;
  }

  std::shared_ptr<testing::ScriptedRuns> runs = std::make_shared<testing::ScriptedRuns>();
  std::shared_ptr<reportingMemoryStore> st = std::make_shared<reportingMemoryStore>();
  std::shared_ptr<recordingMemory> mem = std::make_shared<recordingMemory>();
  std::shared_ptr<methods::memory::AccountMemory> memory = std::make_shared<methods::memory::AccountMemory>(
      methods::memory::AccountMemoryPaths{
          .BasePath = [](const std::string& userID) { return "/memory/" + userID; },
          .DeviceIDValid = [](const std::string& id) { return id.starts_with("dev"); }});
  testing::Harness h{"", {.Memory = memory, .Runs = runs}};
  size_t started = 0;
};

TEST_F(MemoryRunTest, ACompletedImportIsQueuedOnceItsSessionNamesASource) {
  const std::string sid = startSession("tandem_memory_import");
  // The first turn names no source: nothing to import.
  runToEnd(sid, R"({"text":"remember this"})");
  EXPECT_EQ(memoryCalls(), std::vector<std::string>{});
  runToEnd(sid, R"({"text":"from the cloud","memory_import_sources":{"cloud":true,"desktop":false}})");
  EXPECT_EQ(memoryCalls(), std::vector<std::string>{"queue " + sid});
  // A later turn that names nothing imports from what the session chose before.
  runToEnd(sid, R"({"text":"and this"})");
  EXPECT_EQ(memoryCalls(), (std::vector<std::string>{"queue " + sid, "queue " + sid}));
  // An ordinary session asks for a pass instead.
  const std::string chat = startSession("tandem_client");
  runToEnd(chat, R"({"text":"hi","memory_import_sources":{"cloud":true,"desktop":true}})");
  EXPECT_EQ(memoryCalls().back(), "run " + chat + " dev-1");
}

TEST_F(MemoryRunTest, ARunIsGivenTheAccountsMemoryWorkspaceAndThisDevice) {
  const std::string sid = startSession("tandem_client");
  runToEnd(sid, R"({"text":"hi"})");
  auto session = h.Sessions()->Get(sid);
  ASSERT_OK(session);
  const sessions::SessionRunConfig cfg = (*session)->CurrentRunConfig();
  EXPECT_EQ(cfg.MemoryBasePath, "/memory/u1");
  EXPECT_EQ(cfg.MemoryDeviceID, "dev-1");

  // A device id the pipeline refuses is not passed on; without a bound account, or an account
  // without a workspace, nothing is set.
  auto lease = std::make_shared<sessions::AccountBinding>();
  lease->Identity.UserID = "u1";
  methods::memory::AccountMemory refusing(
      {.BasePath = [](const std::string& userID) { return "/memory/" + userID; },
       .DeviceIDValid = [](const std::string&) { return false; }});
  auto got = refusing.ApplyBasePath(lease, sessions::SessionRunConfig{}, "dev-1");
  EXPECT_EQ(got.MemoryBasePath, "/memory/u1");
  EXPECT_EQ(got.MemoryDeviceID, "");
  EXPECT_EQ(refusing.ApplyBasePath(nullptr, sessions::SessionRunConfig{}, "dev-1").MemoryBasePath, "");
  methods::memory::AccountMemory none({.BasePath = [](const std::string&) { return std::string(); },
                                       .DeviceIDValid = nullptr});
  EXPECT_EQ(none.ApplyBasePath(lease, sessions::SessionRunConfig{}, "dev-1").MemoryBasePath, "");
}

TEST_F(MemoryRunTest, AnImportRefusedForCreditsReportsItsGroupFailed) {
  const std::string sid = startSession("tandem_memory_import");
  const std::string chat = startSession("tandem_client");
  auto creditError = [](std::string_view detail) {
    return quillo::internal::backendapi::NewError(402, 40201, "CreditInsufficient", "no credits", "", detail)
        .value();
  };
  // Without a group id the refusal is only logged; an ordinary session reports nothing here.
  runs->startErr = creditError(R"({"other":1})");
  EXPECT_TRUE(
      call("a", "run/start", R"({"session_id":")" + sid + R"(","agent_input":{}})").contains("error"));
  runs->startErr = creditError(R"({"group_id":"55"})");
  EXPECT_TRUE(
      call("b", "run/start", R"({"session_id":")" + chat + R"(","agent_input":{}})").contains("error"));
  EXPECT_TRUE(st->Reports().empty());

  EXPECT_TRUE(
      call("c", "run/start", R"({"session_id":")" + sid + R"(","agent_input":{}})").contains("error"));
  ASSERT_TRUE(st->reported.Wait());
  auto reports = st->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].sessionID, sid);
  EXPECT_EQ(reports[0].groupID, "55");
  EXPECT_EQ(reports[0].outcome.Status, "failed");
  EXPECT_EQ(reports[0].outcome.TerminalReason, "runtime_error");
  ASSERT_TRUE(reports[0].outcome.ErrorDetail);
  EXPECT_EQ(reports[0].outcome.ErrorDetail->Kind, "admission");
  EXPECT_EQ(reports[0].outcome.ErrorDetail->Code, "CreditInsufficient");
  EXPECT_EQ(reports[0].outcome.ErrorDetail->Message, "memory import run rejected before startup");
  EXPECT_OK(reports[0].outcome.Validate());
}

}  // namespace
}  // namespace quillo::core::processor
