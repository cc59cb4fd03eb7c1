// The host's running half against fakes: the initialize gate, the pending-request table and
// outgoing routing, connection clean-up, account transitions and the shutdown sequence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adk/sandbox/browser/browser.h"
#include "base/fs.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/codec.h"
#include "quillo/server/app_server.h"
#include "quillo/server/host_fakes_test.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::server {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

protocol::JSONRPCMessage request(std::string id, std::string method, std::string params = "") {
  protocol::JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.ID = std::move(id);
  m.Method = std::move(method);
  m.Params = std::move(params);
  return m;
}

protocol::JSONRPCMessage notification(std::string method, std::string params = "") {
  return request("", std::move(method), std::move(params));
}

protocol::JSONRPCMessage response(std::string id, std::string result = "{}") {
  protocol::JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.ID = std::move(id);
  m.Result = std::move(result);
  return m;
}

protocol::JSONRPCMessage errorResponse(std::string id) {
  protocol::JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.ID = std::move(id);
  m.Error = internal::errors::NewRPCError(-32602, "InvalidArgument", nullptr);
  return m;
}

std::string wire(const protocol::JSONRPCMessage& m) { return protocol::Marshal(m).value_or("<unencodable>"); }

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>();
    processor_ = std::make_shared<FakeProcessor>();
    processor_->closeRelease.Fire();
    logSink_ = std::make_shared<LogSink>();
    account_ = std::make_shared<FakeAccountModule>();
  }
  void TearDown() override {
    if (server_) {
      (void)shutdown();
      if (startTask_.joinable()) startTask_.join();
    }
  }

  // shutdown stops the server. Requests the fake processor was never made to answer hold the
  // shutdown for its bounded wait on them, which the fake clock then lets pass.
  base::Error shutdown() {
    const size_t timers = clock_.Waiters();
    const bool pending = server_->pendingRequestCount() > 0;
    auto done =
        std::async(std::launch::async, [this] { return server_->Shutdown(base::Context::Background()); });
    if (pending && clock_.BlockUntilWaiters(timers + 1)) clock_.Advance(std::chrono::seconds(10));
    return done.get();
  }

  HostParts parts() {
    HostParts p;
    p.Transport = transport_;
    p.Processor = processor_;
    p.Logger = std::make_shared<RecordingLogger>(logSink_);
    p.AccountModule = account_;
    p.Policy.AllowDynamic = true;
    p.Clock = &clock_;
    return p;
  }

  void Build(HostParts p) { server_ = std::make_shared<AppServer>(std::move(p)); }
  void Build() { Build(parts()); }

  void StartServer() {
    if (!server_) Build();
    startTask_ = std::thread([this] { startErr_ = server_->Start(base::Context::Background()); });
  }

  std::shared_ptr<FakeConnection> Connect(const std::string& id) {
    auto c = std::make_shared<FakeConnection>(id);
    transport_->Offer(c);
    EXPECT_TRUE(changes().WaitUntil([&] { return server_->handshakeOf(id).has_value(); }));
    return c;
  }

  // Ready takes the connection through the handshake with the given initialize parameters.
  void Ready(FakeConnection& c, const std::string& params = R"({"protocol_version":"2026-08-13"})") {
    size_t before = c.Sent().size();
    c.Deliver(request("\"init-" + c.ID() + "\"", "initialize", params));
    auto got = processor_->Next();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->Method, "initialize");
    processor_->Answer(response(got->ID, R"({"protocol_version":"2026-08-13"})"));
    ASSERT_TRUE(c.WaitSent(before + 1));
    c.Deliver(notification("initialized"));
    ASSERT_TRUE(changes().WaitUntil([&] { return server_->connectionReady(c.ID()); }));
  }

  // Through sends a request and returns it as the processor received it.
  protocol::JSONRPCMessage Through(FakeConnection& c, protocol::JSONRPCMessage m) {
    c.Deliver(std::move(m));
    auto got = processor_->Next();
    EXPECT_TRUE(got.has_value());
    return got.value_or(protocol::JSONRPCMessage{});
  }

  // Route hands one outgoing message to the router, as the dispatcher does.
  void Route(protocol::JSONRPCMessage m) {
    server_->routeOutgoing(base::Context::Background(), std::move(m));
  }

  base::FakeClock clock_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<FakeProcessor> processor_;
  std::shared_ptr<LogSink> logSink_;
  std::shared_ptr<FakeAccountModule> account_;
  std::shared_ptr<AppServer> server_;
  std::thread startTask_;
  base::Error startErr_;
};

// ---- the initialize gate

TEST_F(HostTest, RequestsBeforeTheHandshakeAreRefusedWithTheirOwnID) {
  StartServer();
  auto c = Connect("c1");
  c->Deliver(request("7", "session/list", "{}"));
  c->Deliver(request("\"abc\"", "session/list", "{}"));
  ASSERT_TRUE(c->WaitSent(2));
  // The catalog's entry, with the detail that says why.
  const auto invalid =
      internal::errors::NewRPCError(internal::errors::NewHandshakeErrorSpec(internal::errors::HandshakeNotInitialized));
  EXPECT_EQ(invalid.Code, -32600);
  EXPECT_NE(wire(c->Sent()[0]).find(R"("result":"InvalidArgument")"), std::string::npos);
  EXPECT_NE(wire(c->Sent()[0]).find(R"("detail":{"type":"handshake","reason":"the connection is not initialized)"),
            std::string::npos);
  EXPECT_EQ(wire(c->Sent()[0]), wire(protocol::NewErrorResponse("7", invalid)));
  EXPECT_EQ(c->Sent()[1].ID, "\"abc\"");
  EXPECT_EQ(processor_->Incoming().Len(), 0u);
}

