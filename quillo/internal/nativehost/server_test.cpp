#include "quillo/internal/nativehost/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "quillo/internal/nativehost/nativehost_testing.h"
#include "testsupport/ok.h"

namespace quillo::internal::nativehost {
namespace {

using testing::Frames;
using testing::Lines;

NMInbound inbound(std::string_view json) { return UnmarshalNM(json).value(); }

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(ServerOptions{.Clock = &clock_, .Log = log_.Func()}) {
    frames_ = std::make_shared<Frames>();
    server_.SetStdout(frames_);
  }

  base::FakeClock clock_;
  Lines log_;
  std::shared_ptr<Frames> frames_;
  Server server_;
};

TEST_F(ServerTest, SignsOfLifeConnectTheExtension) {
  EXPECT_FALSE(server_.IsPluginConnected());
  // A pong before any status connects, and says so once.
  server_.HandleMessage(inbound(R"({"type":"pong"})"));
  EXPECT_TRUE(server_.IsPluginConnected());
  EXPECT_TRUE(log_.Has("[NH-HB] plugin reconnected (pong received after disconnect)"));
  server_.HandleMessage(inbound(R"({"type":"pong"})"));
  EXPECT_EQ(log_.All().size(), 1u);
  // Another status leaves the link as it is.
  server_.HandleMessage(inbound(R"({"type":"status","state":"busy"})"));
  EXPECT_TRUE(server_.IsPluginConnected());
  EXPECT_TRUE(log_.Has("[NH-MSG] Plugin status: state=busy"));
  server_.MarkPluginConnected(false);
  server_.HandleMessage(inbound(R"({"type":"status","state":"accepted"})"));
  EXPECT_TRUE(server_.IsPluginConnected());
  EXPECT_TRUE(log_.Has("[NH-MSG] Plugin connected (status: accepted)"));
}

TEST_F(ServerTest, MessagesThatOnlyLog) {
  server_.HandleMessage(inbound(R"({"type":"cdp.event","method":"Page.loadEventFired","session_id":"s"})"));
  server_.HandleMessage(inbound(
      R"({"type":"error","code":"E7","message":"failed: Bearer abc.def see https://x.test/p?token=1","session_id":"s","fatal":true})"));
  server_.HandleMessage(inbound(R"({"type":"mystery"})"));
  server_.HandleMessage(inbound(R"({"type":"cdp.response","id":9,"session_id":"s"})"));
  server_.HandleMessage(inbound(R"({"type":"cdp.response","session_id":"s"})"));
  auto lines = log_.All();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[NH-MSG] cdp.event: method=Page.loadEventFired session=s");
  EXPECT_EQ(lines[1],
            "[NH-MSG] Plugin error: code=E7 message=failed: Bearer [REDACTED] see https://x.test/p session=s "
            "fatal=true");
  EXPECT_EQ(lines[2], "[NH-MSG] Unknown message type: mystery");
  EXPECT_EQ(lines[3], "[NH-MSG] cdp.response: id=9 session=s");
  EXPECT_EQ(lines[4], "[NH-CDP] response for unknown id: 9 (pending_count=0)");
  EXPECT_EQ(lines[5], "[NH-MSG] cdp.response: id=<nil> session=s");
  EXPECT_FALSE(server_.IsPluginConnected());  // an error, even fatal, changes nothing
}

TEST_F(ServerTest, SessionEndFromThePluginIsRecordedAsSentAndLoggedRedacted) {
  server_.HandleMessage(inbound(R"({"type":"session_end","session_id":"never-started","reason":"api_key=sk-1 closed"})"));
  EXPECT_EQ(server_.endedReason("never-started"), "api_key=sk-1 closed");
  EXPECT_TRUE(log_.Has("[NH-MSG] session_end from plugin: session=never-started reason=api_key=[REDACTED] closed"))
;
}

TEST_F(ServerTest, SendsConnectAndSessionStartFrames) {
  ASSERT_OK(server_.SendConnect());
  ASSERT_OK(server_.SendSessionStart("s1", "", "Work"));
  EXPECT_EQ(frames_->Bodies(), (std::vector<std::string>{R"({"type":"connect"})",
                                                           R"({"type":"session_start","session_id":"s1","brief":"Work"})"}));
  frames_->Fail(true);
  EXPECT_EQ(server_.SendConnect().Text(), "write header: broken pipe");
}

// The heartbeat runs on the fake clock: each step waits until the loop sleeps again.
class HeartbeatTest : public ServerTest {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    task_ = std::thread([this, ctx] { server_.StartHeartbeatWithContext(ctx); });
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  }
  void TearDown() override {
    cancel_();
    task_.join();
  }
  // tick moves the clock by d, which must end on a tick, and waits for the next sleep.
  void tick(base::Duration d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  }
  base::CancelFunc cancel_;
  std::thread task_;
};

TEST_F(HeartbeatTest, PingsEveryFifteenSecondsOnlyWhileConnected) {
  tick(std::chrono::seconds(15));
  EXPECT_TRUE(frames_->Bodies().empty());
  server_.MarkPluginConnected(true);
  tick(std::chrono::seconds(15));
  tick(std::chrono::seconds(15));
  EXPECT_EQ(frames_->Bodies(), (std::vector<std::string>{R"({"type":"ping"})", R"({"type":"ping"})"}));
}

TEST_F(HeartbeatTest, AnExtensionSilentForMoreThanAMinuteIsMarkedDisconnected) {
  server_.MarkPluginConnected(true);
  clock_.Advance(std::chrono::seconds(14));
  server_.HandleMessage(inbound(R"({"type":"pong"})"));  // the last sign of life, at 0:14
  tick(std::chrono::seconds(1));                          // 0:15
  tick(std::chrono::seconds(15));                         // 0:30
  tick(std::chrono::seconds(15));                         // 0:45
  tick(std::chrono::seconds(15));                         // 1:00
  clock_.Advance(std::chrono::seconds(14));               // 1:14, exactly 60 s after the pong
  EXPECT_TRUE(server_.IsPluginConnected());
  clock_.Advance(std::chrono::milliseconds(500));  // past the minute, before the next tick
  EXPECT_FALSE(server_.IsPluginConnected());
  EXPECT_FALSE(log_.Has("unresponsive"));
  tick(std::chrono::milliseconds(500));  // 1:15, 61 s after the pong
  auto line = log_.WaitFor("[NH-HB] plugin unresponsive");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[NH-HB] plugin unresponsive (last pong 1m1s ago), marking disconnected");
  const size_t pings = frames_->Bodies().size();
  tick(std::chrono::seconds(15));
  EXPECT_EQ(frames_->Bodies().size(), pings);  // disconnected: no more pings
}

TEST_F(HeartbeatTest, AFailedPingDisconnects) {
  server_.MarkPluginConnected(true);
  frames_->Fail(true);
  tick(std::chrono::seconds(15));
  ASSERT_TRUE(log_.WaitFor("[NH-HB] ping send failed: write header: broken pipe"));
  EXPECT_FALSE(server_.IsPluginConnected());
}

}  // namespace
}  // namespace quillo::internal::nativehost
