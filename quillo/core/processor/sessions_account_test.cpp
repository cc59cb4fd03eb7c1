// Session, account, IM compaction and close requests, driven through the processor's queues with
// the in-memory conversation store.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/processor/titles.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/store/memory_store.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::processor {
namespace {

using ojson = nlohmann::ordered_json;
using testing::Harness;

ojson reply(Harness& h) { return base::json::ParseOrdered(h.Next()).value(); }

// call sends one request and returns its reply, skipping notifications.
ojson call(Harness& h, const std::string& method, const std::string& params, const std::string& id = "1") {
  h.Send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}");
  for (int i = 0; i < 16; ++i) {
    ojson m = reply(h);
    if (m.contains("id")) return m;
  }
  ADD_FAILURE() << "no reply to " << method;
  return {};
}

class SessionRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Start();
    h.Handshake();
  }
  std::string startSession() {
    ojson r = call(h, "session/start", "{}");
    return r["result"]["session_id"].get<std::string>();
  }
  // restart replaces the processor with one built with opts.
  void restart(ProcessorOptions opts) {
    h.Rebuild(std::move(opts));
    h.Start();
    h.Handshake();
  }
  Harness h;
};

TEST_F(SessionRequestsTest, StartCreatesAClientSessionWithDefaultTitleAndTimesInSeconds) {
  auto before = base::UnixMilli(base::RealClock().Now()) / 1000;
  ojson r = call(h, "session/start", "{}");
  ASSERT_TRUE(r.contains("result")) << r;
  const ojson& res = r["result"];
  EXPECT_EQ(res["session_type"], "tandem_client");
  EXPECT_EQ(res["title"], "新任务");
  EXPECT_EQ(res["agent"], "quilloperch");
  ASSERT_TRUE(res["created_at"].is_number_integer());
  EXPECT_GE(res["created_at"].get<int64_t>(), before);
  EXPECT_LE(res["created_at"].get<int64_t>(), before + 60);
  EXPECT_TRUE(res["updated_at"].is_number_integer());
  std::vector<std::string> keys;
  for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "title", "agent", "client_type", "language",
                                            "session_type", "created_at", "updated_at"}));
}

TEST_F(SessionRequestsTest, StartRefusals) {
  struct Case {
    const char* params;
    int code;
    const char* name;
  } cases[] = {
      {R"({"session_type":"tandem_timer_client_project","project_id":"  "})", -32602, ""},
      {R"({"agent":5})", -32602, ""},
      {R"([1])", -32602, ""},
  };
  for (const auto& c : cases) {
    ojson r = call(h, "session/start", c.params);
    ASSERT_TRUE(r.contains("error")) << c.params << " " << r;
    EXPECT_EQ(r["error"]["code"], c.code) << c.params;
    if (*c.name) {
      EXPECT_NE(base::json::Marshal(r["error"]).find(c.name), std::string::npos) << r;
    }
  }
}

TEST_F(SessionRequestsTest, ResumeReturnsTheStoredSession) {
  std::string sid = startSession();
  ojson r = call(h, "session/start", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["session_id"], sid);
}

TEST_F(SessionRequestsTest, ANewSessionHasAVersion7UUIDAndANamedOneIsCreatedUnderItsName) {
  std::string sid = startSession();
  ASSERT_EQ(sid.size(), 36u) << sid;
  EXPECT_EQ(sid[14], '7') << sid;
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef-"), std::string::npos) << sid;

  // Before an account is bound, sessions live in this process: a named one is made on first use.
  ojson named = call(h, "session/start", R"({"session_id":"named-1"})");
  ASSERT_TRUE(named.contains("result")) << named;
  EXPECT_EQ(named["result"]["session_id"], "named-1");
  EXPECT_EQ(named["result"]["title"], "新任务");
  ojson again = call(h, "session/start", R"({"session_id":"named-1"})", "2");
  ASSERT_TRUE(again.contains("result")) << again;
  EXPECT_EQ(again["result"]["created_at"], named["result"]["created_at"]);
}

TEST_F(SessionRequestsTest, ListPagesByOffsetOrCursorAndRefusesNulls) {
  std::string a = startSession();
  std::string b = startSession();
  ojson byOffset = call(h, "session/list", R"({"offset":0})");
  ASSERT_TRUE(byOffset.contains("result")) << byOffset;
  EXPECT_EQ(byOffset["result"]["total"], 2);
  EXPECT_FALSE(byOffset["result"].contains("next_cursor"));
  ASSERT_EQ(byOffset["result"]["sessions"].size(), 2u);
  EXPECT_EQ(byOffset["result"]["sessions"][0]["title"], "新任务");
  EXPECT_EQ(byOffset["result"]["sessions"][0]["status"], "finished");

  ojson byCursor = call(h, "session/list", R"({"offset":0,"cursor":""})");
  EXPECT_TRUE(byCursor["result"].contains("next_cursor")) << byCursor;
  EXPECT_FALSE(byCursor["result"].contains("total"));

  // A pinned session comes first whatever its age.
  ASSERT_TRUE(call(h, "session/pin", R"({"session_id":")" + a + R"(","is_pinned":true})").contains("result"));
  ojson pinned = call(h, "session/list", "null");
  ASSERT_TRUE(pinned.contains("result")) << pinned;
  EXPECT_EQ(pinned["result"]["sessions"][0]["session_id"], a);
  EXPECT_EQ(pinned["result"]["sessions"][0]["is_pinned"], true);

  for (const char* bad : {R"({"cursor":null})", R"({"offset":null})", R"({"offset":-1,"cursor":"x"})"}) {
    ojson r = call(h, "session/list", bad);
    ASSERT_TRUE(r.contains("error")) << bad;
    EXPECT_EQ(r["error"]["code"], -32602) << bad;
  }
  (void)b;
}

