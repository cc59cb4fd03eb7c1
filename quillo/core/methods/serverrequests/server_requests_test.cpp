// Server-to-client requests: ids and routing fields, delivery records, completion from the right
// connection only, failures, and the typed requests built on them.
#include "quillo/core/methods/serverrequests/server_requests.h"
#include "quillo/core/methods/serverrequests/server_requests_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/json.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/server_requests.h"
#include "testsupport/gate.h"

namespace quillo::core::methods::serverrequests {
namespace {


std::string Wire(const protocol::JSONRPCMessage& m) {
  auto s = protocol::Marshal(m);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// Table is a server requests' table over an outgoing queue of its own, which the test reads as
// the host's dispatcher would.
class Table {
 public:
  ServerRequests& R() { return reqs_; }
  base::Chan<protocol::JSONRPCMessage>& Out() { return out_; }

 private:
  base::Chan<protocol::JSONRPCMessage> out_{256};
  ServerRequests reqs_{Services{.Send = [out = out_](const base::Context& ctx, protocol::JSONRPCMessage m) {
    return out.Send(ctx, std::move(m));
  }}};
};

protocol::JSONRPCMessage nextOutgoing(Table& p) { return testing::NextOutgoing(p.Out()); }

protocol::JSONRPCMessage answer(std::string_view id, std::string_view result) {
  auto m = protocol::NewResponseRaw(id, result);
  EXPECT_TRUE(m.has_value());
  return m.value_or(protocol::JSONRPCMessage{});
}

std::unique_ptr<testing::AsyncSend> sendAsync(Table& p, base::Context ctx, std::string session,
                                              std::string target = "") {
  return testing::SendAsync(p.R(), std::move(ctx), std::move(session), std::move(target));
}

TEST(ServerRequestTest, IdsAreProcessWideAndMessagesCarryTheirRouting) {
  Table a, b;
  auto first = sendAsync(a, base::Context::Background(), "s1");
  auto m1 = nextOutgoing(a);
  auto second = sendAsync(b, base::Context::Background(), "");
  auto m2 = nextOutgoing(b);

  const std::string k1 = protocol::StringID(m1.ID);
  const std::string k2 = protocol::StringID(m2.ID);
  ASSERT_EQ(k1.rfind("sreq_", 0), 0u) << k1;
  EXPECT_EQ(std::stoll(k2.substr(5)), std::stoll(k1.substr(5)) + 1);
  EXPECT_EQ(Wire(m1),
            R"({"jsonrpc":"2.0","id":")" + k1 +
                R"(","method":"bash/auth","params":{"session_id":"s","type":"permission_execute"}})");
  EXPECT_EQ(m1.RouteSessionID, "s1");
  EXPECT_TRUE(m1.RouteToRunOrigin);
  EXPECT_TRUE(m1.RouteConnectionID.empty());
  EXPECT_FALSE(m2.RouteToRunOrigin);
  EXPECT_TRUE(m2.RouteSessionID.empty());

