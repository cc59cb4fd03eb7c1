// Scopes, admission and the one-reply guarantee, driven through the incoming and outgoing queues.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/memory_store.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::processor {
namespace {

using testing::Gate;
using testing::Harness;

// blockingRuns stands in for the run manager: every start blocks until the test releases it.
class blockingRuns {
 public:
  // Start records that the request with this tag entered, then waits for its release.
  void Start(const std::string& tag) {
    std::shared_ptr<Gate> entered, release;
    {
      std::lock_guard g(mu_);
      entered = gate(entered_, tag);
      release = gate(release_, tag);
      order_.push_back(tag);
    }
    entered->Open();
    release->Wait();
  }
  bool WaitEntered(const std::string& tag) { return get(entered_, tag)->Wait(); }
  bool Entered(const std::string& tag) { return get(entered_, tag)->IsOpen(); }
  void Release(const std::string& tag) { get(release_, tag)->Open(); }
  std::vector<std::string> Order() {
    std::lock_guard g(mu_);
    return order_;
  }

 private:
  using gates = std::map<std::string, std::shared_ptr<Gate>>;
  static std::shared_ptr<Gate> gate(gates& m, const std::string& tag) {
    auto& g = m[tag];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }
  std::shared_ptr<Gate> get(gates& m, const std::string& tag) {
    std::lock_guard g(mu_);
    return gate(m, tag);
  }
  std::mutex mu_;
  gates entered_, release_;
  std::vector<std::string> order_;
};

// blocking is a handler that starts a blocking run tagged with the request id, then answers it.
RequestHandler blocking(blockingRuns& runs) {
  return [&runs](const base::Context&, const dispatch::Request& m, dispatch::Responder rsp) {
    runs.Start(protocol::StringID(m.ID));
    rsp.Send(nullptr);
  };
}

std::string request(const std::string& id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

std::string idOf(const std::string& wire) {
  auto j = base::json::Parse(wire).value();
  return base::json::Marshal(j["id"]);
}

TEST(ScopeTest, RunStartsOfOneSessionAreSerialAndOfTwoSessionsParallel) {
  blockingRuns runs;
  Harness h("", {.Handlers = {{"run/start", blocking(runs)}}});
  h.Start();
  h.Send(request("1", "run/start", R"({"session_id":"a"})"));
  h.Send(request("2", "run/start", R"({"session_id":"a"})"));
  h.Send(request("3", "run/start", R"({"session_id":"b"})"));
  // Both sessions run at once; the second request of "a" waits for the first.
  ASSERT_TRUE(runs.WaitEntered("1"));
  ASSERT_TRUE(runs.WaitEntered("3"));
  EXPECT_FALSE(runs.Entered("2"));
  runs.Release("3");
  EXPECT_EQ(idOf(h.Next()), "3");
  EXPECT_FALSE(runs.Entered("2"));
  runs.Release("1");
  EXPECT_EQ(idOf(h.Next()), "1");
  ASSERT_TRUE(runs.WaitEntered("2"));
  runs.Release("2");
  EXPECT_EQ(idOf(h.Next()), "2");
}

TEST(ScopeTest, SessionMethodWithoutSessionRunsUnscoped) {
  blockingRuns runs;
  Harness h("", {.Handlers = {{"run/start", blocking(runs)}}});
  h.Start();
  h.Send(request("1", "run/start", R"({"session_id":"a"})"));
  h.Send(request("2", "run/start", R"({})"));
  h.Send(request("3", "run/start", R"({"session_id":7})"));  // does not decode: unscoped too
  ASSERT_TRUE(runs.WaitEntered("1"));
  ASSERT_TRUE(runs.WaitEntered("2"));
  ASSERT_TRUE(runs.WaitEntered("3"));
  for (auto t : {"1", "2", "3"}) runs.Release(t);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(idOf(h.Next()));
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3"}));
}

TEST(ScopeTest, ConfigWritesAreSerialAcrossSessionsAndInitializeIsNotHeldUp) {
  blockingRuns runs;
  Harness h("", {.Handlers = {{"config/write", blocking(runs)}}});
  h.Start();
  h.Send(request("1", "config/write", R"({"session_id":"a"})"));
  h.Send(request("2", "config/write", R"({"session_id":"b"})"));
  ASSERT_TRUE(runs.WaitEntered("1"));
  h.Send(request("3", "initialize", R"({"protocol_version":"2026-08-13"})"));
  EXPECT_EQ(idOf(h.Next()), "3");
  EXPECT_FALSE(runs.Entered("2"));
  runs.Release("1");
  ASSERT_TRUE(runs.WaitEntered("2"));
  runs.Release("2");
  EXPECT_EQ(idOf(h.Next()), "1");
  EXPECT_EQ(idOf(h.Next()), "2");
  EXPECT_EQ(runs.Order(), (std::vector<std::string>{"1", "2"}));
}

TEST(ScopeTest, LoginAndLogoutShareTheAccountQueue) {
  blockingRuns runs;
  Harness h("", {.Handlers = {{"account/login/start", blocking(runs)}, {"account/logout", blocking(runs)}}});
  h.Start();
  h.Send(request("1", "account/logout", "{}"));
  h.Send(request("2", "account/login/start", "{}"));
  ASSERT_TRUE(runs.WaitEntered("1"));
  EXPECT_TRUE(testing::Internals::Execution(h.P()).AccountBusy());
  EXPECT_FALSE(runs.Entered("2"));
  runs.Release("1");
  ASSERT_TRUE(runs.WaitEntered("2"));
  runs.Release("2");
  EXPECT_EQ(idOf(h.Next()), "1");
  EXPECT_EQ(idOf(h.Next()), "2");
}

TEST(ScopeTest, DrainExecutionQueuesWaitsForEarlierWorkOnly) {
  blockingRuns runs;
  Harness h("", {.Handlers = {{"run/start", blocking(runs)}}});
  h.Start();
  h.Send(request("1", "run/start", R"({"session_id":"a"})"));
  ASSERT_TRUE(runs.WaitEntered("1"));
  auto drained =
      std::async(std::launch::async, [&] { return h.P().DrainExecutionQueues(base::Context::Background()); });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    EXPECT_TRUE(testing::Internals::Execution(h.P()).WaitBarrierActive(ctx));
    cancel();
  }
  h.Send(request("2", "run/start", R"({"session_id":"b"})"));  // after the barrier
  ASSERT_TRUE(runs.WaitEntered("2"));
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  runs.Release("1");
  ASSERT_EQ(drained.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_FALSE(drained.get());
  runs.Release("2");
  EXPECT_EQ(idOf(h.Next()), "1");
  EXPECT_EQ(idOf(h.Next()), "2");
}

TEST(AdmissionTest, WithoutAuthManagerEveryRequestIsAdmitted) {
  Harness h;
  h.Start();
  h.Send(request("1", "model/list", "{}"));
  EXPECT_NE(h.Next().find(R"("id":1,"result":{"models":[)"), std::string::npos);  // reached its handler
}

TEST(AdmissionTest, LoggedOutRequestsNeedingTheAccountGetUnavailable) {
  testsupport::ScopedEnv noEnv("QUILLO_VELO_SID", nullptr);
  Harness h("", {.Auth = auth::AuthManager::New("", "runtime")});
  h.Start();
  const std::string unavailable =
      R"({"code":-32603,"message":"网络异常，请检查网络后重试","data":{"v7code":500000001,"result":"Unavailable",)"
      R"("msg":"Unavailable（50002）","hint":"网络异常，请检查网络后重试","detail":{"account_readiness":"unbound"}}})";
  for (auto m : {"model/list", "run/start", "session/list", "account/logout", "config/read"}) {
    SCOPED_TRACE(m);
    h.Send(request("7", m, R"({"session_id":"s"})"));
    EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":7,"error":)" + unavailable + "}");
  }
  // Anonymous methods pass the gate and reach their handlers.
  h.Send(request("8", "account/status", "{}"));
  EXPECT_NE(h.Next().find(R"("logged_in":false,"source":"none","account_readiness":"unbound"})"), std::string::npos);
  h.Send(request("8", "account/login/start", "{}"));
  EXPECT_NE(h.Next().find(R"("id":8,"error":{"code":-32602,)"), std::string::npos);
  h.Send(request("8", "sandbox/account/status", "{}"));
  EXPECT_NE(h.Next().find(R"("id":8,"error":{"code":-32601,)"), std::string::npos);
  h.Send(request("9", "initialize", R"({"protocol_version":"2026-08-13"})"));
  EXPECT_NE(h.Next().find(R"("id":9,"result")"), std::string::npos);
}

TEST(AdmissionTest, LoggedInAdmitsAndTheBindingDecidesPersistenceAdmission) {
  testsupport::ScopedEnv noEnv("QUILLO_VELO_SID", nullptr);
  auto mgr = auth::AuthManager::New("", "runtime");
  ASSERT_FALSE(mgr->SetVeloSid("sid"));
  // A store handler: admits a persistence operation and answers with the account it works on.
  Harness h("", {.Auth = mgr,
                 .PersistenceBindingRequired = true,
                 .Handlers = {{"session/list", [&h](const base::Context&, const dispatch::Request&,
                                                    dispatch::Responder rsp) {
                                 auto adm = h.P().admitPersistenceOperation(rsp);
                                 if (!adm.Admitted) return;
                                 std::string user = adm.Binding ? adm.Binding->Identity.UserID : std::string("none");
                                 adm.Release();  // before the reply, so the test sees the loan returned once it has the reply
                                 rsp.Send(user);
                               }}}});
  h.Start();
  auto reg = h.Accounts();

  // Readiness "binding": admitted by the gate, refused by the persistence admission.
  ASSERT_FALSE(h.P().CloseGate());
  h.Send(request("1", "session/list", "{}"));
  std::string r = h.Next();
  EXPECT_NE(r.find(R"("id":1,"error":{"code":-32603,)"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("detail":{"account_readiness":"binding"})"), std::string::npos) << r;

  // Bound: the binding is lent and returned.
  ASSERT_FALSE(h.P().InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                               sessions::AccountIdentity{"user-1"}));
  h.Send(request("2", "session/list", "{}"));
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":2,"result":"user-1"})");
  EXPECT_EQ(reg->Loans(), 0);

  // Failed transition: the gate itself refuses with the readiness.
  ASSERT_FALSE(h.P().CloseGate());
  ASSERT_FALSE(h.P().FailPersistenceBinding());
  h.Send(request("3", "model/list", "{}"));
  r = h.Next();
  EXPECT_NE(r.find(R"("detail":{"account_readiness":"transition_failed"})"), std::string::npos) << r;
}

TEST(ReplyTest, EveryRequestGetsExactlyOneReplyWhateverItsHandlerDoes) {
  Harness h("", {.Handlers = {
                     {"model/list",
                      [](const base::Context&, const dispatch::Request&, dispatch::Responder) {
                        throw std::runtime_error("handler bug");
                      }},
                     {"model/read",
                      [](const base::Context&, const dispatch::Request&, dispatch::Responder) {}},  // forgets to answer
                     {"model/test",
                      [](const base::Context&, const dispatch::Request&, dispatch::Responder rsp) {
                        rsp.FailCode(-32602);
                        throw std::runtime_error("after answering");
                      }},
                     {"session/delete",
                      [](const base::Context&, const dispatch::Request&, dispatch::Responder) { throw 42; }},
                 }});
  h.Start();
  const std::string internalError =
      R"({"code":-32603,"message":"网络异常，请检查网络后重试","data":{"v7code":500000004,"result":"InternalError",)"
      R"("msg":"InternalError（50001）","hint":"网络异常，请检查网络后重试"}})";
  h.Send(request("1", "model/list", "{}"));
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":1,"error":)" + internalError + "}");
  h.Send(request("2", "model/read", "{}"));
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":2,"error":)" + internalError + "}");
  h.Send(request("3", "model/test", "{}"));
  EXPECT_NE(h.Next().find(R"("id":3,"error":{"code":-32602,)"), std::string::npos);
  h.Send(request("4", "session/delete", R"({"session_id":"s"})"));
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":4,"error":)" + internalError + "}");
  // The processor keeps serving, and nothing extra was sent for request 3.
  h.Send(request("5", "nope", "{}"));
  EXPECT_NE(h.Next().find(R"("id":5,)"), std::string::npos);
  EXPECT_EQ(h.Pending(), 0u);
}

