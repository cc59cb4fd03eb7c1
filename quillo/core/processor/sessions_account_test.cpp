// Session, account, IM compaction and close requests, driven through the processor's queues with
// the in-memory conversation store.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/history_pages.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/processor/session_env.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::processor {
namespace {

using json = nlohmann::ordered_json;
using testing::Harness;

json reply(Harness& h) { return json::parse(h.Next()); }

// call sends one request and returns its reply, skipping notifications.
json call(Harness& h, const std::string& method, const std::string& params, const std::string& id = "1") {
  h.Send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}");
  for (int i = 0; i < 16; ++i) {
    json m = reply(h);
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
    json r = call(h, "session/start", "{}");
    return r["result"]["session_id"].get<std::string>();
  }
  Harness h;
};

TEST_F(SessionRequestsTest, StartCreatesAClientSessionWithDefaultTitleAndTimesInSeconds) {
  auto before = base::UnixMilli(base::RealClock().Now()) / 1000;
  json r = call(h, "session/start", "{}");
  ASSERT_TRUE(r.contains("result")) << r;
  const json& res = r["result"];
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
      {R"({"session_id":"missing"})", -32600, "SessionNotExisted"},
      {R"({"agent":5})", -32602, ""},
      {R"([1])", -32602, ""},
  };
  for (const auto& c : cases) {
    json r = call(h, "session/start", c.params);
    ASSERT_TRUE(r.contains("error")) << c.params << " " << r;
    EXPECT_EQ(r["error"]["code"], c.code) << c.params;
    if (*c.name) {
      EXPECT_NE(r["error"].dump().find(c.name), std::string::npos) << r;
    }
  }
}

TEST_F(SessionRequestsTest, ResumeReturnsTheStoredSession) {
  std::string sid = startSession();
  json r = call(h, "session/start", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["session_id"], sid);
}

TEST_F(SessionRequestsTest, ListPagesByOffsetOrCursorAndRefusesNulls) {
  std::string a = startSession();
  std::string b = startSession();
  json byOffset = call(h, "session/list", R"({"offset":0})");
  ASSERT_TRUE(byOffset.contains("result")) << byOffset;
  EXPECT_EQ(byOffset["result"]["total"], 2);
  EXPECT_FALSE(byOffset["result"].contains("next_cursor"));
  ASSERT_EQ(byOffset["result"]["sessions"].size(), 2u);
  EXPECT_EQ(byOffset["result"]["sessions"][0]["title"], "新任务");
  EXPECT_EQ(byOffset["result"]["sessions"][0]["status"], "finished");

  json byCursor = call(h, "session/list", R"({"offset":0,"cursor":""})");
  EXPECT_TRUE(byCursor["result"].contains("next_cursor")) << byCursor;
  EXPECT_FALSE(byCursor["result"].contains("total"));

  // A pinned session comes first whatever its age.
  ASSERT_TRUE(call(h, "session/pin", R"({"session_id":")" + a + R"(","is_pinned":true})").contains("result"));
  json pinned = call(h, "session/list", "null");
  ASSERT_TRUE(pinned.contains("result")) << pinned;
  EXPECT_EQ(pinned["result"]["sessions"][0]["session_id"], a);
  EXPECT_EQ(pinned["result"]["sessions"][0]["is_pinned"], true);

  for (const char* bad : {R"({"cursor":null})", R"({"offset":null})", R"({"offset":-1,"cursor":"x"})"}) {
    json r = call(h, "session/list", bad);
    ASSERT_TRUE(r.contains("error")) << bad;
    EXPECT_EQ(r["error"]["code"], -32602) << bad;
  }
  (void)b;
}

