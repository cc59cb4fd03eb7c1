#include "quillo/core/processor/processor.h"

#include <gtest/gtest.h>

#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/processor/processor_test_support.h"
#include "testsupport/ok.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/protocol/method_table.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::processor {
namespace {

using testing::Gate;
using testing::Harness;

std::string serverInfoJSON() {
  protocol::ServerInfo si{"quillo-app-server", internal::buildinfo::Version(), internal::buildinfo::Commit(),
                          internal::buildinfo::BuildTime()};
  return protocol::Marshal(si).value();
}

TEST(NewMessageProcessorTest, NormalisesTheBusinessType) {
  EXPECT_EQ(testing::Internals::BusinessType(**NewMessageProcessorForBusiness(nullptr, "")), "2c");
  EXPECT_EQ(testing::Internals::BusinessType(**NewMessageProcessorForBusiness(nullptr, "2b")), "2b");
  auto bad = NewMessageProcessorForBusiness(nullptr, "2B");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(unsupported business_type "2B")");
}

TEST(NewMessageProcessorTest, CopiesTheCompactionSettingsOfTheConfiguration) {
  core::Config cfg;
  cfg.IMMemoryCompact = core::IMMemoryCompactConfig{1234, {"prov", "mod"}};
  auto settings = NewIMCompactSettings(&cfg);
  auto got = settings->Current();
  EXPECT_EQ(got.TokenThreshold, 1234);
  EXPECT_EQ(got.Provider, "prov");
  EXPECT_EQ(got.Model, "mod");
  settings->SetIMMemoryCompactConfig(5, "p2", "m2");
  EXPECT_EQ(settings->Current().Model, "m2");
  EXPECT_EQ(NewIMCompactSettings(nullptr)->Current().TokenThreshold, 0);
}

TEST(InitializeTest, AnswersWithServerInfoFormatsAndCapabilities) {
  Harness h("", {.PersistenceBindingRequired = true});
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
         R"("client_info":{"name":"c","version":"1"},"device_id":"  dev-1 \t","device_name":" Desk "}})");
  EXPECT_EQ(
      h.Next(),
      R"({"jsonrpc":"2.0","id":1,"result":{"business_type":"2c","protocol_version":"2026-08-13",)"
      R"("server_info":)" +
          serverInfoJSON() +
          R"(,"capabilities":{"bash_approval":true,"skill_management":true,"timer_task":true,)"
          R"("session_persistence":true,"auth_refresh":false,"session_subscribe":true,)"
          R"("supported_api_formats":["chat_completions","responses","anthropic"],"run_steer":true}}})");
  EXPECT_EQ(h.Device().ID(), "dev-1");
  EXPECT_EQ(h.Device().Name(), "Desk");
}

TEST(InitializeTest, ConnectorsAndAuthRefreshFollowTheWiring) {
  Harness h("2b", {.RuntimeAuthRefresh = true,
                   .CLIConnectorCheck = [](const base::Context&, const ConnectorCheckRequest&) {
                     return ConnectorCheckResult{};
                   }});
  h.Start();
  h.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocol_version":"2026-08-13","business_type":"2b"}})");
  std::string r = h.Next();
  EXPECT_NE(r.find(R"("business_type":"2b")"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("session_persistence":false,"connectors":true,"auth_refresh":true,)"),
            std::string::npos)
      << r;
}

TEST(InitializeTest, RefusesBadHandshakes) {
  // The catalog's message for every refused params, and a detail that says what was wrong.
  auto invalidArgument = [](std::string detail) {
    return R"({"code":-32602,"message":"请求参数异常，请稍后重试","data":{"v7code":400000007,"result":"InvalidArgument",)"
           R"("msg":"InvalidArgument（40001）","hint":"请求参数异常，请稍后重试","detail":{"type":"invalid_params",)" +
           detail + "}}}";
  };
  struct Case {
    const char* name;
    const char* params;
    std::string error;
  };
  const Case cases[] = {
      {"params not an object", R"([1])",
       invalidArgument(R"("reason":"decode InitializeRequest: want an object, got an array")")},
      {"missing protocol version", R"({"business_type":"2c"})",
       invalidArgument(R"("field":"protocol_version","reason":"protocol_version is required")")},
      {"protocol version off by its last digit", R"({"protocol_version":"2026-08-14"})",
       invalidArgument(
           R"x("field":"protocol_version","reason":"unsupported protocol_version \"2026-08-14\" (expected \"2026-08-13\")")x")},
      {"business type in upper case", R"({"protocol_version":"2026-08-13","business_type":"2C"})",
       invalidArgument(R"("field":"business_type","reason":"unsupported business_type \"2C\"")")},
      {"business type of the other deployment", R"({"protocol_version":"2026-08-13","business_type":"2b"})",
       R"({"code":-32600,"message":"ResourceConflict（40901）","data":{"v7code":409433001,"result":"ResourceConflict",)"
       R"("msg":"ResourceConflict（40901）","detail":{"type":"business_type_error","reason":"business_type_mismatch",)"
       R"("current_business_type":"2c","requested_business_type":"2b","restart_required":true}}})"},
  };
  Harness h;
  h.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.Send(std::string(R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":)") + c.params + "}");
    EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":9,"error":)" + c.error + "}");
  }
  EXPECT_EQ(h.Device().ID(), "");
}

