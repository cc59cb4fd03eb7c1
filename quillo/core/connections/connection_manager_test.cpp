#include "quillo/core/connections/connection_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace quillo::core::connections {
namespace {

// fakeConn records what it was sent. Its error and hooks are set before the manager sees it.
class fakeConn : public transport::Connection {
 public:
  explicit fakeConn(std::string id) : id_(std::move(id)) {}
  base::Error Close() override {
    closed_ = true;
    if (onClose) onClose();
    return {};
  }
  std::string ID() const override { return id_; }
  bool IsClosed() const override { return closed_; }
  base::Chan<protocol::JSONRPCMessage> Receive() const override { return in_; }
  base::Error Send(const protocol::JSONRPCMessage& msg) override {
    attempts_++;
    if (onSend) onSend(id_);
    if (sendErr) return sendErr;
    std::lock_guard g(mu_);
    sent_.push_back(msg.Method);
    return {};
  }
  std::vector<std::string> Sent() {
    std::lock_guard g(mu_);
    return sent_;
  }
  int Attempts() const { return attempts_; }

  base::Error sendErr;
  std::function<void(const std::string&)> onSend;
  std::function<void()> onClose;

 private:
  std::string id_;
  std::atomic<bool> closed_{false};
  std::atomic<int> attempts_{0};
  base::Chan<protocol::JSONRPCMessage> in_{1};
  std::mutex mu_;
  std::vector<std::string> sent_;
};

protocol::JSONRPCMessage note(std::string method = "session/updated") {
  protocol::JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = std::move(method);
  return m;
}

// connTable holds an open, a closed and a failing connection: "ok", "closed", "failing".
struct connTable {
  ConnectionManager cm;
  std::shared_ptr<fakeConn> ok = std::make_shared<fakeConn>("ok");
  std::shared_ptr<fakeConn> closed = std::make_shared<fakeConn>("closed");
  std::shared_ptr<fakeConn> failing = std::make_shared<fakeConn>("failing");
  base::Error broken = base::New("write: broken pipe");