TEST_F(HostTest, HandshakeAdmitsInOrderAndConsumesInitialized) {
  StartServer();
  auto c = Connect("c1");
  c->Deliver(notification("cancel", R"({"run_id":"r"})"));  // out of turn: dropped silently
  auto init = Through(*c, request("1", "initialize", R"({"protocol_version":"2026-08-13"})"));
  EXPECT_EQ(init.OriginConnectionID, "c1");
  c->Deliver(request("2", "initialize", "{}"));  // a second one while the first is in progress
  ASSERT_TRUE(c->WaitSent(1));
  EXPECT_EQ(c->Sent()[0].ID, "2");
  ASSERT_TRUE(c->Sent()[0].Error.has_value());
  EXPECT_EQ(c->Sent()[0].Error->Code, -32600);

  processor_->account = protocol::AccountUpdatedNotification{true, "velo_sid", "file"};
  processor_->Answer(response("1"));
  ASSERT_TRUE(c->WaitSent(2));
  EXPECT_EQ(server_->handshakeOf("c1")->state, connectionHandshakeState::handshakeAwaitingInitialized);

  c->Deliver(notification("initialized"));
  ASSERT_TRUE(c->WaitSent(3));
  const auto note = c->Sent()[2];
  EXPECT_EQ(note.Method, "account/updated");
  EXPECT_THAT(note.Params,
              ::testing::MatchesRegex(
                  R"(\{"auth_mode":"velo_sid","create_time":[0-9]+,"logged_in":true,"source":"file"\})"));
  c->Deliver(notification("initialized"));  // again: no second account state
  auto list = Through(*c, request("3", "session/list", "{}"));
  EXPECT_EQ(list.Method, "session/list");  // initialized never reached the processor
  EXPECT_EQ(c->Sent().size(), 3u);
}

TEST_F(HostTest, AFailedInitializeResetsTheHandshakeAndAllowsAnother) {
  StartServer();
  auto c = Connect("c1");
  Through(*c, request("1", "initialize", R"({"capabilities":{"bash_approval":true}})"));
  EXPECT_TRUE(server_->handshakeOf("c1")->capabilities.BashApproval);
  processor_->Answer(errorResponse("1"));
  ASSERT_TRUE(c->WaitSent(1));
  auto hs = server_->handshakeOf("c1");
  EXPECT_EQ(hs->state, connectionHandshakeState::handshakeAwaitingInitialize);
  EXPECT_FALSE(hs->capabilities.BashApproval);
  EXPECT_EQ(Through(*c, request("2", "initialize", "{}")).ID, "2");
}

TEST_F(HostTest, LoggedOutClientsGetNoAccountStateAfterInitialized) {
  StartServer();
  auto c = Connect("c1");
  Ready(*c);
  EXPECT_EQ(c->Sent().size(), 1u);  // only the initialize answer
}

TEST_F(HostTest, ServerRequestsNeedTheCapabilityTheClientAnnounced) {
  StartServer();
  auto c = Connect("c1");
  EXPECT_FALSE(server_->connectionSupportsServerRequest("c1", "connector/manage"));  // not ready yet
  Ready(*c, R"({"capabilities":{"bash_approval":true,"timer_task":false}})");
  struct Case {
    std::string method;
    bool want;
  };
  for (const Case& k : {Case{"bash/auth", true}, Case{"timer/task", false}, Case{"auth/refresh", false},
                        Case{"skill/list_context", false}, Case{"connector/manage", true}}) {
    EXPECT_EQ(server_->connectionSupportsServerRequest("c1", k.method), k.want) << k.method;
  }
  EXPECT_FALSE(server_->connectionSupportsServerRequest("nobody", "connector/manage"));
}

// ---- responses and the pending-request table

TEST_F(HostTest, ResponsesGoBackToTheConnectionThatAsked) {
  StartServer();
  auto a = Connect("a");
  auto b = Connect("b");
  Ready(*a);
  Ready(*b);
  auto fromA = Through(*a, request("1", "session/list", "{}"));
  auto fromB = Through(*b, request("1", "session/list", "{}"));
  ASSERT_EQ(fromB.OriginConnectionID, "b");

  // Answers that carry their request's connection are matched on it, whatever the order.
  auto forB = response("1", R"({"for":"b"})");
  forB.OriginConnectionID = "b";
  Route(forB);
  auto forA = response("1", R"({"for":"a"})");
  forA.OriginConnectionID = "a";
  Route(forA);
  EXPECT_EQ(a->Sent().back().Result, R"({"for":"a"})");
  EXPECT_EQ(b->Sent().back().Result, R"({"for":"b"})");
  EXPECT_EQ(server_->pendingRequestCount(), 0u);
}

TEST_F(HostTest, AnswersWithoutAConnectionAreMatchedOldestFirst) {
  StartServer();
  auto a = Connect("a");
  auto b = Connect("b");
  Ready(*a);
  Ready(*b);
  Through(*a, request("1", "session/list", "{}"));
  Through(*b, request("1", "session/list", "{}"));
  Route(response("1", R"({"n":1})"));
  Route(response("1", R"({"n":2})"));
  EXPECT_EQ(a->Sent().back().Result, R"({"n":1})");
  EXPECT_EQ(b->Sent().back().Result, R"({"n":2})");
}

TEST_F(HostTest, IdentifiersMatchByTheirExactText) {
  StartServer();
  auto a = Connect("a");
  Ready(*a);
  Through(*a, request("1", "session/list", "{}"));
  const size_t sent = a->Sent().size();
  Route(response("\"1\""));
  Route(response("1.0"));
  EXPECT_EQ(a->Sent().size(), sent);
  EXPECT_EQ(logSink_->With("RPC response has no pending request origin").size(), 2u);
  Route(response("1"));
  EXPECT_EQ(a->Sent().size(), sent + 1);
}