TEST_F(SessionRequestsTest, ReadValidatesPaginationAndUnknownSessionsReadEmpty) {
  std::string sid = startSession();
  struct Case {
    std::string params;
    int code;
  } cases[] = {
      {R"({"session_id":")" + sid + R"(","page_size":101})", -32602},
      {R"({"session_id":")" + sid + R"(","limit":-1})", -32602},
      {R"({"limit":1})", -32602},
  };
  for (const auto& c : cases) {
    ojson r = call(h, "session/read", c.params);
    ASSERT_TRUE(r.contains("error")) << c.params << r;
    EXPECT_EQ(r["error"]["code"], c.code) << c.params;
  }
  ojson ok = call(h, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"]["list"], ojson::array());
  EXPECT_EQ(ok["result"]["has_more"], false);

  // A session the store does not know reads as an empty history; its messages are refused as a
  // session that does not exist.
  ojson missing = call(h, "session/read", R"({"session_id":"nope"})");
  ASSERT_TRUE(missing.contains("result")) << missing;
  EXPECT_EQ(missing["result"]["has_more"], false);
  EXPECT_EQ(missing["result"]["total"], 0) << missing;
  ojson refused = call(h, "session/messages", R"({"session_id":"nope"})");
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(refused["error"]["data"]["result"], "SessionNotExisted") << refused;
  // One it holds, with no events yet, reads as an empty page.
  ojson empty = call(h, "session/messages", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(empty.contains("result")) << empty;
  EXPECT_EQ(empty["result"]["list"], ojson::array());
}

TEST_F(SessionRequestsTest, ReadOverTheBudgetDegradesOrRefusesWithResponseTooLarge) {
  // The same stored history, read through processors of two page budgets.
  auto storedSession = [](Harness& p) {
    p.Start();
    p.Handshake();
    std::string sid = call(p, "session/start", "{}")["result"]["session_id"].get<std::string>();
    auto st = p.Accounts()->ConversationStore();
    auto ctx = base::Context::Background();
    std::string big = R"({"type":"c_bash","text":")" + std::string(200000, 'a') + R"("})";
    EXPECT_FALSE(st->BeginGroup(ctx, sid, "1"));
    EXPECT_FALSE(
        st->AppendEvent(ctx, sid, "1", store::EventRecord{.EventType = "user.input", .Data = R"({"a":1})"}));
    EXPECT_FALSE(st->AppendEvent(ctx, sid, "1", store::EventRecord{.EventType = "component.end", .Data = big}));
    EXPECT_FALSE(st->CommitGroup(ctx, sid, "1", store::EventRecord{.EventType = "run.end", .Data = "{}"}));
    return sid;
  };

  Harness degrading("", {.HistoryResponseBudget = 150000});
  std::string sid = storedSession(degrading);
  ojson degraded = call(degrading, "session/read", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(degraded.contains("result")) << base::json::Marshal(degraded).substr(0, 300);
  ASSERT_EQ(degraded["result"]["list"].size(), 2u);
  EXPECT_EQ(degraded["result"]["list"][0]["event"], "user.input");
  EXPECT_EQ(degraded["result"]["list"][1]["event"], "run.end");

  Harness refusing("", {.HistoryResponseBudget = 65536 + 10});
  sid = storedSession(refusing);
  ojson refused = call(refusing, "session/read", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(refused.contains("error")) << base::json::Marshal(refused).substr(0, 300);
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_NE(base::json::Marshal(refused["error"]).find("ResponseTooLarge"), std::string::npos) << refused;
}

TEST_F(SessionRequestsTest, AStoredForceStopReadsBackAsTheLiveRunError) {
  std::string sid = startSession();
  auto st = h.Accounts()->ConversationStore();
  auto ctx = base::Context::Background();
  ASSERT_OK(st->BeginGroup(ctx, sid, "7"));
  ASSERT_OK(st->CommitGroup(ctx, sid, "7",
                            store::EventRecord{.EventType = "force.stop",
                                               .Data = R"({"id":"r","group_id":"7","reason":"failed","error_code":"NoSuchCode"})"}));
  for (const char* method : {"session/read", "session/messages"}) {
    ojson r = call(h, method, R"({"session_id":")" + sid + R"("})");
    ASSERT_TRUE(r.contains("result")) << method << r;
    ASSERT_EQ(r["result"]["list"].size(), 1u) << method << r;
    EXPECT_EQ(r["result"]["list"][0]["event"], "error") << method;
    auto data = r["result"]["list"][0]["data"];
    if (data.is_string()) data = base::json::ParseOrdered(data.get<std::string>()).value_or(ojson());
    EXPECT_EQ(data["code"], "run_error") << method << r;
    EXPECT_EQ(data["run_id"], "7") << method;
    EXPECT_EQ(data["details"]["result"], "Unavailable") << method;
  }
}

TEST_F(SessionRequestsTest, MessagesShowUserInputsAsDisplayShells) {
  std::string sid = startSession();
  auto st = h.Accounts()->ConversationStore();
  auto ctx = base::Context::Background();
  ASSERT_FALSE(st->BeginGroup(ctx, sid, "g1"));
  ASSERT_FALSE(st->CommitGroup(
      ctx, sid, "g1",
      store::EventRecord{
          .EventType = "user.input", .MessageID = "m1", .Data = R"({"agent_input":{"text":"hi"}})"}));
  ojson r = call(h, "session/messages", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(base::json::Marshal(r["result"]["list"][0]["data"]),
            R"({"id":"m1","parent_id":"","group_id":"g1","agent_input":{"text":"hi"}})");
}

TEST_F(SessionRequestsTest, DeleteRemovesTheSessionOnce) {
  std::string sid = startSession();
  ojson r = call(h, "session/delete", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(base::json::Marshal(r["result"]), R"({"deleted":true})");
  EXPECT_FALSE(h.Sessions()->Get(sid).has_value());
  ojson again = call(h, "session/delete", R"({"session_id":")" + sid + R"("})");
  EXPECT_EQ(again["error"]["code"], -32603);
  EXPECT_EQ(call(h, "session/delete", "{}")["error"]["code"], -32602);
}

// fakeRuns stands in for the run engine: one session's run that ends when the test says so, and
// a drain whose outcome the test chooses.
class fakeRuns : public RunManager {
 public:
  base::Error InterruptIfMatch(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Error Close(const base::Context&) override { return {}; }
  base::Error InterruptAndWait(const base::Context& ctx, const std::string& sessionID) override {
    {
      std::lock_guard g(mu);
      interrupted.push_back(sessionID);
    }
    interruptAsked.Open();
    if (endNever) return base::Canceled;
    if (!runEnded.Wait()) return base::DeadlineExceeded;
    return ctx.Err();
  }
  void DiscardDeferredInputs(const std::string& sessionID) override {
    std::lock_guard g(mu);
    discarded.push_back(sessionID);
  }
  base::Error DrainContext(const base::Context& ctx, const std::string& reason,
                           const std::function<base::Error(const base::Context&)>& final) override {
    {
      std::lock_guard g(mu);
      drainReasons.push_back(reason);
      drainDeadline = ctx.Deadline();
      if (onDrain) onDrain();
    }
    if (drainErr) return drainErr;
    return final ? final(ctx) : base::Error{};
  }
  std::mutex mu;
  std::vector<std::string> interrupted, discarded, drainReasons;
  std::optional<base::Time> drainDeadline;
  std::function<void()> onDrain;
  base::Error drainErr;
  bool endNever = false;
  testing::Gate interruptAsked, runEnded;
};

TEST_F(SessionRequestsTest, DeleteAnswersOnlyAfterTheSessionsRunHasEnded) {
  auto runs = std::make_shared<fakeRuns>();
  restart({.Runs = runs});
  std::string sid = startSession();
  auto st = h.Accounts()->ConversationStore();
  auto ctx = base::Context::Background();

  std::promise<std::string> ended;
  auto& hub = h.Recorder()->Subscriptions();
  auto sub = hub.NewSubscription(
      {.ID = "g1",
       .ConnID = "c1",
       .SessionID = sid,
       .RunID = "r1",
       .Send = [&](const base::Context&, protocol::JSONRPCMessage msg) -> base::Error {
         ended.set_value(base::json::ParseOrdered(msg.Params).value_or(ojson()).value("reason", ""));
         return {};
       }});
  ASSERT_FALSE(hub.subscribeLocal(sub, "", nullptr));

  h.Send(R"({"jsonrpc":"2.0","id":"d","method":"session/delete","params":{"session_id":")" + sid + R"("}})");
  ASSERT_TRUE(runs->interruptAsked.Wait());
  // The handler waits for the run: nothing is deleted yet.
  EXPECT_TRUE(st->GetSession(ctx, sid).has_value());
  runs->runEnded.Open();
  ojson r = reply(h);
  EXPECT_EQ(base::json::Marshal(r["result"]), R"({"deleted":true})") << r;
  EXPECT_FALSE(st->GetSession(ctx, sid).has_value());
  EXPECT_FALSE(h.Sessions()->Get(sid).has_value());
  auto reason = ended.get_future();
  ASSERT_EQ(reason.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_EQ(reason.get(), "interrupted");
  // The ended subscription leaves the hub, then its context ends.
  std::promise<void> gone;
  auto watch = base::AfterFunc(sub->Ctx(), [&] { gone.set_value(); });
  ASSERT_EQ(gone.get_future().wait_for(testing::kBound), std::future_status::ready);
  EXPECT_EQ(hub.Subscriptions(), 0u);
  std::lock_guard g(runs->mu);
  EXPECT_EQ(runs->interrupted, std::vector<std::string>{sid});
  EXPECT_EQ(runs->discarded, std::vector<std::string>{sid});
}

TEST_F(SessionRequestsTest, DeleteKeepsTheSessionWhenItsRunDoesNotEnd) {
  auto runs = std::make_shared<fakeRuns>();
  runs->endNever = true;
  restart({.Runs = runs});
  std::string sid = startSession();
  ojson r = call(h, "session/delete", R"({"session_id":")" + sid + R"("})");
  EXPECT_EQ(r["error"]["code"], -32603) << r;
  auto st = h.Accounts()->ConversationStore();
  EXPECT_TRUE(st->GetSession(base::Context::Background(), sid).has_value());
  EXPECT_TRUE(h.Sessions()->Get(sid).has_value());
  std::lock_guard g(runs->mu);
  EXPECT_TRUE(runs->discarded.empty());
}

TEST_F(SessionRequestsTest, PinAnswersTheRequestedFlagAndNeedsASessionID) {
  std::string sid = startSession();
  ojson r = call(h, "session/pin", R"({"session_id":")" + sid + R"(","is_pinned":false})");
  EXPECT_EQ(base::json::Marshal(r["result"]), R"({"is_pinned":false})") << r;
  EXPECT_EQ(call(h, "session/pin", R"({"is_pinned":true})")["error"]["code"], -32602);
}

TEST(ConnectorCheckTest, KindsProvidersAndRefusals) {
  std::vector<ConnectorCheckRequest> cliSeen, seen;
  std::mutex mu;
  Harness h("", {.ConnectorCheck =
                     [&](const base::Context&, const ConnectorCheckRequest& r) {
                       std::lock_guard g(mu);
                       seen.push_back(r);
                       return ConnectorCheckResult{"", "unreachable"};
                     },
                 .CLIConnectorCheck = [&](const base::Context&, const ConnectorCheckRequest& r) {
                   std::lock_guard g(mu);
                   cliSeen.push_back(r);
                   return ConnectorCheckResult{"prepared", ""};
                 }});
  h.Start();
  h.Handshake();
  struct Case {
    const char* params;
    const char* result;  // the answer's result, or empty for an error
    int code;
  } cases[] = {
      {R"({"connector":{"name":"n"},"auth_type":"cli"})", R"({"output":"prepared","err":""})", 0},
      {R"({"connector_id":"c","connector":{"name":"n","type":"custom","config":{}}})",
       R"({"output":"","err":"unreachable"})", 0},
      {R"({"connector":{"name":"n","type":"custom","config":null}})", "", -32602},
      {R"({"connector":{"name":"n","type":"other","config":{}}})", "", -32602},
      {R"({"connector":{"name":"","type":"official","config":{}}})", "", -32602},
      {R"({"connector":{"kind":"cli_skill","name":"  "}})", "", -32602},
      {R"(5)", "", -32602},
  };
  for (const auto& c : cases) {
    ojson r = call(h, "connector/check", c.params);
    if (*c.result) {
      EXPECT_EQ(base::json::Marshal(r["result"]), c.result) << c.params << " " << r;
    } else {
      EXPECT_EQ(r["error"]["code"], c.code) << c.params << " " << r;
    }
  }
  std::lock_guard g(mu);
  ASSERT_EQ(cliSeen.size(), 1u);
  EXPECT_EQ(cliSeen[0].Connector.ID, "n");
  EXPECT_EQ(cliSeen[0].Connector.Kind, "cli_skill");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Connector.ID, "c");
}

TEST(ConnectorCheckTest, WithoutProviders) {
  Harness h;
  h.Start();
  h.Handshake();
  ojson cli = call(h, "connector/check", R"({"connector":{"id":"x","kind":"cli_skill"}})");
  EXPECT_EQ(base::json::Marshal(cli["result"]), R"({"output":"","err":""})") << cli;
  ojson other = call(h, "connector/check", R"({"connector":{"name":"n","type":"custom","config":{}}})");
  EXPECT_EQ(other["error"]["code"], -32601) << other;
}

// ---- account requests

class AccountRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("quillo-acct-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(AccountRequestsTest, LoginAnswersAndBroadcastsAccountUpdated) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  Harness h("", {.Auth = core::auth::AuthManager::New((dir / "cred").string(), "runtime")});
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":"l","method":"account/login/start","params":{"velo_sid":"x"}})");
  bool sawResult = false, sawUpdate = false;
  for (int i = 0; i < 2; ++i) {
    ojson m = reply(h);
    if (m.contains("id")) {
      EXPECT_EQ(base::json::Marshal(m["result"]),
                R"({"logged_in":true,"auth_mode":"velo_sid","source":"runtime"})");
      sawResult = true;
    } else {
      EXPECT_EQ(m["method"], "account/updated");
      EXPECT_EQ(m["params"]["logged_in"], true);
      EXPECT_TRUE(m["params"]["create_time"].is_number_integer());
      sawUpdate = true;
    }
  }
  EXPECT_TRUE(sawResult && sawUpdate);
  ojson status = call(h, "account/status", "{}", "s");
  EXPECT_EQ(status["result"]["logged_in"], true);
  EXPECT_EQ(status["result"]["account_readiness"], "unbound");
}

TEST_F(AccountRequestsTest, LoginRefusals) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  auto auth = core::auth::AuthManager::New((dir / "cred").string(), "runtime");
  Harness h("", {.Auth = auth});
  h.Start();
  for (const char* params : {R"({"auth_mode":"password","velo_sid":"x"})", R"({"velo_sid":""})", R"(5)"}) {
    ojson r = call(h, "account/login/start", params);
    EXPECT_EQ(r["error"]["code"], -32602) << params << r;
  }
  EXPECT_FALSE(auth->Token().has_value());
}

TEST_F(AccountRequestsTest, EnvironmentCredentialWithFileStorageRefusesLoginAndLogout) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", "from-env");
  auto auth = core::auth::AuthManager::New((dir / "cred").string(), "file");
  Harness h("", {.Auth = auth});
  h.Start();
  ojson login = call(h, "account/login/start", R"({"velo_sid":"x"})", "a");
  EXPECT_EQ(login["error"]["code"], -32601) << login;
  ojson logout = call(h, "account/logout", "{}", "b");
  EXPECT_EQ(logout["error"]["code"], -32601) << logout;
  EXPECT_EQ(auth->Token().value_or(""), "from-env");
}

TEST_F(AccountRequestsTest, LogoutClearsTheCredential) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  auto mgr = core::auth::AuthManager::New((dir / "cred").string(), "runtime");
  ASSERT_FALSE(mgr->SetVeloSid("x"));
  Harness h("", {.Auth = mgr});
  h.Start();
  ojson r = call(h, "account/logout", "{}");
  EXPECT_EQ(base::json::Marshal(r["result"]), R"({"logged_in":false,"source":"none"})") << r;
  EXPECT_FALSE(mgr->Token().has_value());
}

TEST_F(AccountRequestsTest, LogoutDrainsRunsWithinTenSecondsBeforeClearing) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  auto mgr = core::auth::AuthManager::New((dir / "cred").string(), "runtime");
  ASSERT_FALSE(mgr->SetVeloSid("x"));
  auto runs = std::make_shared<fakeRuns>();
  bool loggedInDuringDrain = false;
  runs->onDrain = [&] { loggedInDuringDrain = mgr->Token().has_value(); };
  Harness h("", {.Auth = mgr, .Runs = runs});
  h.Start();
  auto before = base::RealClock().Now();
  ojson r = call(h, "account/logout", "{}");
  auto after = base::RealClock().Now();
  EXPECT_EQ(r["result"]["logged_in"], false) << r;
  EXPECT_FALSE(mgr->Token().has_value());
  std::lock_guard g(runs->mu);
  EXPECT_EQ(runs->drainReasons, std::vector<std::string>{"logout"});
  EXPECT_TRUE(loggedInDuringDrain) << "the credential must outlive the runs";
  ASSERT_TRUE(runs->drainDeadline.has_value());
  // The drain's own limit: ten seconds from when it began, whatever the request's context.
  EXPECT_GE(*runs->drainDeadline, before + std::chrono::seconds(10));
  EXPECT_LE(*runs->drainDeadline, after + std::chrono::seconds(10));
}

TEST_F(AccountRequestsTest, LogoutKeepsTheCredentialWhenRunsDoNotDrain) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  auto mgr = core::auth::AuthManager::New((dir / "cred").string(), "runtime");
  ASSERT_FALSE(mgr->SetVeloSid("x"));
  auto runs = std::make_shared<fakeRuns>();
  runs->drainErr = base::DeadlineExceeded;
  Harness h("", {.Auth = mgr, .Runs = runs});
  h.Start();
  ojson r = call(h, "account/logout", "{}");
  EXPECT_EQ(r["error"]["code"], -32603) << r;
  EXPECT_EQ(mgr->Token().value_or(""), "x");
}

TEST_F(AccountRequestsTest, ABindingWithoutControllerMakesLoginAndLogoutAskForARestart) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  auto mgr = core::auth::AuthManager::New((dir / "cred").string(), "runtime");
  ASSERT_FALSE(mgr->SetVeloSid("x"));
  Harness h("", {.Auth = mgr});
  ASSERT_FALSE(h.P().CloseGate());
  ASSERT_FALSE(h.P().InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                               sessions::AccountIdentity{"u"}));
  h.Start();
  // Even undecodable parameters get the conflict: the restart is what the client must do.
  for (auto [method, params] : {std::pair{"account/login/start", "5"}, std::pair{"account/logout", "{}"}}) {
    ojson r = call(h, method, params);
    EXPECT_EQ(r["error"]["code"], -32600) << method << r;
    EXPECT_NE(base::json::Marshal(r["error"]).find("ResourceConflict"), std::string::npos) << r;
    EXPECT_NE(base::json::Marshal(r["error"]).find("restart_required"), std::string::npos) << r;
  }
  EXPECT_EQ(mgr->Token().value_or(""), "x");
}