TEST(DispatchTest, UnknownMethodGetsNoImplWithItsOwnID) {
  Harness h;
  h.Start();
  h.Handshake();
  h.Send(R"({"jsonrpc":"2.0","id":"abc","method":"no/such/method","params":{}})");
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"NoImpl（40303）",)"
                      R"("data":{"v7code":403433003,"result":"NoImpl","msg":"NoImpl（40303）"}}})");
}

// Every method of the table has a route: a method named there and served by no package would
// answer -32601 "NoImpl". No list of methods is kept by hand: a new method joins the table and is
// judged by its route.
TEST(DispatchTest, EveryMethodOfTheTableIsRouted) {
  Harness h;
  for (std::string_view m : protocol::ClientRequestMethods)
    EXPECT_TRUE(testing::Internals::Routes(h.P(), m))
        << m << " is in the method table but no package routes it";
}

TEST(DispatchTest, ResponsesAndEmptyMessagesReachNoHandler) {
  std::atomic<int> calls{0};
  ProcessorOptions opts;
  for (std::string_view m : protocol::ClientRequestMethods) {
    opts.Handlers.emplace(m, [&](const base::Context&, const dispatch::Request&, dispatch::Responder) { ++calls; });
  }
  Harness h("", std::move(opts));
  h.Start();
  // A response to a server request and a message with neither method nor id.
  EXPECT_OK(h.P().Incoming().Send(base::Context::Background(),
                                  testing::Parse(R"({"jsonrpc":"2.0","id":3,"result":{}})")));
  protocol::JSONRPCMessage empty;
  empty.JSONRPC = "2.0";
  EXPECT_OK(h.P().Incoming().Send(base::Context::Background(), empty));
  h.Send(R"({"jsonrpc":"2.0","id":4,"method":"nope"})");  // answered: proves the two before were passed
  EXPECT_NE(h.Next().find(R"("id":4,)"), std::string::npos);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(h.Pending(), 0u);
}

TEST(DispatchTest, AReplacedHandlerOfAMethodOutsideTheTableIsRefused) {
  auto p = NewMessageProcessorForBusiness(
      nullptr, "", {.Handlers = {{"x/y", [](const base::Context&, const dispatch::Request&, dispatch::Responder) {}}}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), R"(override handler: unknown method "x/y")");
}

TEST(PublishNotificationTest, RefusesRequestsAndNonNotificationsAndNeverBlocks) {
  Harness h;
  auto note = testing::Parse(R"({"jsonrpc":"2.0","method":"stream.start","params":{}})");
  auto withID = testing::Parse(R"({"jsonrpc":"2.0","id":1,"method":"stream.start"})");
  protocol::JSONRPCMessage noMethod;
  noMethod.JSONRPC = "2.0";
  EXPECT_FALSE(h.P().PublishNotification(withID));
  EXPECT_FALSE(h.P().PublishNotification(noMethod));
  for (size_t i = 0; i < QueueCapacity; ++i) ASSERT_TRUE(h.P().PublishNotification(note));
  EXPECT_FALSE(h.P().PublishNotification(note));
  EXPECT_EQ(h.Pending(), QueueCapacity);
}