  a.R().Fail(m1.ID, ErrOriginDisconnected);
  b.R().Fail(m2.ID, ErrOriginDisconnected);
  EXPECT_TRUE(base::Is(first->get().error(), ErrOriginDisconnected));
  EXPECT_TRUE(base::Is(second->get().error(), ErrOriginDisconnected));
}

TEST(ServerRequestTest, ResponsesAreAcceptedOnlyFromTheOrigin) {
  struct Case {
    const char* name;
    std::string session;
    std::string target;
    std::string bind;                                   // connection bound before the answers; "" for none
    std::vector<std::pair<std::string, bool>> answers;  // connection, accepted
  };
  const Case cases[] = {
      {"session request before binding", "s1", "", "", {{"conn-A", false}, {"conn-B", false}}},
      {"session request after binding", "s1", "", "conn-A", {{"conn-B", false}, {"conn-A", true}}},
      {"no session, no target", "", "", "", {{"conn-Z", true}}},
      {"targeted", "", "conn-T", "", {{"conn-A", false}, {"conn-T", true}}},
      {"empty connection", "", "", "", {{"", false}, {"conn-A", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table h;
    auto s = sendAsync(h, base::Context::Background(), c.session, c.target);
    auto m = nextOutgoing(h);
    EXPECT_EQ(m.RouteConnectionID, c.target);
    if (!c.bind.empty()) h.R().BindOrigin(m.ID, c.bind);
    bool anyAccepted = false;
    for (const auto& [conn, accepted] : c.answers) {
      EXPECT_EQ(h.R().Complete(conn, answer(m.ID, R"({"granted":true})")),
                accepted)
          << conn;
      anyAccepted = anyAccepted || accepted;
    }
    if (!anyAccepted) {
      // Still pending after every refusal: only a failure ends it now.
      h.R().Fail(m.ID, ErrOriginDisconnected);
      EXPECT_TRUE(base::Is(s->get().error(), ErrOriginDisconnected));
      continue;
    }
    // A second answer for the same id is refused.
    EXPECT_FALSE(h.R().Complete(c.answers.back().first, answer(m.ID, "{}")));
    auto r = s->get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Result, R"({"granted":true})");
  }
}

TEST(ServerRequestTest, DeliveryRecordsGrantOneLeaseAndForgetUnknownIds) {
  Table h;
  auto none = h.R().Acquire(R"("sreq_999999999")");
  EXPECT_FALSE(none.Tracked);
  EXPECT_FALSE(none.Lease);
  EXPECT_FALSE(h.R().Acquire("").Tracked);

  auto s = sendAsync(h, base::Context::Background(), "s1");
  auto m = nextOutgoing(h);
  auto first = h.R().Acquire(m.ID);
  EXPECT_TRUE(first.Tracked);
  ASSERT_TRUE(first.Lease);
  first.Lease->Release();
  first.Lease->Release();
  auto again = h.R().Acquire(m.ID);
  EXPECT_TRUE(again.Tracked);
  EXPECT_FALSE(again.Lease);

  // A number id is its own key and matches no request named by text.
  const std::string key = protocol::StringID(m.ID);
  EXPECT_FALSE(h.R().Complete("c", answer(key.substr(5), "{}")));
  h.R().BindOrigin(m.ID, "c");
  EXPECT_TRUE(h.R().Complete("c", answer(m.ID, "{}")));
  ASSERT_TRUE(s->get().has_value());
  // The record went with the request.
  EXPECT_FALSE(h.R().Acquire(m.ID).Tracked);
}

TEST(ServerRequestTest, DeliveryWritesOnceBindsTheOriginAndAnswersAFailedWriteAsAnInternalError) {
  Table h;
  // Written and bound: the answer is taken from the bound connection only.
  auto s = sendAsync(h, base::Context::Background(), "s1");
  auto m = nextOutgoing(h);
  int writes = 0;
  auto toA = [&](const Bind& bind) -> base::Error {
    ++writes;
    bind("conn-A");
    return {};
  };
  h.R().Deliver(m.ID, toA);
  h.R().Deliver(m.ID, toA);
  EXPECT_EQ(writes, 1) << "a request is written once";
  EXPECT_FALSE(h.R().Complete("conn-B", answer(m.ID, "{}")));
  EXPECT_TRUE(h.R().Complete("conn-A", answer(m.ID, R"({"granted":true})")));
  ASSERT_TRUE(s->get().has_value());

  // A write that fails ends the request with the client's internal error answer.
  auto failed = sendAsync(h, base::Context::Background(), "s1");
  auto mf = nextOutgoing(h);
  h.R().Deliver(mf.ID, [](const Bind&) {
    return base::New("server request origin unavailable");
  });
  auto r = failed->get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Wire(*r), R"({"jsonrpc":"2.0","id":")" + protocol::StringID(mf.ID) +
                          R"(","error":{"code":-32603,"message":"server request origin unavailable"}})");

  // A message that is no request of this table is written as it is.
  bool written = false;
  h.R().Deliver(R"("other")", [&](const Bind&) {
    written = true;
    return base::Error{};
  });
  EXPECT_TRUE(written);
}

TEST(ServerRequestTest, CallerWhoseContextEndsWhileQueuedGetsItsErrorAndTheMessageIsDropped) {
  Table h;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = sendAsync(h, ctx, "s1");
  auto m = nextOutgoing(h);  // taken from the queue but not yet acquired by the host
  cancel();
  auto r = s->get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  auto acq = h.R().Acquire(m.ID);
  EXPECT_TRUE(acq.Tracked);
  EXPECT_FALSE(acq.Lease);
  EXPECT_FALSE(h.R().Acquire(m.ID).Tracked);
  EXPECT_FALSE(h.R().Complete("c", answer(m.ID, "{}")));
}