TEST(ReplyTest, RequestsSharingAnIDEachGetOneReply) {
  blockingRuns runs;
  Harness h("", {.Handlers = {{"model/read",
                               [&runs](const base::Context&, const dispatch::Request&, dispatch::Responder) {
                                 runs.Start("silent");  // never answers
                               }},
                              {"model/list", blocking(runs)}}});
  h.Start();
  // Two connections may use the same id; the silent handler's request still gets its fallback.
  h.Send(request("1", "model/read", "{}"));
  ASSERT_TRUE(runs.WaitEntered("silent"));
  h.Send(request("1", "model/list", "{}"));
  ASSERT_TRUE(runs.WaitEntered("1"));
  runs.Release("1");
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  runs.Release("silent");
  EXPECT_NE(h.Next().find(R"("id":1,"error":{"code":-32603,)"), std::string::npos);
  h.Stop();
  EXPECT_EQ(h.Pending(), 0u);
}

TEST(ReplyTest, ShutdownAnswersRequestsStillWaitingInTheIncomingQueue) {
  Gate entered, release;
  // initialize runs on the loop itself: holding it holds the loop.
  Harness h("", {.Handlers = {{"initialize", [&](const base::Context&, const dispatch::Request&,
                                                 dispatch::Responder rsp) {
                                 entered.Open();
                                 release.Wait();
                                 rsp.Send(nullptr);
                               }}}});
  h.Start();
  h.Send(request("1", "initialize", "{}"));
  ASSERT_TRUE(entered.Wait());
  h.Send(request("2", "model/list", "{}"));
  h.Send(R"({"jsonrpc":"2.0","method":"cancel","params":{"session_id":"s"}})");
  h.Send(request("3", "run/start", R"({"session_id":"s"})"));
  h.Cancel();  // the loop's context ends while it is held
  release.Open();
  h.Stop();
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  for (auto id : {"2", "3"}) {
    std::string r = h.Next();
    EXPECT_EQ(idOf(r), id);
    EXPECT_NE(
        r.find(
            R"("error":{"code":-32603,"message":"网络异常，请检查网络后重试","data":{"v7code":500000001,"result":"Unavailable")"),
        std::string::npos)
        << r;
  }
  EXPECT_EQ(h.Pending(), 0u);
}