TEST_F(HostTest, SessionStartResponseBindsTheSessionBeforeItIsWritten) {
  StartServer();
  auto a = Connect("a");
  Ready(*a);
  Through(*a, request("5", "session/start", "{}"));
  Route(response("5", R"({"session_id":"S9"})"));
  auto& cm = server_->ConnectionManager();
  EXPECT_EQ(cm.SessionConnectionCount("S9"), 1u);
  EXPECT_EQ(cm.BroadcastToSession("S9", notification("session/updated")), 1);
  EXPECT_EQ(a->Sent().back().Method, "session/updated");
}

// ---- the run origin

TEST_F(HostTest, ARunStartMakesItsSenderTheOriginOnlyOnceTheRunStarted) {
  StartServer();
  auto a = Connect("a");
  auto b = Connect("b");
  Ready(*a, R"({"capabilities":{"bash_approval":true}})");
  Ready(*b, R"({"capabilities":{"bash_approval":true}})");
  auto& cm = server_->ConnectionManager();

  Through(*a, request("10", "run/start", R"({"session_id":"S"})"));
  EXPECT_EQ(cm.SessionConnectionCount("S"), 1u);
  const size_t bBound = b->Sent().size();
  EXPECT_EQ(cm.BroadcastToSession("S", notification("session/updated")), 1);
  EXPECT_EQ(a->Sent().back().Method, "session/updated");
  EXPECT_EQ(b->Sent().size(), bBound);
  EXPECT_FALSE(cm.GetRunOrigin("S").has_value());  // not before the run started
  Route(response("10", R"({"run_id":"r1"})"));
  EXPECT_EQ(cm.GetRunOrigin("S"), "a");

  // A refused run/start from another connection leaves the active run's origin alone.
  Through(*b, request("11", "run/start", R"({"session_id":"S"})"));
  Route(errorResponse("11"));
  EXPECT_EQ(cm.GetRunOrigin("S"), "a");

  auto ask = request("\"sr-1\"", "bash/auth", "{}");
  ask.RouteSessionID = "S";
  ask.RouteToRunOrigin = true;
  const size_t bSent = b->Sent().size();
  Route(ask);
  EXPECT_EQ(a->Sent().back().Method, "bash/auth");
  EXPECT_EQ(b->Sent().size(), bSent);
  EXPECT_EQ(processor_->Locked(processor_->origins)["\"sr-1\""], "a");

  Through(*b, request("12", "run/start", R"({"session_id":"S"})"));
  Route(response("12", R"({"run_id":"r2"})"));
  EXPECT_EQ(cm.GetRunOrigin("S"), "b");
}

TEST_F(HostTest, RunOriginRequestsFailWithoutOriginOrCapability) {
  StartServer();
  auto a = Connect("a");
  Ready(*a, R"({"capabilities":{"bash_approval":false,"timer_task":true}})");
  Through(*a, request("10", "run/start", R"({"session_id":"S"})"));
  Route(response("10"));

  auto ask = [](std::string id, std::string method, std::string session) {
    auto m = request(std::move(id), std::move(method), "{}");
    m.RouteSessionID = std::move(session);
    m.RouteToRunOrigin = true;
    return m;
  };
  const size_t sent = a->Sent().size();
  Route(ask("1", "bash/auth", "S"));
  Route(ask("2", "bash/auth", "other-session"));
  Route(ask("3", "timer/task", "S"));
  EXPECT_THAT(
      processor_->Locked(processor_->failed),
      ElementsAre("1: server request client capability unavailable", "2: server request origin unavailable"));
  ASSERT_EQ(a->Sent().size(), sent + 1);
  EXPECT_EQ(a->Sent().back().Method, "timer/task");
  auto capLog =
      logSink_->With("app-server: route bash/auth to run origin: client did not advertise capability");
  ASSERT_EQ(capLog.size(), 1u);
  EXPECT_EQ(capLog[0].fields["capability"], "bash_approval");
  EXPECT_EQ(capLog[0].fields["conn_id"], "a");
  EXPECT_EQ(logSink_->With("app-server: route server request to run origin: no turn origin").size(), 1u);
}