TEST(ServerRequestTest, ParametersThatCannotBeEncodedRegisterNothing) {
  Table h;
  auto r = h.R().Send(base::Context::Background(), "s", "", "x/y",
                                           std::unexpected(base::New("bad value")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "marshal params: bad value");
  EXPECT_EQ(h.Out().Len(), 0u);
}

TEST(ServerRequestTest, ConnectionFailureEndsOnlyThatConnectionsRequests) {
  Table h;
  auto onA = sendAsync(h, base::Context::Background(), "s1");
  auto mA = nextOutgoing(h);
  auto onB = sendAsync(h, base::Context::Background(), "s2");
  auto mB = nextOutgoing(h);
  h.R().BindOrigin(mA.ID, "conn-A");
  h.R().BindOrigin(mB.ID, "conn-B");

  h.R().FailConnection("", ErrOriginDisconnected);
  h.R().FailConnection("conn-A", ErrOriginDisconnected);
  h.R().FailConnection("conn-A", ErrOriginDisconnected);
  auto rA = onA->get();
  ASSERT_FALSE(rA.has_value());
  EXPECT_EQ(rA.error().Text(), "server request origin disconnected");
  EXPECT_FALSE(h.R().Complete("conn-A", answer(mA.ID, "{}")));

  EXPECT_TRUE(h.R().Complete("conn-B", answer(mB.ID, "{}")));
  EXPECT_TRUE(onB->get().has_value());
}

TEST(ServerRequestTest, RacingCompletionAndFailureGiveExactlyOneOutcome) {
  Table h;
  for (int i = 0; i < 50; ++i) {
    auto s = sendAsync(h, base::Context::Background(), "");
    auto m = nextOutgoing(h);
    std::atomic<bool> completed{false};
    std::thread c([&] { completed = h.R().Complete("c", answer(m.ID, "{}")); });
    std::thread f([&] { h.R().Fail(m.ID, ErrOriginDisconnected); });
    c.join();
    f.join();
    auto r = s->get();
    EXPECT_EQ(r.has_value(), completed.load());
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrOriginDisconnected));
    }
  }
}

// ---- typed requests

// fakeClient plays the host and the client: it takes each server request from the outgoing
// queue, delivers it to "conn-A" and answers with reply(params) (a raw result), or with an
// error object when the reply starts with '!'.
class fakeClient {
 public:
  explicit fakeClient(Table& p, std::function<std::string(const protocol::JSONRPCMessage&)> reply)
      : p_(p), reply_(std::move(reply)) {
    t_ = std::thread([this] {
      while (auto m = p_.Out().Recv(ctx_)) {
        {
          std::lock_guard g(mu_);
          seen_.push_back(*m);
        }
        auto acq = p_.R().Acquire(m->ID);
        if (!acq.Lease) continue;
        p_.R().BindOrigin(m->ID, "conn-A");
        acq.Lease->Release();
        std::string r = reply_(*m);
        if (!r.empty() && r[0] == '!') {
          internal::errors::RPCError e;
          e.Code = -32000;
          e.Message = r.substr(1);
          p_.R().Complete("conn-A", protocol::NewErrorResponse(m->ID, e));
        } else {
          p_.R().Complete("conn-A", answer(m->ID, r));
        }
      }
    });
  }
  ~fakeClient() {
    cancel_();
    t_.join();
  }
  std::vector<protocol::JSONRPCMessage> Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  Table& p_;
  std::function<std::string(const protocol::JSONRPCMessage&)> reply_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::mutex mu_;
  std::vector<protocol::JSONRPCMessage> seen_;
  std::thread t_;
};

std::string errText(const base::Error& e) { return e ? e.Text() : ""; }