TEST(ReplyTest, RequestsReachingAClosedLayerAreAnswered) {
  Harness h;
  h.Start();
  ASSERT_FALSE(h.P().CloseContext(base::Context::Background()));
  h.Send(request("1", "model/list", "{}"));
  std::string r = h.Next();
  EXPECT_NE(r.find(R"("id":1,"error":{"code":-32603,)"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("result":"Unavailable")"), std::string::npos) << r;
}

TEST(PersistenceControlTest, TransitionsRefuseOutOfOrderCalls) {
  Harness h;
  auto& p = h.P();
  EXPECT_EQ(p.AccountReadiness(), "unbound");
  EXPECT_EQ(p.DrainAccountTransition(base::Context::Background(), nullptr).Text(),
            "account transition requires closed persistence admission");

  ASSERT_FALSE(p.CloseGate());
  // A binding needs a store.
  EXPECT_TRUE(base::Is(p.InstallPersistenceBinding(nullptr, sessions::AccountIdentity{"u"}),
                       sessions::ErrInvalidPersistenceBinding));
  EXPECT_EQ(p.AccountReadiness(), "binding");
  ASSERT_FALSE(p.InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                           sessions::AccountIdentity{"u"}));
  EXPECT_TRUE(testing::Internals::PersistenceBindingRequired(p));
  EXPECT_EQ(p.AccountReadiness(), "bound");
  EXPECT_EQ(p.WaitForForwarders(base::Context::Background()).Text(),
            "forwarder barrier requires closed persistence admission");
  EXPECT_EQ(p.DetachPersistenceBinding().Text(),
            "invalid persistence binding transition: detach requires closed admission");

  // Logout order: the caller's work runs once admission is closed.
  ASSERT_FALSE(p.DrainExecutionQueues(base::Context::Background()));
  ASSERT_FALSE(p.CloseGate());
  ASSERT_FALSE(p.WaitQuiescent(base::Context::Background()));
  bool worked = false;
  EXPECT_FALSE(p.DrainAccountTransition(base::Context::Background(), [&](const base::Context&) {
    worked = true;
    return base::Error();
  }));
  EXPECT_TRUE(worked);
  ASSERT_FALSE(p.DetachPersistenceBinding());
  EXPECT_EQ(p.AccountReadiness(), "unbound");
  EXPECT_TRUE(testing::Internals::PersistenceBindingRequired(p));  // only SetPersistenceBindingRequired clears it
}

}  // namespace
}  // namespace quillo::core::processor