TEST_F(HostTest, DeliveryLeasesGateServerRequestsAndAreReleased) {
  StartServer();
  auto a = Connect("a");
  Ready(*a);
  processor_->tracked = {{"\"held\"", false}, {"\"ok\"", true}};
  auto held = request("\"held\"", "connector/manage", "{}");
  held.RouteConnectionID = "a";
  auto ok = request("\"ok\"", "connector/manage", "{}");
  ok.RouteConnectionID = "a";
  const size_t sent = a->Sent().size();
  Route(held);
  Route(ok);
  ASSERT_EQ(a->Sent().size(), sent + 1);
  EXPECT_EQ(a->Sent().back().ID, "\"ok\"");
  EXPECT_THAT(processor_->Locked(processor_->released), ElementsAre("\"ok\""));
  EXPECT_EQ(processor_->Locked(processor_->origins)["\"ok\""], "a");

  auto lost = request("\"lost\"", "connector/manage", "{}");
  lost.RouteConnectionID = "gone";
  Route(lost);
  EXPECT_THAT(processor_->Locked(processor_->failed),
              ElementsAre("\"lost\": server request origin disconnected"));
  auto logged = logSink_->With("targeted message delivery failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["connection_id"], "gone");
}

// ---- notifications

TEST_F(HostTest, NotificationsReachTheSessionsConnectionsOrAll) {
  StartServer();
  auto a = Connect("a");
  auto b = Connect("b");
  auto c = Connect("c");
  for (auto* x : {a.get(), b.get(), c.get()}) Ready(*x);
  Through(*a, request("1", "session/get", R"({"session_id":"S"})"));
  Through(*b, notification("session/subscribe", R"({"session_id":"S"})"));
  const size_t before[] = {a->Sent().size(), b->Sent().size(), c->Sent().size()};

  auto toSession = notification("run.start", "{}");
  toSession.RouteSessionID = "S";
  Route(toSession);
  EXPECT_EQ(a->Sent().size(), before[0] + 1);
  EXPECT_EQ(b->Sent().size(), before[1] + 1);
  EXPECT_EQ(c->Sent().size(), before[2]);

  Route(notification("account/updated", "{}"));
  EXPECT_EQ(a->Sent().size(), before[0] + 2);
  EXPECT_EQ(b->Sent().size(), before[1] + 2);
  EXPECT_EQ(c->Sent().size(), before[2] + 1);

  // A message that names a connection goes only there, whatever its session says.
  auto targeted = notification("run.end", "{}");
  targeted.RouteSessionID = "S";
  targeted.RouteConnectionID = "c";
  Route(targeted);
  EXPECT_EQ(c->Sent().back().Method, "run.end");
  EXPECT_EQ(a->Sent().size(), before[0] + 2);
}

TEST_F(HostTest, PartialBroadcastsAreLoggedAtPowersOfTwo) {
  StartServer();
  auto a = Connect("a");
  auto b = Connect("b");
  Ready(*a);
  Ready(*b);
  server_->ConnectionManager().BindSession("a", "S");
  server_->ConnectionManager().BindSession("b", "S");
  b->sendErr = base::New("write: broken pipe");
  auto note = notification("run.start", "{}");
  note.RouteSessionID = "S";
  for (int i = 0; i < 5; i++) Route(note);
  auto logged = logSink_->With("message broadcast partially delivered");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].fields["consecutive_failures"], "1");
  EXPECT_EQ(logged[2].fields["consecutive_failures"], "4");
  EXPECT_EQ(logged[0].fields["target_count"], "2");
  EXPECT_EQ(logged[0].fields["sent_count"], "1");
  EXPECT_EQ(logged[0].fields["send_failed_count"], "1");
  EXPECT_EQ(logged[0].fields["scope"], "session");
  b->sendErr = {};
  Route(note);
  EXPECT_EQ(server_->broadcastFailureCount(), 0u);
}

// ---- connections

TEST_F(HostTest, ClientAnswersCompleteServerRequestsAndNeverReachTheProcessor) {
  StartServer();
  auto a = Connect("a");
  Ready(*a);
  a->Deliver(response("\"sr-9\"", R"({"approved":true})"));
  a->Deliver(response("null", "{}"));
  auto next = Through(*a, request("4", "session/list", "{}"));
  EXPECT_EQ(next.ID, "4");
  EXPECT_THAT(processor_->Locked(processor_->completed), ElementsAre("a \"sr-9\"", "a null"));
  EXPECT_EQ(logSink_->With("unmatched server request response").size(), 2u);
}

TEST_F(HostTest, AnEndedConnectionLeavesNoTrace) {
  StartServer();
  auto a = Connect("a");
  Ready(*a, R"({"capabilities":{"bash_approval":true}})");
  Through(*a, request("10", "run/start", R"({"session_id":"S"})"));
  Route(response("10"));
  Through(*a, request("11", "session/list", "{}"));
  a->EndInput();
  ASSERT_TRUE(changes().WaitUntil([&] { return !server_->handshakeOf("a").has_value() && a->IsClosed(); }));
  ASSERT_TRUE(
      changes().WaitUntil([&] { return processor_->Locked(processor_->failedConnections).size() == 2; }));
  EXPECT_THAT(processor_->Locked(processor_->failedConnections),
              ElementsAre("a: server request origin disconnected", "a: server request origin disconnected"));
  EXPECT_THAT(processor_->Locked(processor_->cancelledSubscriptions), ElementsAre("a"));
  EXPECT_EQ(server_->pendingRequestCount(), 0u);
  EXPECT_FALSE(server_->ConnectionManager().GetRunOrigin("S").has_value());
  EXPECT_EQ(server_->ConnectionManager().SessionConnectionCount("S"), 0u);
  Route(response("11"));
  EXPECT_EQ(logSink_->With("RPC response has no pending request origin").size(), 1u);
  // Logged just after the close the wait above saw.
  ASSERT_TRUE(
      changes().WaitUntil([&] { return !logSink_->With("app-server connection disconnected").empty(); }));
  EXPECT_EQ(logSink_->With("app-server connection disconnected").size(), 1u);
}

// A connection whose output outlives its input (standard input) stays until the requests it read
// are answered, and then goes like any other.
TEST_F(HostTest, AConnectionThatAnswersAfterItsInputEndsStaysForItsAnswers) {
  StartServer();
  auto a = Connect("a");
  a->answersAfterInputEnds = true;
  Ready(*a);
  Through(*a, request("5", "session/list", "{}"));
  a->EndInput();
  // Nobody is left to answer the connection's server requests.
  ASSERT_TRUE(
      changes().WaitUntil([&] { return !processor_->Locked(processor_->failedConnections).empty(); }));
  EXPECT_FALSE(a->IsClosed());
  EXPECT_EQ(server_->pendingRequestCount(), 1u);

  Route(response("5", R"({"sessions":[]})"));
  EXPECT_EQ(a->Sent().back().ID, "5");
  ASSERT_TRUE(changes().WaitUntil([&] { return a->IsClosed() && !server_->handshakeOf("a").has_value(); }));
  EXPECT_EQ(logSink_->With("RPC response delivery failed").size(), 0u);
}