  connTable() {
    failing->sendErr = broken;
    for (const auto& c : {ok, closed, failing}) cm.Add(c);
    (void)closed->Close();
  }
};

TEST(ConnectionManager, SendToConnectionAndRunOriginReportWhyNothingWasSent) {
  connTable t;
  t.cm.SetRunOrigin("S-ok", "ok");
  t.cm.SetRunOrigin("S-closed", "closed");
  t.cm.SetRunOrigin("S-failing", "failing");
  t.cm.SetRunOrigin("S-gone", "zz");

  struct tc {
    std::string name;
    std::function<base::Error(const protocol::JSONRPCMessage&)> send;
    std::string want;  // empty: sent
  };
  const std::vector<tc> cases = {
      {"to an open connection", [&](auto& m) { return t.cm.SendToConnection("ok", m); }, ""},
      {"to an unknown id", [&](auto& m) { return t.cm.SendToConnection("zz", m); },
       "connection not found: zz"},
      {"to a closed connection", [&](auto& m) { return t.cm.SendToConnection("closed", m); },
       "connection is closed: closed"},
      {"to a failing connection", [&](auto& m) { return t.cm.SendToConnection("failing", m); },
       "write: broken pipe"},
      {"to an open origin", [&](auto& m) { return t.cm.SendToRunOrigin("S-ok", m); }, ""},
      {"to a session without origin", [&](auto& m) { return t.cm.SendToRunOrigin("S-none", m); },
       "no turn origin for session: S-none"},
      {"to an origin never added", [&](auto& m) { return t.cm.SendToRunOrigin("S-gone", m); },
       "connection not found: zz"},
      {"to a closed origin", [&](auto& m) { return t.cm.SendToRunOrigin("S-closed", m); },
       "connection is closed: closed"},
      {"to a failing origin", [&](auto& m) { return t.cm.SendToRunOrigin("S-failing", m); },
       "write: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = t.ok->Sent().size();
    base::Error err = c.send(note(c.name));
    if (c.want.empty()) {
      EXPECT_OK(err);
      ASSERT_EQ(t.ok->Sent().size(), before + 1);
      EXPECT_EQ(t.ok->Sent().back(), c.name);
      continue;
    }
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(t.ok->Sent().size(), before);
  }
  // The connection's own error comes back as it is, not re-worded.
  EXPECT_TRUE(base::Is(t.cm.SendToRunOrigin("S-failing", note()), t.broken));
  EXPECT_EQ(t.closed->Attempts(), 0);
}

TEST(ConnectionManager, FanOutsCountEveryTargetOnce) {
  connTable t;
  t.cm.BindSession("ok", "pair");
  t.cm.BindSession("closed", "pair");
  for (const char* id : {"ok", "closed", "failing", "gone"}) t.cm.BindSession(id, "mixed");
  t.cm.BindSession("ok", "alone");

  // Each fan-out is asked twice: for its counts, then for its number of messages written.
  struct tc {
    std::string name;
    std::function<DeliveryStats()> stats;
    std::function<int64_t()> sent;
    DeliveryStats want;
    bool partial;
  };
  const auto session = [&](std::string name, std::string s, DeliveryStats want, bool partial) {
    return tc{std::move(name), [&t, s] { return t.cm.BroadcastToSessionStats(s, note()); },
              [&t, s] { return t.cm.BroadcastToSession(s, note()); }, want, partial};
  };
  const std::vector<tc> cases = {
      session("a session nobody is bound to", "nobody", DeliveryStats{}, false),
      session("one open and one closed", "pair", DeliveryStats{2, 1, 1, 0}, true),
      session("open, closed, failing and never added", "mixed", DeliveryStats{4, 1, 2, 1}, true),
      session("one open connection", "alone", DeliveryStats{1, 1, 0, 0}, false),
      tc{"every connection", [&] { return t.cm.SendToAllStats(note()); },
         [&] { return t.cm.SendToAll(note()); }, DeliveryStats{3, 1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = t.ok->Sent().size();
    DeliveryStats got = c.stats();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.PartiallyDelivered(), c.partial);
    EXPECT_EQ(c.sent(), c.want.SentCount);
    EXPECT_EQ(t.ok->Sent().size(), before + 2 * static_cast<size_t>(c.want.SentCount));
  }
  EXPECT_EQ(t.closed->Attempts(), 0);
}

TEST(ConnectionManager, PartiallyDeliveredMeansSomeTargetMissedTheMessage) {
  const std::vector<std::pair<DeliveryStats, bool>> cases = {
      {DeliveryStats{}, false},          {DeliveryStats{3, 3, 0, 0}, false},
      {DeliveryStats{3, 2, 1, 0}, true}, {DeliveryStats{3, 2, 0, 1}, true},
      {DeliveryStats{1, 0, 0, 1}, true},
  };
  for (const auto& [st, want] : cases) {
    EXPECT_EQ(st.PartiallyDelivered(), want)
        << st.TargetCount << "/" << st.SentCount << "/" << st.ClosedCount << "/" << st.FailedCount;
  }
}

TEST(ConnectionManager, BindingsAreASetPerSessionThatGoesWithItsLastMember) {
  ConnectionManager cm;
  auto a = std::make_shared<fakeConn>("a");
  cm.Add(a);
  cm.BindSession("a", "S");
  cm.BindSession("a", "S");
  cm.BindSession("b", "S");  // not added: counted, and closed when a fan-out reaches it
  EXPECT_EQ(cm.SessionConnectionCount("S"), 2u);

  cm.UnbindSession("a", "other");  // unknown session
  cm.UnbindSession("c", "S");      // never bound
  EXPECT_EQ(cm.SessionConnectionCount("S"), 2u);
  EXPECT_EQ(cm.BroadcastToSessionStats("S", note()), (DeliveryStats{2, 1, 1, 0}));

  cm.UnbindSession("b", "S");
  cm.UnbindSession("a", "S");  // one unbind undoes both binds
  EXPECT_EQ(cm.SessionConnectionCount("S"), 0u);
  EXPECT_EQ(cm.BroadcastToSessionStats("S", note()), DeliveryStats{});
  EXPECT_EQ(a->Sent().size(), 1u);
  EXPECT_EQ(cm.ActiveConnections(), 1u);

  cm.BindSession("a", "S");  // the session can be bound again
  EXPECT_EQ(cm.BroadcastToSession("S", note()), 1);
}

TEST(ConnectionManager, RemoveDropsEveryReferenceToThatConnectionOnly) {
  ConnectionManager cm;
  auto a = std::make_shared<fakeConn>("a");
  cm.Add(a);
  cm.Add(std::make_shared<fakeConn>("b"));
  cm.BindSession("a", "S1");
  cm.BindSession("b", "S1");
  cm.BindSession("a", "S2");
  cm.SetRunOrigin("S1", "a");
  cm.SetRunOrigin("S2", "b");
  cm.SetRunOrigin("S3", "a");  // an origin bound to no session

  cm.Remove("a");
  EXPECT_EQ(cm.GetConnection("a"), nullptr);
  EXPECT_FALSE(a->IsClosed());
  EXPECT_EQ(cm.ActiveConnections(), 1u);
  EXPECT_EQ(cm.SessionConnectionCount("S1"), 1u);
  EXPECT_EQ(cm.SessionConnectionCount("S2"), 0u);
  EXPECT_FALSE(cm.GetRunOrigin("S1").has_value());
  EXPECT_FALSE(cm.GetRunOrigin("S3").has_value());
  EXPECT_EQ(cm.GetRunOrigin("S2"), "b");
  // The removed origin is no origin at all, not a missing connection.
  EXPECT_EQ(cm.SendToRunOrigin("S1", note()).Text(), "no turn origin for session: S1");
  EXPECT_OK(cm.SendToRunOrigin("S2", note()));
}

// A session's bindings and its run origin are kept in one entry: each goes on its own, and the
// other stays.
TEST(ConnectionManager, ASessionsOriginAndBindingsGoEachOnItsOwn) {
  ConnectionManager cm;
  cm.Add(std::make_shared<fakeConn>("a"));
  cm.Add(std::make_shared<fakeConn>("b"));
  cm.BindSession("a", "S");
  cm.SetRunOrigin("S", "b");
  cm.UnbindSession("a", "S");
  EXPECT_EQ(cm.SessionConnectionCount("S"), 0u);
  EXPECT_EQ(cm.GetRunOrigin("S"), "b") << "the last unbind keeps the origin";
  cm.BindSession("a", "S");
  cm.Remove("b");
  EXPECT_FALSE(cm.GetRunOrigin("S").has_value());
  EXPECT_EQ(cm.SessionConnectionCount("S"), 1u) << "the origin's removal keeps the bindings";
  cm.SetRunOrigin("S", "");
  EXPECT_EQ(cm.GetRunOrigin("S"), "") << "an empty id is an origin";
}

TEST(ConnectionManager, ClearSessionAssociationsKeepsConnections) {
  ConnectionManager cm;
  auto a = std::make_shared<fakeConn>("a");
  cm.Add(a);
  cm.Add(std::make_shared<fakeConn>("b"));
  cm.BindSession("a", "S");
  cm.BindSession("b", "T");
  cm.SetRunOrigin("S", "a");

  cm.ClearSessionAssociations();
  EXPECT_EQ(cm.ActiveConnections(), 2u);
  EXPECT_EQ(cm.SessionConnectionCount("S"), 0u);
  EXPECT_EQ(cm.SessionConnectionCount("T"), 0u);
  EXPECT_FALSE(cm.GetRunOrigin("S").has_value());
  EXPECT_EQ(cm.GetConnection("a"), a);
  EXPECT_EQ(cm.SendToAll(note()), 2);
}

TEST(ConnectionManager, AddReplacesTheConnectionStoredUnderTheSameID) {
  ConnectionManager cm;
  auto first = std::make_shared<fakeConn>("a");
  auto second = std::make_shared<fakeConn>("a");
  cm.Add(first);
  cm.BindSession("a", "S");
  cm.Add(second);
  cm.Add(nullptr);
  EXPECT_EQ(cm.ActiveConnections(), 1u);
  EXPECT_EQ(cm.GetConnection("a"), second);
  EXPECT_FALSE(first->IsClosed());
  // The binding belongs to the id, so the new connection receives the session's messages.
  EXPECT_EQ(cm.BroadcastToSession("S", note()), 1);
  EXPECT_EQ(second->Sent().size(), 1u);
  EXPECT_TRUE(first->Sent().empty());
}

TEST(ConnectionManager, CloseAllClosesEveryConnectionAndEmptiesTheTables) {
  ConnectionManager cm;
  auto a = std::make_shared<fakeConn>("a");
  auto b = std::make_shared<fakeConn>("b");
  // A connection whose close makes its owner remove it, from another thread, as the host does.
  std::atomic<bool> removedInTime{false};
  b->onClose = [&] {
    testsupport::Gate removed;
    std::jthread owner([&] {
      cm.Remove("b");
      removed.Open();
    });
    removedInTime = removed.Wait();
  };
  cm.Add(a);
  cm.Add(b);
  cm.BindSession("a", "S");
  cm.SetRunOrigin("S", "a");

  cm.CloseAll();
  EXPECT_TRUE(a->IsClosed());
  EXPECT_TRUE(b->IsClosed());
  EXPECT_TRUE(removedInTime);
  EXPECT_EQ(cm.ActiveConnections(), 0u);
  EXPECT_EQ(cm.SessionConnectionCount("S"), 0u);
  EXPECT_FALSE(cm.GetRunOrigin("S").has_value());
  EXPECT_EQ(cm.SendToAllStats(note()), DeliveryStats{});
}

// While one target is being written to, the manager stays usable, and the fan-out sees the
// changes made meanwhile: a target removed before its turn is closed, a connection added after
// the fan-out started is not a target.
TEST(ConnectionManager, AFanOutDoesNotHoldTheTableWhileWriting) {
  ConnectionManager cm;
  testsupport::Gate entered, release;
  std::mutex blockedMu;
  std::string blocked;  // the first target written to; it waits for release
  std::atomic<bool> releasedInTime{true};
  const auto firstBlocks = [&](const std::string& id) {
    {
      std::lock_guard g(blockedMu);
      if (!blocked.empty()) return;
      blocked = id;
    }
    entered.Open();
    if (!release.Wait()) releasedInTime = false;
  };
  std::map<std::string, std::shared_ptr<fakeConn>> conns;
  for (const char* id : {"a", "b"}) {
    conns[id] = std::make_shared<fakeConn>(id);
    conns[id]->onSend = firstBlocks;
    cm.Add(conns[id]);
    cm.BindSession(id, "S");
  }

  DeliveryStats got;
  std::jthread fanOut([&] { got = cm.BroadcastToSessionStats("S", note("run.start")); });
  ASSERT_TRUE(entered.Wait());
  std::string other;
  {
    std::lock_guard g(blockedMu);
    other = blocked == "a" ? "b" : "a";
  }
  cm.Remove(other);
  auto late = std::make_shared<fakeConn>("c");
  cm.Add(late);
  cm.BindSession("c", "S");
  EXPECT_OK(cm.SendToConnection("c", note("direct")));
  EXPECT_EQ(cm.SessionConnectionCount("S"), 2u);
  release.Open();
  fanOut.join();

  EXPECT_TRUE(releasedInTime);
  EXPECT_EQ(got, (DeliveryStats{2, 1, 1, 0}));
  EXPECT_EQ(conns[other]->Attempts(), 0);
  EXPECT_EQ(late->Sent(), std::vector<std::string>{"direct"});
}

}  // namespace
}  // namespace quillo::core::connections