// fakeRunManager records interrupts.
class fakeRunManager : public RunManager {
 public:
  base::Error InterruptIfMatch(const base::Context&, const std::string& sessionID,
                               const std::string& runID) override {
    std::lock_guard g(mu);
    interrupts.push_back(sessionID + "/" + runID);
    interrupted.Open();
    return {};
  }
  base::Error Close(const base::Context&) override { return closeErr; }
  std::mutex mu;
  std::vector<std::string> interrupts;
  Gate interrupted;
  base::Error closeErr;
};

TEST(NotificationTest, CancelInterruptsTheSessionRunAfterTheSessionsEarlierWork) {
  auto runs = std::make_shared<fakeRunManager>();
  Gate steerStarted, releaseSteer;
  Harness h("", {.Runs = runs,
                 .Handlers = {{"run/steer", [&](const base::Context&, const dispatch::Request&, dispatch::Responder rsp) {
                   steerStarted.Open();
                   releaseSteer.Wait();
                   rsp.Send(nullptr);
                 }}}});
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"run/steer","params":{"session_id":"s1"}})");
  ASSERT_TRUE(steerStarted.Wait());
  h.Send(R"({"jsonrpc":"2.0","method":"cancel","params":{"session_id":"s1"}})");
  h.Send(R"({"jsonrpc":"2.0","method":"cancel","params":{}})");  // no session: dropped
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"nope"})");         // the loop has passed both cancels
  EXPECT_NE(h.Next().find(R"("id":2,)"), std::string::npos);
  EXPECT_FALSE(runs->interrupted.IsOpen());
  releaseSteer.Open();
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  ASSERT_TRUE(runs->interrupted.Wait());
  h.Stop();
  std::lock_guard g(runs->mu);
  EXPECT_EQ(runs->interrupts, std::vector<std::string>{"s1/"});
}

TEST(NotificationTest, LoggedOutNotificationsAreDropped) {
  testsupport::ScopedEnv noEnv("QUILLO_VELO_SID", nullptr);
  auto runs = std::make_shared<fakeRunManager>();
  Harness h("", {.Auth = auth::AuthManager::New("", "runtime"), .Runs = runs});
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","method":"cancel","params":{"session_id":"s1"}})");
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13"}})");
  EXPECT_NE(h.Next().find(R"("id":1,"result")"), std::string::npos);  // the loop is past the cancel
  h.Stop();  // the layer has run whatever it accepted
  std::lock_guard g(runs->mu);
  EXPECT_TRUE(runs->interrupts.empty());
}

TEST(CloseTest, ConcurrentClosesShareOneResultAndExpiredContextsReturnTheirError) {
  auto runs = std::make_shared<fakeRunManager>();
  runs->closeErr = base::New("boom");
  auto mgr = auth::AuthManager::New("", "runtime");
  auto sub = mgr->Subscribe();
  auto p = *NewMessageProcessorForBusiness(nullptr, "", {.Auth = mgr, .Runs = runs});

  auto [expired, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error early = p->CloseContext(expired);
  EXPECT_TRUE(early == base::Canceled || early.Text() == "run manager shutdown: boom") << early.Text();

  auto a = std::async(std::launch::async, [&] { return p->CloseContext(base::Context::Background()); });
  auto b = std::async(std::launch::async, [&] { return p->CloseContext(base::Context::Background()); });
  base::Error ea = a.get(), eb = b.get();
  EXPECT_EQ(ea.Text(), "run manager shutdown: boom");
  EXPECT_TRUE(ea == eb);  // the same recorded result
  EXPECT_TRUE(sub.Closed());
  EXPECT_EQ(mgr.use_count(), 1) << "the close drops the login manager";
}

TEST(AccountNotificationTest, OnlyALoggedInManagerGivesTheCurrentAccountState) {
  testsupport::ScopedEnv noEnv("QUILLO_VELO_SID", nullptr);
  EXPECT_FALSE((*NewMessageProcessorForBusiness(nullptr, ""))->CurrentAccountUpdatedNotification().has_value());
  auto mgr = auth::AuthManager::New("", "runtime");
  auto p = *NewMessageProcessorForBusiness(nullptr, "", {.Auth = mgr});
  EXPECT_FALSE(p->CurrentAccountUpdatedNotification().has_value());
  ASSERT_FALSE(mgr->SetVeloSid("sid"));
  auto n = p->CurrentAccountUpdatedNotification();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(protocol::Marshal(*n).value(), R"({"logged_in":true,"auth_mode":"velo_sid","source":"runtime"})");
}

}  // namespace
}  // namespace quillo::core::processor