// ---- start and shutdown

TEST_F(HostTest, StartOnceAndNeverAfterShutdown) {
  StartServer();
  ASSERT_TRUE(changes().WaitUntil([&] { return transport_->starts.load() == 1; }));
  EXPECT_EQ(server_->Start(base::Context::Background()).Text(), "app-server: already started");
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  startTask_.join();
  EXPECT_TRUE(base::Is(startErr_, base::Canceled)) << startErr_.Text();

  Build();
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  EXPECT_EQ(server_->Start(base::Context::Background()).Text(),
            "app-server: cannot start after server has shut down");
  EXPECT_EQ(transport_->starts.load(), 1);
}

TEST_F(HostTest, AShutdownDuringStartUpStillHandsOverWhatTheTransportRead) {
  // The client wrote a request and closed its input while the transport started.
  auto conn = std::make_shared<FakeConnection>("c1");
  conn->answersAfterInputEnds = true;
  protocol::JSONRPCMessage req;
  req.ID = "1";
  req.Method = "initialize";
  conn->Deliver(req);
  conn->EndInput();
  transport_->Offer(conn);
  base::Signal proceed;
  transport_->onStart = [proceed] { proceed.Wait(); };
  Build();
  std::thread starter([&] { startErr_ = server_->Start(base::Context::Background()); });
  ASSERT_TRUE(changes().WaitUntil([&] { return transport_->starts.load() == 1; }));
  base::Error shutdownErr;
  std::thread stopper([&] { shutdownErr = server_->Shutdown(base::Context::Background()); });
  // The shutdown waits for the start-up phase, which launches its tasks all the same.
  ASSERT_TRUE(changes().WaitUntil([&] {
    auto [release, ok] = server_->EnterTransition();
    release();
    return !ok;
  }));
  proceed.Fire();
  // The request is given its time to be served; the fake processor never answers it.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(std::chrono::seconds(10));
  starter.join();
  stopper.join();
  EXPECT_TRUE(base::Is(startErr_, base::Canceled)) << startErr_.Text();
  EXPECT_FALSE(shutdownErr);
  // The request the connection had read reached the processor before the connection went.
  auto got = processor_->Incoming().TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "1");
  EXPECT_EQ(got->OriginConnectionID, "c1");
  EXPECT_FALSE(logSink_->With("app-server connection disconnected").empty());
  EXPECT_EQ(logSink_->With("request not served before shutdown").size(), 1u);
}