// failingLifecycle refuses every login and logout with the kind it was made with.
class failingLifecycle : public AccountLifecycleController {
 public:
  explicit failingLifecycle(uint8_t kind) : kind_(kind) {}
  base::Error Login(const base::Context&, const std::string&, const std::string&) override {
    return base::Errorf("login: %w", NewAccountLifecycleError(kind_));
  }
  base::Error Logout(const base::Context&) override { return NewAccountLifecycleError(kind_); }

 private:
  uint8_t kind_;
};

TEST_F(AccountRequestsTest, AFailedAccountTransitionIsAnsweredByItsKind) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  struct Case {
    uint8_t kind;
    int code;
    const char* result;
  };
  const Case cases[] = {{1, -32600, "UserUnauthorized"}, {2, -32600, "ResourceConflict"}, {3, -32601, "NoImpl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto mgr = core::auth::AuthManager::New((dir / "cred").string(), "runtime");
    ASSERT_FALSE(mgr->SetVeloSid("x"));
    Harness h("", {.Auth = mgr, .AccountLifecycle = std::make_shared<failingLifecycle>(c.kind)});
    h.Start();
    for (auto [method, params] : {std::pair{"account/login/start", R"({"velo_sid":"y"})"},
                                  std::pair{"account/logout", "{}"}}) {
      ojson r = call(h, method, params);
      EXPECT_EQ(r["error"]["code"], c.code) << method << r;
      EXPECT_EQ(r["error"]["data"]["result"], c.result) << method << r;
    }
  }
}