TEST(TypedServerRequestTest, AnswersDecodeOrFailWithTheirTexts) {
  Table h;
  std::string reply;
  fakeClient client(h, [&](const protocol::JSONRPCMessage&) { return reply; });
  const auto bg = base::Context::Background();

  struct Case {
    const char* name;
    std::string reply;
    std::function<std::string()> call;  // the outcome: a value rendering or "error: <text>"
    std::string want;
  };
  auto skills = [&] {
    auto r = h.R().RequestEnabledSkillNames(bg, "s1", "/w");
    if (!r) return "error: " + errText(r.error());
    return base::json::Marshal(nlohmann::json(*r));
  };
  auto bash = [&] {
    auto r = h.R().RequestBashAuth(bg, "s1", protocol::BashAuthRequest{"", "permission_execute", "b", "ls"});
    if (!r) return "error: " + errText(r.error());
    return std::string(*r ? "granted" : "denied");
  };
  auto timer = [&] {
    protocol::TimerTaskRequest req;
    req.Payload = {{"action", "list"}};
    auto r = h.R().RequestTimerTask(bg, "s1", req);
    if (!r) return "error: " + errText(r.error());
    return base::json::Marshal(r->Payload);
  };
  auto manage = [&] {
    protocol::ConnectorManageRequest req;
    req.Payload = {{"action", "list"}};
    auto r = h.R().RequestConnectorManage(bg, "s1", req);
    if (!r) return "error: " + errText(r.error());
    return base::json::Marshal(r->Payload);
  };
  auto resolve = [&] {
    auto r = h.R().ResolveConnector(bg, "s1", "c1");
    if (!r) return "error: " + errText(r.error());
    return r->ID + "/" + r->Kind;
  };
  auto refresh = [&] {
    auto r = h.R().RequestRuntimeAuthRefresh(bg, "s1", 7);
    if (!r) return "error: " + errText(r.error());
    return *r;
  };
  const Case cases[] = {
      {"skills empty list", R"({"enabled_skill_names":[]})", skills, "[]"},
      {"skills listed", R"({"enabled_skill_names":["a","b"]})", skills, R"(["a","b"])"},
      {"skills missing", "{}", skills,
       "error: decode skill list context response: enabled_skill_names is required"},
      {"skills null result", "null", skills,
       "error: decode skill list context response: enabled_skill_names is required"},
      {"bash empty object", "{}", bash, "denied"},
      {"bash granted", R"({"granted":true})", bash, "granted"},
      {"bash rpc error", "!denied by policy", bash, "error: rpc error -32000: denied by policy"},
      {"timer empty err", R"({"err":"","tasks":[1]})", timer, R"({"err":"","tasks":[1]})"},
      {"timer no err", R"({"tasks":[]})", timer, "error: decode timer task response: err string is required"},
      {"timer null", "null", timer, "error: decode timer task response: result is required"},
      {"manage ok", R"({"isError":false,"content":"x"})", manage, R"({"content":"x","isError":false})"},
      {"manage isError text", R"({"isError":"false","content":"x"})", manage,
       "error: decode connector manage response: isError bool is required"},
      {"manage no content", R"({"isError":true})", manage,
       "error: decode connector manage response: content string is required"},
      {"manage null", "null", manage, "error: decode connector manage response: result is required"},
      {"resolve kind from cli",
       R"({"connector":{"id":"c1","name":"n","type":"custom","auth_type":" cli ","config":{}},"err":""})",
       resolve, "c1/cli_skill"},
      {"resolve kind kept",
       R"({"connector":{"id":"c1","name":"n","type":"official","kind":"k","auth_type":"local","config":{}},"err":""})",
       resolve, "c1/k"},
      {"resolve other id", R"({"connector":{"id":"c2","name":"n","type":"custom","config":{}},"err":""})",
       resolve, "error: resolve connector: invalid connector response"},
      {"resolve bad type", R"({"connector":{"id":"c1","name":"n","type":"mine","config":{}},"err":""})",
       resolve, "error: resolve connector: invalid connector response"},
      {"resolve no config", R"({"connector":{"id":"c1","name":"n","type":"custom"},"err":""})", resolve,
       "error: resolve connector: invalid connector response"},
      {"resolve client err", R"({"err":"not found"})", resolve, "error: resolve connector: not found"},
      {"resolve missing", R"({"err":""})", resolve, "error: resolve connector: response missing connector"},
      {"refresh ok", R"({"velo_sid":"new"})", refresh, "new"},
      {"refresh empty", R"({"velo_sid":""})", refresh, "error: auth refresh response is missing credential"},
      {"refresh undecodable", R"({"velo_sid":5})", refresh, "error: invalid auth refresh response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    EXPECT_EQ(c.call(), c.want);
  }
}

TEST(TypedServerRequestTest, ParametersGoOutAsTheClientExpectsThem) {
  Table h;
  fakeClient client(h, [](const protocol::JSONRPCMessage& m) -> std::string {
    if (m.Method == "timer/task") return R"({"err":""})";
    if (m.Method == "auth/refresh") return R"({"velo_sid":"x"})";
    return R"({"granted":true})";
  });
  const auto bg = base::Context::Background();

  ASSERT_TRUE(
      h.R().RequestBashAuth(bg, " s1 ", protocol::BashAuthRequest{"other", "permission_write", "", "rm x"}));
  protocol::TimerTaskRequest req;
  req.Payload = {{"action", " LIST "}, {"deadline_unix_ms", 5}};
  ASSERT_TRUE(h.R().RequestTimerTask(bg, "  s1 ", req));
  EXPECT_EQ(base::json::Marshal(req.Payload), R"({"action":" LIST ","deadline_unix_ms":5})");
  const base::Time deadline = base::FromUnixMilli(4102444800000);
  auto [dctx, cancel] = base::WithDeadline(bg, deadline);
  ASSERT_TRUE(h.R().RequestTimerTask(dctx, "s1", req));
  cancel();
  ASSERT_TRUE(h.R().RequestRuntimeAuthRefresh(bg, "s1", 18446744073709551615ull));

  auto seen = client.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Params, R"({"session_id":"s1","type":"permission_write","command":"rm x"})");
  EXPECT_EQ(seen[0].RouteSessionID, " s1 ");
  EXPECT_EQ(seen[1].Params, R"({"action":"list","session_id":"s1"})");
  EXPECT_EQ(seen[1].RouteSessionID, "s1");
  EXPECT_EQ(seen[2].Params, R"({"action":"list","deadline_unix_ms":4102444800000,"session_id":"s1"})");
  EXPECT_EQ(seen[3].Params,
            R"({"session_id":"s1","reason":"http_401","credential_generation":18446744073709551615})");
}