// What was read before the end of input is served before the processor closes (whose close would
// refuse it), however long that takes within the bound; a client answer that can no longer come
// does not hold it up.
TEST_F(HostTest, RequestsReadBeforeTheEndAreServedBeforeTheProcessorCloses) {
  StartServer();
  auto c = Connect("c1");
  c->answersAfterInputEnds = true;
  Ready(*c);
  Through(*c, request("5", "session/start", "{}"));
  Through(*c, request("6", "session/start", "{}"));
  c->EndInput();
  std::future<base::Error> stopped =
      std::async(std::launch::async, [this] { return server_->Shutdown(base::Context::Background()); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the shutdown waits for the two answers
  EXPECT_TRUE(
      changes().WaitUntil([&] { return !processor_->Locked(processor_->failedConnections).empty(); }));
  EXPECT_EQ(processor_->closeCalls.load(), 0);
  processor_->Answer(response("5"));
  processor_->Answer(response("6"));
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(processor_->closeCalls.load(), 1);
  ASSERT_TRUE(c->WaitSent(3));
  EXPECT_EQ(c->Sent()[1].ID, "5");
  EXPECT_EQ(c->Sent()[2].ID, "6");
  EXPECT_TRUE(logSink_->With("request not served before shutdown").empty());
}

TEST_F(HostTest, TransportStartFailureIsReturnedAndShutdownStillFinishes) {
  transport_->startErr = base::New("pipe closed");
  Build();
  base::Error err = server_->Start(base::Context::Background());
  EXPECT_EQ(err.Text(), "app-server: transport start: pipe closed");
  EXPECT_EQ(logSink_->With("app-server transport start failed").size(), 1u);
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
}

TEST_F(HostTest, TheEmbeddedNativeHostRunsFromStartToShutdown) {
  testsupport::TempDir dir("native-host-");
  const std::string portFile = dir.Join("nativehost.port");
  auto p = parts();
  p.EmbedNativeHost = true;
  p.NativeHostPortFileDir = dir.path();
  Build(std::move(p));
  StartServer();
  ASSERT_TRUE(changes().WaitUntil([&] { return !logSink_->With("app-server started").empty(); }));
  auto port = base::fs::ReadFile(portFile);
  ASSERT_OK(port);
  const std::string url = "http://127.0.0.1:" + *port;
  EXPECT_EQ(logSink_->With("app-server: embedded quillo-nmhost started on " + url).size(), 1u);
  adk::sandbox::browser::BrowserManager browser;
  EXPECT_EQ(browser.CurrentNativeHostBaseURL(), url);  // the browser tools reach the host in process

  EXPECT_OK(server_->Shutdown(base::Context::Background()));
  EXPECT_FALSE(base::fs::Exists(portFile));
  EXPECT_NE(browser.CurrentNativeHostBaseURL(), url);
  EXPECT_EQ(logSink_->With("app-server: embedded quillo-nmhost stopped").size(), 1u);
}

TEST_F(HostTest, TheEmbeddedNativeHostsFailuresFailTheStartAndTheShutdown) {
  testsupport::TempDir dir("native-host-");
  {
    // A port-file folder that is a file: the start fails and is undone.
    ASSERT_OK(base::fs::WriteFile(dir.Join("plain"), "x"));
    auto p = parts();
    p.EmbedNativeHost = true;
    p.NativeHostPortFileDir = dir.Join("plain");
    Build(std::move(p));
    base::Error err = server_->Start(base::Context::Background());
    EXPECT_TRUE(err.Text().starts_with("app-server: embedded quillo-nmhost start: quillo-nmhost: write port file " +
                                       dir.Join("plain/nativehost.port")))
        << err.Text();
    auto failed = logSink_->With("embedded quillo-nmhost start failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields["stage"], "start_native_host");
    EXPECT_EQ(transport_->shutdowns.load(), 1);
    EXPECT_OK(server_->Shutdown(base::Context::Background()));
  }
  {
    // A port file the host cannot remove: the shutdown reports it and still finishes.
    auto p = parts();
    p.EmbedNativeHost = true;
    p.NativeHostPortFileDir = dir.Join("ok");
    Build(std::move(p));
    StartServer();
    ASSERT_TRUE(changes().WaitUntil([&] { return logSink_->With("app-server started").size() == 1; }));
    const std::string portFile = dir.Join("ok/nativehost.port");
    ASSERT_OK(base::fs::Remove(portFile));
    ASSERT_OK(base::fs::MkdirAll(portFile + "/inside"));
    base::Error err = server_->Shutdown(base::Context::Background());
    EXPECT_TRUE(err.Text().starts_with("app-server: embedded quillo-nmhost shutdown: quillo-nmhost: remove port file: "))
        << err.Text();
    EXPECT_EQ(logSink_->With("embedded quillo-nmhost shutdown failed")[0].fields["stage"], "native_host");
    EXPECT_EQ(logSink_->With("app-server shutdown finished with errors").size(), 1u);
  }
}

TEST_F(HostTest, ShutdownJoinsStepFailuresInOrderAndLogsTheOutcome) {
  transport_->shutdownErr = base::New("stdin busy");
  processor_->closeErr = base::New("runs did not stop");
  StartServer();
  base::Error err = server_->Shutdown(base::Context::Background());
  EXPECT_EQ(err.Text(),
            "app-server: transport shutdown: stdin busy\napp-server: processor shutdown: runs did not stop");
  EXPECT_TRUE(base::Is(err, transport_->shutdownErr));
  EXPECT_TRUE(base::Is(err, processor_->closeErr));
  EXPECT_EQ(server_->Shutdown(base::Context::Background()).Text(), err.Text());  // the stored result
  auto final = logSink_->With("app-server shutdown finished with errors");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].fields["complete"], "false");
  EXPECT_EQ(logSink_->With("app-server processor shutdown failed")[0].fields["stage"], "processor");
}

TEST_F(HostTest, ACleanShutdownEndsStartAndLogsCompletion) {
  StartServer();
  auto a = Connect("a");
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  startTask_.join();
  EXPECT_TRUE(a->IsClosed());
  EXPECT_EQ(transport_->shutdowns.load(), 1);
  EXPECT_EQ(account_->calls.load(), 1);  // the account module was closed
  auto final = logSink_->With("app-server shutdown finished");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].fields["complete"], "true");
  EXPECT_EQ(final[0].fields["stage"], "finished");
}

TEST_F(HostTest, RuntimeCloseFailuresAreReportedByKind) {
  struct Case {
    base::Error err;
    bool unconfirmed;
    std::string text;
  };
  const base::Error plain = base::New("worker pool stuck");
  const base::Error unconfirmed = base::Errorf("close workers: %w", ErrPythonWorkerTerminationUnconfirmed);
  for (const Case& k : {Case{plain, false, "app-server: runtime shutdown cleanup: worker pool stuck"},
                        Case{unconfirmed, true,
                             "app-server shutdown cleanup is unconfirmed: close workers: python worker "
                             "termination is unconfirmed"}}) {
    auto p = parts();
    p.AccountModule = nullptr;
    p.RuntimeClose = [e = k.err] { return e; };
    Build(std::move(p));
    base::Error err = server_->Shutdown(base::Context::Background());
    EXPECT_EQ(err.Text(), k.text);
    EXPECT_TRUE(base::Is(err, k.err));
    EXPECT_EQ(base::Is(err, ErrShutdownCleanupUnconfirmed), k.unconfirmed);
  }
}

TEST_F(HostTest, AShutdownCallerWithAShortDeadlineGetsItsErrorAndTheSequenceGoesOn) {
  base::Signal release;
  processor_->closeRelease = release;
  StartServer();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50), clock_);
  // The caller's deadline passes while the processor closes.
  std::thread deadline([&] {
    ASSERT_TRUE(changes().WaitUntil([&] { return processor_->closeCalls.load() == 1; }));
    clock_.Advance(std::chrono::milliseconds(50));
  });
  base::Error err = server_->Shutdown(ctx);
  deadline.join();
  cancel();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Text();
  // The processor's close was cut short and is awaited again without a deadline.
  ASSERT_TRUE(changes().WaitUntil([&] { return processor_->closeCalls.load() == 2; }));
  release.Fire();
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
}

// ---- account transitions

uint8_t kindOf(const base::Error& err) {
  auto f = base::As<AccountLifecycleFailure>(err);
  return f ? f->Kind() : 0;
}