TEST(AccountWithoutManagerTest, AnswersNoImpl) {
  Harness h;
  h.Start();
  ojson r = call(h, "account/status", "{}");
  EXPECT_EQ(r["error"]["code"], -32601);
}

// ---- IM compaction

TEST(IMCompactTest, BelowTheThresholdNothingIsCompacted) {
  Harness h;
  h.Start();
  ojson s = call(h, "session/start", "{}", "s");
  std::string sid = s["result"]["session_id"];
  ojson r = call(h, "immemory/compact",
                R"({"session_id":")" + sid + R"(","model":{"provider":"","model_name":""}})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(base::json::Marshal(r["result"]),
            R"({"executed":false,"original_tokens":0,"compacted_tokens":0})");
  ojson bad = call(h, "immemory/compact",
                  R"({"session_id":"","threshold":10,"model":{"provider":"","model_name":""}})");
  EXPECT_EQ(bad["error"]["code"], -32602);
}

TEST(IMCompactTest, SettingsOverrideTheRequest) {
  auto settings = std::make_shared<methods::immemory::Settings>();
  settings->SetIMMemoryCompactConfig(5, "p", "m");
  protocol::IMMemoryCompactRequest req;
  req.SessionID = "s";
  req.Threshold = 100000;
  req.Model.Provider = "x";
  req.Model.ModelName = "y";
  req.Model.Endpoint = "https://e";
  auto c = methods::immemory::NewCompactRequest(req, settings->Current());
  EXPECT_EQ(c.Threshold, 5);
  EXPECT_EQ(c.Provider, "p");
  EXPECT_EQ(c.ModelName, "m");
  EXPECT_EQ(c.Endpoint, "");
  settings->SetIMMemoryCompactConfig(0, "", "m");
  auto kept = methods::immemory::NewCompactRequest(req, settings->Current());
  EXPECT_EQ(kept.Threshold, 100000);
  EXPECT_EQ(kept.Endpoint, "https://e");
}