TEST_F(SessionRequestsTest, ReadValidatesPaginationAndMessagesReportMissingSessions) {
  std::string sid = startSession();
  struct Case {
    std::string params;
    int code;
  } cases[] = {
      {R"({"session_id":")" + sid + R"(","page_size":101})", -32602},
      {R"({"session_id":")" + sid + R"(","limit":-1})", -32602},
      {R"({"limit":1})", -32602},
      {R"({"session_id":"nope"})", -32603},
  };
  for (const auto& c : cases) {
    json r = call(h, "session/read", c.params);
    ASSERT_TRUE(r.contains("error")) << c.params << r;
    EXPECT_EQ(r["error"]["code"], c.code) << c.params;
  }
  json ok = call(h, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"]["list"], json::array());
  EXPECT_EQ(ok["result"]["has_more"], false);

  json missing = call(h, "session/messages", R"({"session_id":"nope"})");
  EXPECT_EQ(missing["error"]["code"], -32600);
  EXPECT_NE(missing["error"].dump().find("SessionNotExisted"), std::string::npos) << missing;
}

TEST_F(SessionRequestsTest, ReadOverTheBudgetDegradesOrRefusesWithResponseTooLarge) {
  std::string sid = startSession();
  auto st = h.P().Persistence()->CurrentConversationStore();
  auto ctx = base::Context::Background();
  std::string big = R"({"type":"c_bash","text":")" + std::string(200000, 'a') + R"("})";
  ASSERT_FALSE(st->BeginGroup(ctx, sid, "1"));
  ASSERT_FALSE(
      st->AppendEvent(ctx, sid, "1", store::EventRecord{.EventType = "user.input", .Data = R"({"a":1})"}));
  ASSERT_FALSE(st->AppendEvent(ctx, sid, "1", store::EventRecord{.EventType = "component.end", .Data = big}));
  ASSERT_FALSE(st->CommitGroup(ctx, sid, "1", store::EventRecord{.EventType = "run.end", .Data = "{}"}));

  h.P().SetHistoryResponseBudget(150000);
  json degraded = call(h, "session/read", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(degraded.contains("result")) << degraded.dump().substr(0, 300);
  ASSERT_EQ(degraded["result"]["list"].size(), 2u);
  EXPECT_EQ(degraded["result"]["list"][0]["event"], "user.input");
  EXPECT_EQ(degraded["result"]["list"][1]["event"], "run.end");

  h.P().SetHistoryResponseBudget(65536 + 10);
  json refused = call(h, "session/read", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(refused.contains("error")) << refused.dump().substr(0, 300);
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_NE(refused["error"].dump().find("ResponseTooLarge"), std::string::npos) << refused;
}

TEST_F(SessionRequestsTest, MessagesShowUserInputsAsDisplayShells) {
  std::string sid = startSession();
  auto st = h.P().Persistence()->CurrentConversationStore();
  auto ctx = base::Context::Background();
  ASSERT_FALSE(st->BeginGroup(ctx, sid, "g1"));
  ASSERT_FALSE(st->CommitGroup(
      ctx, sid, "g1",
      store::EventRecord{
          .EventType = "user.input", .MessageID = "m1", .Data = R"({"agent_input":{"text":"hi"}})"}));
  json r = call(h, "session/messages", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["list"][0]["data"].dump(),
            R"({"id":"m1","parent_id":"","group_id":"g1","agent_input":{"text":"hi"}})");
}

TEST_F(SessionRequestsTest, DeleteRemovesTheSessionOnce) {
  std::string sid = startSession();
  json r = call(h, "session/delete", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"].dump(), R"({"deleted":true})");
  EXPECT_FALSE(h.P().RuntimeSessionRegistry()->Get(sid).has_value());
  json again = call(h, "session/delete", R"({"session_id":")" + sid + R"("})");
  EXPECT_EQ(again["error"]["code"], -32603);
  EXPECT_EQ(call(h, "session/delete", "{}")["error"]["code"], -32602);
}

// ---- resumed environments

TEST(SessionEnvironmentTest, ResumeKeepsTheClientFolderUnlessTheStoredOneIsOfThisDeviceAndExists) {
  auto here = std::filesystem::temp_directory_path().string();
  std::string storedHere =
      R"({"device_id":"dev","workspaces":[{"path":"/nonexistent-a","cwd":false},{"path":")" + here +
      R"(","cwd":true}]})";
  struct Case {
    const char* name;
    std::string stored;
    std::string device;
    std::string want;
  } cases[] = {
      {"this device, existing folder", storedHere, "dev", here},
      {"other device", storedHere, "other", "/client"},
      {"unknown device", storedHere, "", "/client"},
      {"folder missing here", R"({"device_id":"dev","work_space_dir":"/nonexistent-q"})", "dev", "/client"},
      {"stored null", "null", "dev", "/client"},
  };
  for (const auto& c : cases) {
    std::optional<protocol::SessionEnvironment> env;
    std::string ws = "/client";
    applyPersistedSessionEnvironment(env, ws, c.stored, c.device);
    EXPECT_EQ(ws, c.want) << c.name;
  }
}

