#include "quillo/core/connections/connection_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "testsupport/ok.h"

namespace quillo::core::connections {
namespace {

class fakeConn : public transport::Connection {
 public:
  explicit fakeConn(std::string id) : id_(std::move(id)) {}
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  std::string ID() const override { return id_; }
  bool IsClosed() const override { return closed_; }
  base::Chan<protocol::JSONRPCMessage> Receive() const override { return in_; }
  base::Error Send(const protocol::JSONRPCMessage& msg) override {
    if (sendErr) return sendErr;
    std::lock_guard g(mu_);
    sent_.push_back(msg);
    return {};
  }
  size_t SentCount() {
    std::lock_guard g(mu_);
    return sent_.size();
  }
  base::Error sendErr;

 private:
  std::string id_;
  std::atomic<bool> closed_{false};
  base::Chan<protocol::JSONRPCMessage> in_{1};
  std::mutex mu_;
  std::vector<protocol::JSONRPCMessage> sent_;
};

protocol::JSONRPCMessage note() {
  protocol::JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = "session/updated";
  return m;
}

TEST(ConnectionManager, SendToConnectionNamesMissingAndClosedConnections) {
  ConnectionManager cm;
  auto a = std::make_shared<fakeConn>("a");
  cm.Add(a);
  EXPECT_OK(cm.SendToConnection("a", note()));
  EXPECT_EQ(a->SentCount(), 1u);
  EXPECT_EQ(cm.SendToConnection("zz", note()).Text(), "connection not found: zz");
  (void)a->Close();
  EXPECT_EQ(cm.SendToConnection("a", note()).Text(), "connection is closed: a");
  a->sendErr = base::New("broken pipe");
  auto b = std::make_shared<fakeConn>("b");
  b->sendErr = base::New("broken pipe");
  cm.Add(b);
  EXPECT_EQ(cm.SendToConnection("b", note()).Text(), "broken pipe");
}

TEST(ConnectionManager, BroadcastStatsCountSentClosedAndFailed) {
  ConnectionManager cm;
  auto ok = std::make_shared<fakeConn>("ok");
  auto closed = std::make_shared<fakeConn>("closed");
  auto failing = std::make_shared<fakeConn>("failing");
  failing->sendErr = base::New("write: broken pipe");
  for (auto& c : {ok, closed, failing}) cm.Add(c);
  (void)closed->Close();
  for (const char* id : {"ok", "closed", "failing", "gone"}) cm.BindSession(id, "S");

  EXPECT_EQ(cm.BroadcastToSessionStats("S", note()), (DeliveryStats{4, 1, 2, 1}));
  EXPECT_EQ(cm.SendToAllStats(note()), (DeliveryStats{3, 1, 1, 1}));
  EXPECT_EQ(cm.BroadcastToSessionStats("nobody", note()), (DeliveryStats{}));
  EXPECT_EQ(ok->SentCount(), 2u);
}

TEST(ConnectionManager, RemoveDropsBindingsAndRunOriginsOfThatConnectionOnly) {
  ConnectionManager cm;
  cm.Add(std::make_shared<fakeConn>("a"));
  cm.Add(std::make_shared<fakeConn>("b"));
  cm.BindSession("a", "S1");
  cm.BindSession("b", "S1");
  cm.BindSession("a", "S2");
  cm.SetRunOrigin("S1", "a");
  cm.SetRunOrigin("S2", "b");

  cm.Remove("a");
  EXPECT_EQ(cm.Get("a"), nullptr);
  EXPECT_EQ(cm.SessionConnections("S1"), std::vector<std::string>{"b"});
  EXPECT_TRUE(cm.SessionConnections("S2").empty());
  EXPECT_FALSE(cm.GetRunOrigin("S1").has_value());
  EXPECT_EQ(cm.GetRunOrigin("S2"), "b");
}

TEST(ConnectionManager, ClearSessionAssociationsKeepsConnections) {
  ConnectionManager cm;
  cm.Add(std::make_shared<fakeConn>("a"));
  cm.BindSession("a", "S");
  cm.SetRunOrigin("S", "a");
  cm.ClearSessionAssociations();
  EXPECT_TRUE(cm.SessionConnections("S").empty());
  EXPECT_FALSE(cm.GetRunOrigin("S").has_value());
  EXPECT_NE(cm.Get("a"), nullptr);
}

TEST(ConnectionManager, AddReplacesTheSameIDAndCloseAllClosesEverything) {
  ConnectionManager cm;
  auto first = std::make_shared<fakeConn>("a");
  auto second = std::make_shared<fakeConn>("a");
  cm.Add(first);
  cm.Add(second);
  EXPECT_EQ(cm.Get("a"), second);
  cm.BindSession("a", "S");
  cm.CloseAll();
  EXPECT_TRUE(second->IsClosed());
  EXPECT_EQ(cm.Count(), 0u);
  EXPECT_TRUE(cm.SessionConnections("S").empty());
}

}  // namespace
}  // namespace quillo::core::connections