TEST(IMCompactTest, AnswerWaitsForRoomInAFullOutgoingQueue) {
  std::vector<std::string> seen;
  Harness h("", {.IMCompactor = [](const base::Context&, const IMCompactRequest&,
                                   const IMCompactHooks&,
                                   std::shared_ptr<store::ConversationStore>) {
                   return base::Result<IMCompactOutcome>(
                       IMCompactOutcome{true, 10, 2, "g", {}});
                 }});
  h.Start();
  auto started = h.Accounts()->ConversationStore()->StartSession(base::Context::Background(), store::StartSessionRequest{});
  ASSERT_TRUE(started.has_value());
  const std::string sid = started->ID;
  // Fill the outgoing queue with notifications before the request is handled.
  auto note = testing::Parse(R"({"jsonrpc":"2.0","method":"noise","params":{}})");
  while (h.P().Outgoing().TrySend(note)) {
  }
  h.Send(
      R"({"jsonrpc":"2.0","id":"c","method":"immemory/compact","params":{"session_id":")" + sid +
      R"(","model":{"provider":"","model_name":""}}})");
  ojson answer;
  for (size_t i = 0; i <= QueueCapacity + 1 && answer.is_null(); ++i) {
    ojson m = reply(h);
    if (m.contains("id")) answer = m;
  }
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(base::json::Marshal(answer["result"]),
            R"({"executed":true,"original_tokens":10,"compacted_tokens":2})");
}