TEST_F(HostTest, TransitionsAreRefusedWithoutDynamicPolicyOrModule) {
  auto p = parts();
  p.Policy.AllowDynamic = false;
  Build(std::move(p));
  EXPECT_EQ(kindOf(server_->Login(base::Context::Background(), "velo_sid", "sid")), 2);
  EXPECT_EQ(kindOf(server_->Logout(base::Context::Background())), 2);
  auto q = parts();
  q.AccountModule = nullptr;
  Build(std::move(q));
  EXPECT_EQ(kindOf(server_->Login(base::Context::Background(), "velo_sid", "sid")), 2);
  EXPECT_EQ(account_->calls.load(), 0);
  EXPECT_EQ(server_->Login(base::Context::Background(), "velo_sid", "sid").Text(),
            "account lifecycle failed");
}

TEST_F(HostTest, LoginFailuresMapToKinds) {
  struct Case {
    std::string name;
    FakeAccountModule::Op op;
    bool callerDone;
    uint8_t want;
  };
  const Case cases[] = {
      {"plain failure", [](const base::Context&) { return base::New("bad sid"); }, false, 1},
      {"restart required",
       [](const base::Context&) {
         return base::Errorf("bind: %w", core::account::ErrAccountRestartRequired);
       },
       false, 2},
      {"time limit",
       [this](const base::Context& ctx) {
         clock_.Advance(std::chrono::milliseconds(20));  // the limit passes while the module works
         ctx.Done().Wait();
         return ctx.Err();
       },
       false, 2},
      {"caller already done", nullptr, true, 1},
  };
  for (const auto& k : cases) {
    account_ = std::make_shared<FakeAccountModule>();
    account_->login = k.op;
    Build();
    server_->SetAccountTransitionTimeout(std::chrono::milliseconds(20));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (k.callerDone) cancel();
    EXPECT_EQ(kindOf(server_->Login(ctx, "velo_sid", "sid")), k.want) << k.name;
    EXPECT_EQ(account_->calls.load(), k.callerDone ? 0 : 1) << k.name;
    cancel();
  }
}

TEST_F(HostTest, LoginStartsTheMemoryPipelineAndLogoutDropsSessionBindings) {
  std::vector<std::string> reasons;
  auto p = parts();
  p.PrepareMemory =
      [&](const std::string& reason) -> std::optional<std::pair<base::CancelFunc, base::Signal>> {
    reasons.push_back(reason);
    return std::nullopt;
  };
  Build(std::move(p));
  EXPECT_FALSE(server_->Login(base::Context::Background(), "velo_sid", "sid"));
  EXPECT_THAT(reasons, ElementsAre("login_gate"));
  server_->ConnectionManager().BindSession("a", "S");
  server_->ConnectionManager().SetRunOrigin("S", "a");
  EXPECT_FALSE(server_->Logout(base::Context::Background()));
  EXPECT_EQ(server_->ConnectionManager().SessionConnectionCount("S"), 0u);
  EXPECT_FALSE(server_->ConnectionManager().GetRunOrigin("S").has_value());

  account_->logout = [](const base::Context&) { return base::New("retire failed"); };
  server_->ConnectionManager().BindSession("a", "S");
  EXPECT_EQ(kindOf(server_->Logout(base::Context::Background())), 2);
  EXPECT_EQ(server_->ConnectionManager().SessionConnectionCount("S"), 1u);
}

TEST_F(HostTest, TransitionsRunOneAtATime) {
  base::Signal release;
  account_->login = [release](const base::Context&) {
    release.Wait();
    return base::Error();
  };
  Build();
  std::thread first([&] { EXPECT_FALSE(server_->Login(base::Context::Background(), "velo_sid", "a")); });
  ASSERT_TRUE(changes().WaitUntil([&] { return account_->inside.load() == 1; }));
  std::thread second([&] { EXPECT_FALSE(server_->Login(base::Context::Background(), "velo_sid", "b")); });
  release.Fire();
  first.join();
  second.join();
  EXPECT_EQ(account_->calls.load(), 2);
  EXPECT_EQ(account_->maxInside.load(), 1);
}

TEST_F(HostTest, ShutdownCancelsALoginAndRefusesLaterOnes) {
  account_->login = [](const base::Context& ctx) {
    ctx.Done().Wait();
    return base::New("bind interrupted");
  };
  Build();
  uint8_t kind = 0;
  std::thread login([&] { kind = kindOf(server_->Login(base::Context::Background(), "velo_sid", "a")); });
  ASSERT_TRUE(changes().WaitUntil([&] { return account_->inside.load() == 1; }));
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  login.join();
  EXPECT_EQ(kind, 2);
  const int calls = account_->calls.load();
  EXPECT_EQ(kindOf(server_->Login(base::Context::Background(), "velo_sid", "b")), 2);
  EXPECT_EQ(account_->calls.load(), calls);
  auto [release, ok] = server_->EnterTransition();
  EXPECT_FALSE(ok);
  release();
}

TEST_F(HostTest, EnterTransitionHoldsTheShutdownBack) {
  Build();
  auto [release, ok] = server_->EnterTransition();
  ASSERT_TRUE(ok);
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
    finished = true;
  });
  EXPECT_FALSE(finished.load());  // it cannot even begin while the binding commits
  release();
  stopper.join();
  EXPECT_TRUE(finished.load());
}

// ---- shutdown with the request processor