TEST(SessionEnvironmentTest, NewSessionEnvironmentFillsDeviceAndFolder) {
  auto env = tandemEnvForSessionStart("d0", "box", std::nullopt, "/w");
  EXPECT_EQ(env.DeviceID, "d0");
  EXPECT_EQ(env.DeviceName, "box");
  EXPECT_EQ(env.WorkSpaceDir, "/w");
  protocol::SessionEnvironment own;
  own.DeviceID = "d1";
  auto kept = tandemEnvForSessionStart("d0", "box", own, "");
  EXPECT_EQ(kept.DeviceID, "d1");
  EXPECT_EQ(kept.DeviceName, "");
}

TEST(HistoryDegradeTest, PassesDropOnlyWhileOverBudget) {
  auto rec = [](std::string type, std::string data) {
    return store::EventRecord{.EventType = type, .Data = data};
  };
  std::string tool = R"({"type":"c_bash","x":")" + std::string(50000, 'b') + R"("})";
  std::string hugeImage = R"({"type":"c_chart","x":")" + std::string(300000, 'c') + R"("})";
  std::vector<store::EventRecord> recs = {rec("user.input", "{}"), rec("component.end", tool),
                                          rec("component.end", hugeImage), rec("turn.start", "{}")};
  auto small = degradeHistoryRecords(recs, 1 << 30);
  EXPECT_FALSE(small.degraded);
  EXPECT_EQ(small.records.size(), 4u);

  auto d = degradeHistoryRecords(recs, 65536 + 320000);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.droppedToolResults, 1);
  EXPECT_EQ(d.droppedOversized, 0);
  EXPECT_EQ(d.records.size(), 3u);

  auto d2 = degradeHistoryRecords(recs, 65536 + 1000);
  ASSERT_FALSE(d2.err);
  EXPECT_EQ(d2.droppedOversized, 1);
  EXPECT_EQ(d2.records.size(), 2u);

  auto none = degradeHistoryRecords(recs, 65536 + 10);
  EXPECT_EQ(none.err.Text(), "history response exceeds byte budget");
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
  Harness h;
  h.P().SetAuthManager(core::auth::AuthManager::New((dir / "cred").string(), "runtime"));
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":"l","method":"account/login/start","params":{"velo_sid":"x"}})");
  bool sawResult = false, sawUpdate = false;
  for (int i = 0; i < 2; ++i) {
    json m = reply(h);
    if (m.contains("id")) {
      EXPECT_EQ(m["result"].dump(), R"({"logged_in":true,"auth_mode":"velo_sid","source":"runtime"})");
      sawResult = true;
    } else {
      EXPECT_EQ(m["method"], "account/updated");
      EXPECT_EQ(m["params"]["logged_in"], true);
      EXPECT_TRUE(m["params"]["create_time"].is_number_integer());
      sawUpdate = true;
    }
  }
  EXPECT_TRUE(sawResult && sawUpdate);
  json status = call(h, "account/status", "{}", "s");
  EXPECT_EQ(status["result"]["logged_in"], true);
  EXPECT_EQ(status["result"]["account_readiness"], "unbound");
}

TEST_F(AccountRequestsTest, LoginRefusals) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  Harness h;
  h.P().SetAuthManager(core::auth::AuthManager::New((dir / "cred").string(), "runtime"));
  h.Start();
  for (const char* params : {R"({"auth_mode":"password","velo_sid":"x"})", R"({"velo_sid":""})", R"(5)"}) {
    json r = call(h, "account/login/start", params);
    EXPECT_EQ(r["error"]["code"], -32602) << params << r;
  }
  EXPECT_FALSE(h.P().AuthManager()->Token().has_value());
}