// ---- close

class failingCloseStore : public store::InMemoryConversationStore {
 public:
  base::Error Close() override {
    ++closes;
    return base::New("disk gone");
  }
  std::atomic<int> closes{0};
};

TEST(CloseTest, TwoCallersShareOneShutdownAndItsResult) {
  auto p = NewMessageProcessorForBusiness(nullptr, "");
  ASSERT_TRUE(p);
  auto store = std::make_shared<failingCloseStore>();
  ASSERT_FALSE((*p)->CloseGate());
  ASSERT_FALSE((*p)->InstallPersistenceBinding(store, sessions::AccountIdentity{"u"}));
  base::Error first, second;
  std::thread t([&] { first = (*p)->CloseContext(base::Context::Background()); });
  second = (*p)->CloseContext(base::Context::Background());
  t.join();
  EXPECT_EQ(first.Text(), "close session store: disk gone");
  EXPECT_EQ(second.Text(), first.Text());
  EXPECT_EQ(store->closes.load(), 1);
}

TEST(CloseTest, ExpiredContextReturnsAtOnceAndALaterCloseGetsTheResult) {
  auto p = NewMessageProcessorForBusiness(nullptr, "");
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is((*p)->CloseContext(ctx), base::Canceled));
  EXPECT_FALSE((*p)->CloseContext(base::Context::Background()));
}