// StepLog records the shutdown's steps in the order they run.
class StepLog {
 public:
  void Add(std::string step) {
    std::lock_guard g(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Steps() {
    std::lock_guard g(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

// closingRuns marks the processor's close: it stops its runs there.
class closingRuns : public core::processor::RunManager {
 public:
  explicit closingRuns(std::shared_ptr<StepLog> steps) : steps_(std::move(steps)) {}
  base::Error InterruptIfMatch(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Error Close(const base::Context&) override {
    steps_->Add("processor");
    return {};
  }

 private:
  std::shared_ptr<StepLog> steps_;
};

// requestsOver is a server requests' table sending through p's outgoing queue, as the assembly's.
std::shared_ptr<core::methods::serverrequests::ServerRequests> requestsOver(
    const std::shared_ptr<core::processor::MessageProcessor>& p) {
  return std::make_shared<core::methods::serverrequests::ServerRequests>(core::methods::serverrequests::Services{
      .Send = [out = p->Outgoing()](const base::Context& ctx, protocol::JSONRPCMessage msg) {
        return out.Send(ctx, std::move(msg));
      }});
}

// A login that the shutdown cancels, with a second one queued behind it in the account scope:
// the shutdown must not wait for the queued login while that login waits for the shutdown.
TEST_F(HostTest, LoginsInFlightAtShutdownAreAnsweredBeforeTheConnectionCloses) {
  testsupport::ScopedEnv noEnv("QUILLO_VELO_SID", nullptr);
  auto steps = std::make_shared<StepLog>();
  auto forwarder = std::make_shared<LifecycleForwarder>();
  auto created = core::processor::NewMessageProcessorForBusiness(
      nullptr, "",
      {.Auth = core::auth::AuthManager::New("", "runtime"),
       .AccountLifecycle = forwarder,
       .Runs = std::make_shared<closingRuns>(steps)});
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<core::processor::MessageProcessor> p = *created;
  account_->login = [](const base::Context& ctx) {
    ctx.Done().Wait();
    return base::New("bind interrupted");
  };
  account_->close = [steps](const base::Context&) {
    steps->Add("runtime");
    return base::Error();
  };
  transport_->onShutdown = [steps] { steps->Add("transport"); };
  auto hp = parts();
  hp.Processor = NewProcessorPort(p, requestsOver(p), nullptr);
  hp.RealProcessor = p;
  hp.StopConnectors = [steps] { steps->Add("connectors"); };
  hp.CloseCompactPolicy = [steps] { steps->Add("compact policy"); };
  Build(std::move(hp));
  forwarder->Bind(server_);
  StartServer();

  auto c = Connect("c");
  size_t sentAtClose = 0;
  c->onClose = [&, steps] {
    sentAtClose = c->Sent().size();
    steps->Add("connection");
  };
  c->Deliver(request("1", "initialize", R"({"protocol_version":"2026-08-13"})"));
  ASSERT_TRUE(c->WaitSent(1));
  c->Deliver(notification("initialized"));
  ASSERT_TRUE(changes().WaitUntil([&] { return server_->connectionReady("c"); }));
  c->Deliver(request("2", "account/login/start", R"({"velo_sid":"a"})"));
  ASSERT_TRUE(changes().WaitUntil([&] { return account_->inside.load() == 1; }));
  c->Deliver(request("3", "account/login/start", R"({"velo_sid":"b"})"));
  ASSERT_TRUE(
      changes().WaitUntil([&] { return server_->pendingRequestCount() == 2 && p->Incoming().Len() == 0; }));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
  base::Error err = server_->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(err) << err.Text();
  startTask_.join();

  EXPECT_THAT(steps->Steps(),
              ElementsAre("transport", "processor", "runtime", "connection", "connectors", "compact policy"));
  // Both logins were answered before the connection closed: the cancelled one with its failure,
  // the queued one with whatever the closing processor answers it (it has no account any more).
  std::map<std::string, protocol::JSONRPCMessage> answers;
  const auto sent = c->Sent();
  for (size_t i = 0; i < sentAtClose; i++) answers[sent[i].ID] = sent[i];
  ASSERT_TRUE(answers.contains("2") && answers.contains("3")) << sentAtClose << " answers before the close";
  EXPECT_TRUE(answers["2"].Error.has_value()) << wire(answers["2"]);
  EXPECT_TRUE(answers["3"].Error.has_value()) << wire(answers["3"]);
  EXPECT_EQ(account_->calls.load(), 2);  // the first login and the close
}

TEST(ProcessorPortTest, ClosingAConnectionEndsOnlyItsSubscriptions) {
  auto sessions = std::make_shared<core::sessions::RuntimeSessionRegistry>();
  auto recorder = std::make_shared<core::runs::RunRecorder>(
      sessions, [] { return std::shared_ptr<core::store::ConversationStore>(); });
  auto created =
      core::processor::NewMessageProcessorForBusiness(nullptr, "", {.Sessions = sessions, .Recorder = recorder});
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<core::processor::MessageProcessor> p = *created;
  auto port = NewProcessorPort(p, requestsOver(p), recorder);
  auto& hub = recorder->Subscriptions();
  auto follow = [&](std::string id, std::string connID) {
    auto sub = hub.NewSubscription({.ID = std::move(id),
                                    .ConnID = std::move(connID),
                                    .SessionID = "s",
                                    .RunID = "r",
                                    .Send = [](const base::Context&, protocol::JSONRPCMessage) { return base::Error{}; }});
    EXPECT_FALSE(hub.subscribeLocal(sub, "", nullptr));
    return sub;
  };
  auto gone = follow("a", "c1");
  auto kept = follow("b", "c2");
  port->CancelConnectionSubscriptions("c1");
  EXPECT_TRUE(gone->Ctx().Err());
  EXPECT_FALSE(kept->Ctx().Err());
  EXPECT_EQ(hub.Subscriptions(), 1u);
  (void)p->CloseContext(base::Context::Background());
}

}  // namespace
}  // namespace quillo::server