TEST(TypedServerRequestTest, RefusedInputSendsNothing) {
  Table h;
  const auto bg = base::Context::Background();
  protocol::TimerTaskRequest timer;
  timer.Payload = {{"action", "list"}};
  protocol::ConnectorManageRequest manage;
  manage.Payload = {{"action", "list"}};
  protocol::TimerTaskRequest badTimer;
  badTimer.Payload = {{"action", 3}};
  const std::pair<std::string, std::string> cases[] = {
      {errText(h.R().RequestTimerTask(bg, "   ", timer).error()),
       "request timer task: session_id is required"},
      {errText(h.R().RequestTimerTask(bg, "s", badTimer).error()),
       "clone timer task request: timer_task action must be a string"},
      {errText(h.R().RequestConnectorManage(bg, " ", manage).error()),
       "request connector manage: session_id is required"},
      {errText(h.R().ResolveConnector(bg, "s", "  ").error()),
       "resolve connector: session_id and connector_id are required"},
      {errText(h.R().RequestRuntimeAuthRefresh(bg, "", 1).error()), "auth refresh requires session ID"},
      {errText(h.R().RequestBashAuth(bg, " ", protocol::BashAuthRequest{}).error()),
       "request bash auth: session_id is required"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(h.Out().Len(), 0u);
}

TEST(TypedServerRequestTest, MachineryFailuresArriveWrappedAndRecognisable) {
  Table h;
  std::thread host([&] {
    auto m = nextOutgoing(h);
    h.R().Fail(m.ID, ErrOriginUnavailable);
  });
  auto r = h.R().RequestBashAuth(base::Context::Background(), "s1", protocol::BashAuthRequest{});
  host.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "request bash auth: server request origin unavailable");
  EXPECT_TRUE(base::Is(r.error(), ErrOriginUnavailable));

  // A client that never answers: the caller's deadline ends the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  protocol::TimerTaskRequest timer;
  timer.Payload = {{"action", "list"}};
  auto t = h.R().RequestTimerTask(ctx, "s1", timer);
  cancel();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), base::DeadlineExceeded));
  EXPECT_EQ(t.error().Text().rfind("request timer task: ", 0), 0u) << t.error().Text();
}

}  // namespace
}  // namespace quillo::core::methods::serverrequests