// ---- account transitions

TEST(PersistenceTransitionTest, BarriersNeedClosedAdmission) {
  Harness h;
  ASSERT_FALSE(h.P().CloseGate());
  ASSERT_FALSE(h.P().InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                               sessions::AccountIdentity{"u"}));
  ASSERT_EQ(h.P().AccountReadiness(), "bound");
  auto ctx = base::Context::Background();
  EXPECT_EQ(h.P().WaitForForwarders(ctx).Text(), "forwarder barrier requires closed persistence admission");
  bool ran = false;
  EXPECT_EQ(h.P()
                .DrainAccountTransition(ctx,
                                        [&](const base::Context&) {
                                          ran = true;
                                          return base::Error{};
                                        })
                .Text(),
            "account transition requires closed persistence admission");
  EXPECT_FALSE(ran);

  // A handler's loan keeps the binding: it cannot be detached while admission is open.
  auto a = h.P().admitPersistence().Admission;
  ASSERT_TRUE(a.Admitted);
  EXPECT_TRUE(base::Is(h.P().DetachPersistenceBinding(), sessions::ErrInvalidPersistenceTransition));
  a.Release();

  // Closing the gate stops the live subscriptions, silently.
  auto& hub = h.Recorder()->Subscriptions();
  std::atomic<int> sent{0};
  auto sub = hub.NewSubscription({.ID = "g1",
                                  .ConnID = "c1",
                                  .SessionID = "s",
                                  .RunID = "r1",
                                  .Send = [&](const base::Context&, protocol::JSONRPCMessage) -> base::Error {
                                    ++sent;
                                    return {};
                                  }});
  ASSERT_FALSE(hub.subscribeLocal(sub, "", nullptr));
  ASSERT_FALSE(h.P().CloseGate());
  EXPECT_TRUE(sub->Ctx().Err());
  EXPECT_EQ(hub.Subscriptions(), 0u);
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(h.P().CloseGate().Text(), "account gate closed");
  EXPECT_FALSE(h.P().WaitForForwarders(ctx));
  ASSERT_FALSE(h.P().FailPersistenceBinding());
  EXPECT_EQ(h.P().AccountReadiness(), "transition_failed");
  EXPECT_TRUE(base::Is(h.P().FailPersistenceBinding(), sessions::ErrInvalidPersistenceTransition));
  ASSERT_FALSE(h.P().DetachPersistenceBinding());
  EXPECT_EQ(h.P().AccountReadiness(), "unbound");
}

TEST(PersistenceTransitionTest, RetireForShutdownEndsSubscriptionsAndWaitsForTheLastBorrow) {
  Harness h;
  ASSERT_FALSE(h.P().CloseGate());
  ASSERT_FALSE(h.P().InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                               sessions::AccountIdentity{"u"}));
  auto out = h.P().Borrow();
  ASSERT_NE(out.Binding, nullptr);
  EXPECT_EQ(out.Binding->Identity.UserID, "u");
  std::promise<void> ended;
  auto& hub = h.Recorder()->Subscriptions();
  auto sub = hub.NewSubscription({.ID = "g1",
                                  .ConnID = "c1",
                                  .SessionID = "s",
                                  .RunID = "r1",
                                  .Send = [](const base::Context&, protocol::JSONRPCMessage) { return base::Error{}; }});
  ASSERT_FALSE(hub.subscribeLocal(sub, "", nullptr));
  auto watch = base::AfterFunc(sub->Ctx(), [&] { ended.set_value(); });

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
  std::promise<base::Error> retired;
  auto done = retired.get_future();
  std::jthread retirer([&, &c = ctx] { retired.set_value(h.P().RetireForShutdown(c)); });
  // The subscriptions end first; the retirement then waits for the borrow.
  auto subscriptionEnded = ended.get_future();
  ASSERT_EQ(subscriptionEnded.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  out.Release();
  ASSERT_EQ(done.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(h.P().AccountReadiness(), "unbound");
  EXPECT_EQ(h.P().Borrow().Readiness, "unbound");
  cancel();
}

// blockingTitles holds every title request until its context ends.
class blockingTitles : public SessionTitleService {
 public:
  base::Result<TriggerSessionTitleResponse> TriggerSessionTitle(const base::Context& ctx, const std::string&,
                                                                const TriggerSessionTitleRequest&) override {
    asked.Open();
    ctx.Done().Wait();
    return std::unexpected(ctx.Err());
  }
  base::Result<SessionTitle> GetSessionTitle(const base::Context& ctx, const std::string&) override {
    return std::unexpected(ctx.Err() ? ctx.Err() : base::New("no title"));
  }
  testing::Gate asked;
};

TEST(PersistenceTransitionTest, TitleWorkStillRunningBlocksInstallAndDetachUntilTheDrainCancelsIt) {
  auto titles = std::make_shared<blockingTitles>();
  auto registry = std::make_shared<sessions::RuntimeSessionRegistry>();
  auto jobs = std::make_shared<methods::titles::Titles>(methods::titles::Services{
      .Sessions = registry, .Publish = [](protocol::JSONRPCMessage) { return true; }, .Service = titles});
  Harness h("", {.PersistenceBindingRequired = true, .Sessions = registry, .TitleJobs = jobs});
  jobs->Start("s", "r", DecodeTurn(R"({"text":"hello"})").value(), "zh");
  ASSERT_TRUE(titles->asked.Wait());
  ASSERT_FALSE(h.P().CloseGate());
  const std::string busy = "account transition background work is still active";
  EXPECT_EQ(h.P()
                .InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                           sessions::AccountIdentity{"u"})
                .Text(),
            busy);
  EXPECT_EQ(h.P().DetachPersistenceBinding().Text(), busy);
  ASSERT_FALSE(h.P().DrainAccountTransition(base::Context::Background(), nullptr));
  EXPECT_FALSE(jobs->HasJobs());
  EXPECT_FALSE(h.P().InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                               sessions::AccountIdentity{"u"}));
  EXPECT_EQ(h.P().AccountReadiness(), "bound");
}