TEST_F(AccountRequestsTest, EnvironmentCredentialWithFileStorageRefusesLoginAndLogout) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", "from-env");
  Harness h;
  h.P().SetAuthManager(core::auth::AuthManager::New((dir / "cred").string(), "file"));
  h.Start();
  json login = call(h, "account/login/start", R"({"velo_sid":"x"})", "a");
  EXPECT_EQ(login["error"]["code"], -32601) << login;
  json logout = call(h, "account/logout", "{}", "b");
  EXPECT_EQ(logout["error"]["code"], -32601) << logout;
  EXPECT_EQ(h.P().AuthManager()->Token().value_or(""), "from-env");
}

TEST_F(AccountRequestsTest, LogoutClearsTheCredential) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  Harness h;
  auto mgr = core::auth::AuthManager::New((dir / "cred").string(), "runtime");
  ASSERT_FALSE(mgr->SetVeloSid("x"));
  h.P().SetAuthManager(mgr);
  h.Start();
  json r = call(h, "account/logout", "{}");
  EXPECT_EQ(r["result"].dump(), R"({"logged_in":false,"source":"none"})") << r;
  EXPECT_FALSE(mgr->Token().has_value());
}

TEST(AccountWithoutManagerTest, AnswersNoImpl) {
  Harness h;
  h.Start();
  json r = call(h, "account/status", "{}");
  EXPECT_EQ(r["error"]["code"], -32601);
}

// ---- IM compaction

TEST(IMCompactTest, BelowTheThresholdNothingIsCompacted) {
  Harness h;
  h.Start();
  json s = call(h, "session/start", "{}", "s");
  std::string sid = s["result"]["session_id"];
  json r = call(h, "immemory/compact",
                R"({"session_id":")" + sid + R"(","model":{"provider":"","model_name":""}})");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"].dump(), R"({"executed":false,"original_tokens":0,"compacted_tokens":0})");
  json bad = call(h, "immemory/compact",
                  R"({"session_id":"","threshold":10,"model":{"provider":"","model_name":""}})");
  EXPECT_EQ(bad["error"]["code"], -32602);
}

TEST(IMCompactTest, SettingsOverrideTheRequest) {
  Harness h;
  h.P().SetIMMemoryCompactConfig(5, "p", "m");
  protocol::IMMemoryCompactRequest req;
  req.SessionID = "s";
  req.Threshold = 100000;
  req.Model.Provider = "x";
  req.Model.ModelName = "y";
  req.Model.Endpoint = "https://e";
  auto c = h.P().imMemoryCompactRequest(req);
  EXPECT_EQ(c.Threshold, 5);
  EXPECT_EQ(c.Provider, "p");
  EXPECT_EQ(c.ModelName, "m");
  EXPECT_EQ(c.Endpoint, "");
  h.P().SetIMMemoryCompactConfig(0, "", "m");
  auto kept = h.P().imMemoryCompactRequest(req);
  EXPECT_EQ(kept.Threshold, 100000);
  EXPECT_EQ(kept.Endpoint, "https://e");
}

TEST(IMCompactTest, AnswerWaitsForRoomInAFullOutgoingQueue) {
  Harness h;
  std::vector<std::string> seen;
  h.P().SetIMHistoryCompactor([](const base::Context&, const MessageProcessor::IMCompactRequest&,
                                 const MessageProcessor::IMCompactHooks&,
                                 std::shared_ptr<store::ConversationStore>) {
    return base::Result<MessageProcessor::IMCompactOutcome>(
        MessageProcessor::IMCompactOutcome{true, 10, 2, "g", {}});
  });
  h.Start();
  // Fill the outgoing queue with notifications before the request is handled.
  auto note = testing::Parse(R"({"jsonrpc":"2.0","method":"noise","params":{}})");
  while (h.P().Outgoing().TrySend(note)) {
  }
  h.Send(
      R"({"jsonrpc":"2.0","id":"c","method":"immemory/compact","params":{"session_id":"s","model":{"provider":"","model_name":""}}})");
  json answer;
  for (size_t i = 0; i <= QueueCapacity + 1 && answer.is_null(); ++i) {
    json m = reply(h);
    if (m.contains("id")) answer = m;
  }
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["result"].dump(), R"({"executed":true,"original_tokens":10,"compacted_tokens":2})");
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

}  // namespace
}  // namespace quillo::core::processor