TEST(PersistenceTransitionTest, DrainFailsServerRequestsThenDrainsRunsThenRunsTheWork) {
  auto runs = std::make_shared<fakeRuns>();
  Harness h("", {.Runs = runs});
  ASSERT_FALSE(h.P().CloseGate());
  ASSERT_FALSE(h.P().InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                               sessions::AccountIdentity{"u"}));
  std::promise<base::Result<protocol::JSONRPCMessage>> asked;
  auto answered = asked.get_future();
  std::thread asker([&] {
    asked.set_value(h.Requests().Send(base::Context::Background(), "", "", "bash/auth", std::string("{}")));
  });
  (void)h.Next();  // the request reached the outgoing queue: it is pending
  ASSERT_FALSE(h.P().CloseGate());

  bool failedBeforeDrain = false;
  // The pending request has failed by the time the runs drain; were it still pending, nothing
  // would end it and the bounded wait would run out.
  runs->onDrain = [&] { failedBeforeDrain = answered.wait_for(testing::kBound) == std::future_status::ready; };
  std::vector<std::string> order;
  auto err = h.P().DrainAccountTransition(base::Context::Background(), [&](const base::Context&) {
    order.push_back("work");
    return base::New("work failed");
  });
  asker.join();
  EXPECT_EQ(err.Text(), "work failed");
  EXPECT_EQ(order, std::vector<std::string>{"work"});
  EXPECT_TRUE(failedBeforeDrain);
  auto res = answered.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), methods::serverrequests::ErrCanceled));
  std::lock_guard g(runs->mu);
  EXPECT_EQ(runs->drainReasons, std::vector<std::string>{"logout"});
}

// ---- close answering what is pending

TEST(CloseTest, ClosingAnswersTheRequestsStillRunningAndQueued) {
  testing::Gate handlerWaits;
  // The first request's handler waits on a client that will never answer; the second is queued
  // behind it in the same session.
  Harness h("", {.Handlers = {{"immemory/compact", [&](const base::Context& ctx, const dispatch::Request& m,
                                                       dispatch::Responder rsp) {
                                 if (protocol::StringID(m.ID) == "queued") {
                                   rsp.Send(ojson::object());
                                   return;
                                 }
                                 handlerWaits.Open();
                                 auto r = h.Requests().Send(ctx, "", "", "bash/auth", std::string("{}"));
                                 if (r) {
                                   rsp.Send(ojson::object());
                                 } else {
                                   rsp.FailCode(-32603);
                                 }
                               }}}});
  h.Start();
  h.Handshake();
  h.Send(R"({"jsonrpc":"2.0","id":"first","method":"immemory/compact","params":{"session_id":"s"}})");
  ASSERT_TRUE(handlerWaits.Wait());
  h.Send(R"({"jsonrpc":"2.0","id":"queued","method":"immemory/compact","params":{"session_id":"s"}})");
  // The loop answers an unknown method itself, in order: once that answer is out, "queued" waits in
  // the session's queue rather than in the incoming one.
  h.Send(R"({"jsonrpc":"2.0","id":"sync","method":"nope"})");
  bool sawServerRequest = false, sawSync = false;
  while (!sawServerRequest || !sawSync) {
    std::string line = h.Next();
    ASSERT_FALSE(line.empty());
    ojson m = base::json::ParseOrdered(line).value();
    if (m.value("method", "") == "bash/auth") sawServerRequest = true;
    if (m.contains("id") && m["id"] == "sync") sawSync = true;
  }

  std::thread closer([&] { (void)h.P().CloseContext(base::Context::Background()); });
  std::map<std::string, ojson> answers;
  while (answers.size() < 2) {
    std::string line = h.Next();
    if (line.empty()) break;
    ojson m = base::json::ParseOrdered(line).value();
    if (m.contains("id")) answers[m["id"].get<std::string>()] = m;
  }
  closer.join();
  EXPECT_EQ(answers["first"]["error"]["code"], -32603) << answers["first"];
  EXPECT_TRUE(answers["queued"].contains("result")) << answers["queued"];
}

}  // namespace
}  // namespace quillo::core::processor
