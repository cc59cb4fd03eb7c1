// The loopback HTTP interface and the CDP relay, through a started host whose extension is a fake
// at the other end of real pipes; the relay's waits run on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/fmt.h"
#include "quillo/internal/nativehost/embedded.h"
#include "quillo/internal/nativehost/httpserver/http_testing.h"
#include "quillo/internal/nativehost/nativehost_testing.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::internal::nativehost {
namespace {

using httpserver::testing::Client;
using httpserver::testing::Reply;
using httpserver::testing::RequestText;

constexpr std::string_view kUnhealthyTail =
    "; stop browser operations for this run and restore the browser connection before continuing";

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = StartServer(base::Context::Background(),
                            {.PortFile = dir_.Join("nativehost.port"),
                             .Stdout = ext_.Writer(),
                             .ReadMessage = ext_.Reader(),
                             .ServerFactory =
                                 [this] { return std::make_unique<Server>(ServerOptions{.Clock = &clock_, .Log = log_.Func()}); },
                             .Log = log_.Func()});
    ASSERT_OK(host);
    host_ = *host;
    port_ = host_->Port();
    ASSERT_EQ(ext_.Next(), R"({"type":"connect"})");
    ext_.AutoPong(true);
  }
  void TearDown() override {
    if (host_) {
      EXPECT_OK(host_->Stop());
    }
  }

  void accept() {
    ext_.Send(R"({"type":"status","state":"accepted"})");
    ASSERT_TRUE(log_.WaitFor("[NH-MSG] Plugin connected (status: accepted)"));
  }
  std::future<std::optional<Reply>> post(std::string path, std::string body,
                                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return std::async(std::launch::async, [port = port_, path, body, headers] {
      return httpserver::testing::Do(port, "POST", path, body, headers);
    });
  }
  static Reply await(std::future<std::optional<Reply>>& f) {
    EXPECT_EQ(f.wait_for(testsupport::kWaitBound), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r);
    return r.value_or(Reply{});
  }
  // ready relays a first command of the session and answers it, so the session counts as ready.
  void ready(const std::string& sid) {
    auto f = post("/cdp", base::Sprintf(R"({"method":"Target.getTargets","session_id":"%s"})", sid));
    auto start = ext_.Next();
    ASSERT_TRUE(start && base::Contains(*start, R"("type":"session_start")")) << start.value_or("none");
    ext_.Send(base::Sprintf(R"({"type":"status","state":"accepted","session_id":"%s"})", sid));
    auto cmd = ext_.Next();
    ASSERT_TRUE(cmd);
    auto id = UnmarshalNM(*cmd).value().ID.value_or(0);
    ext_.Send(base::Sprintf(R"({"type":"cdp.response","id":%d,"result":{}})", id));
    EXPECT_EQ(await(f).Status, 200);
  }
  int64_t commandID() {
    auto cmd = ext_.Next();
    EXPECT_TRUE(cmd);
    return cmd ? UnmarshalNM(*cmd).value().ID.value_or(0) : 0;
  }

  testing::FakeExtension ext_;
  testsupport::TempDir dir_{"nativehost-"};
  base::FakeClock clock_;
  testing::Lines log_;
  std::shared_ptr<EmbeddedServer> host_;
  int port_ = 0;
};

TEST_F(RelayTest, RelaysACommandAndItsAnswer) {
  EXPECT_EQ(ext_.Raw().substr(0, 22), std::string("\x12\x00\x00\x00", 4) + R"({"type":"connect"})");
  EXPECT_EQ(httpserver::testing::Do(port_, "GET", "/status")->Body, "{\"pluginConnected\":false}\n");
  accept();
  EXPECT_EQ(httpserver::testing::Do(port_, "GET", "/status")->Body, "{\"pluginConnected\":true}\n");

  auto f = post("/cdp", R"({"method":"Browser.getVersion","session_id":"s1"})");
  EXPECT_EQ(ext_.Next(), R"({"type":"session_start","session_id":"s1","brief":"AI 浏览器操作"})");
  ext_.Send(R"({"type":"status","state":"accepted","session_id":"s1"})");
  EXPECT_EQ(ext_.Next(), R"({"type":"cdp.command","session_id":"s1","id":1,"method":"Browser.getVersion"})");
  ext_.Send(R"({"type":"cdp.response","id":1,"session_id":"s1","result":{"v":1}})");
  Reply r = await(f);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header["content-type"], "application/json");
  EXPECT_EQ(r.Body, "{\"id\":1,\"result\":{\"v\":1}}\n");
  EXPECT_TRUE(log_.Has("[NH-MSG] session ready: s1"));

  // A ready session gets no second start; params and brief go as sent, params as a generic object.
  auto g = post("/cdp",
                R"({"method":"Runtime.evaluate","params":{"b":2,"a":"<x>","n":12345678901234567890},"session_id":"s1","group_id":"g","brief":"Look"})");
  EXPECT_EQ(ext_.Next(),
            R"({"type":"cdp.command","session_id":"s1","group_id":"g","id":2,"method":"Runtime.evaluate",)"
            R"("params":{"a":"\u003cx\u003e","b":2,"n":12345678901234567000},"brief":"Look"})");
  ext_.Send(R"({"type":"cdp.response","id":2,"result":{}})");
  EXPECT_EQ(await(g).Body, "{\"id\":2}\n");
}

TEST_F(RelayTest, NoAnswerTimesOutAndLeavesTheSessionUnhealthyUntilItsEnd) {
  accept();
  ready("s1");
  auto f = post("/cdp", R"({"method":"Browser.getVersion","session_id":"s1"})");
  EXPECT_EQ(commandID(), 2);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));  // the heartbeat and the answer's wait
  clock_.Advance(std::chrono::seconds(25));
  Reply r = await(f);
  EXPECT_EQ(r.Status, 504);
  EXPECT_EQ(r.Body,
            "{\"id\":2,\"error\":{\"code\":-32001,\"message\":\"quillo-nmhost: timeout waiting for plugin response: "
            "id=2 method=Browser.getVersion; underlying command may still be running\"}}\n");

  auto again = post("/cdp", R"({"method":"Page.navigate","session_id":"s1"})");
  Reply refused = await(again);
  EXPECT_EQ(refused.Status, 409);
  EXPECT_EQ(refused.Body, "{\"id\":0,\"error\":{\"code\":-32005,\"message\":\"session_unhealthy: response timeout: "
                          "id=2 method=Browser.getVersion" +
                              std::string(kUnhealthyTail) + "\"}}\n");
  ext_.Send(R"({"type":"cdp.response","id":2,"result":{}})");  // too late
  ASSERT_TRUE(log_.WaitFor("[NH-CDP] response for unknown id: 2 (pending_count=0)"));

  auto end = post("/session_end", R"({"session_id":"s1","method":"session_end"})");
  EXPECT_EQ(await(end).Body, "{\"ok\":true}\n");
  EXPECT_EQ(ext_.Next(), R"({"type":"session_end","session_id":"s1","reason":"session_complete"})");
  ready("s1");  // started anew, and healthy
}

TEST_F(RelayTest, AnUnconfirmedStartTimesOut) {
  accept();
  auto f = post("/cdp", R"({"method":"Browser.getVersion"})");
  const std::string sid = base::Sprintf("session-%d", internal::UnixNanos(clock_.Now()));
  EXPECT_EQ(ext_.Next(), R"({"type":"session_start","session_id":")" + sid + R"(","brief":"AI 浏览器操作"})");
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));  // the heartbeat and the readiness wait
  clock_.Advance(std::chrono::seconds(10));
  Reply r = await(f);
  EXPECT_EQ(r.Status, 504);
  EXPECT_EQ(r.Body,
            "{\"id\":1,\"error\":{\"code\":-32002,\"message\":\"quillo-nmhost: timeout waiting for session ready\"}}\n");
  // The start is forgotten: the next command of that session starts it again.
  auto g = post("/cdp", R"({"method":"Browser.getVersion","session_id":")" + sid + "\"}");
  EXPECT_EQ(ext_.Next(), R"({"type":"session_start","session_id":")" + sid + R"(","brief":"AI 浏览器操作"})");
  ext_.Send(R"({"type":"status","state":"accepted","session_id":")" + sid + "\"}");
  EXPECT_EQ(commandID(), 2);
  ext_.Send(R"({"type":"cdp.response","id":2,"result":{}})");
  EXPECT_EQ(await(g).Status, 200);
}

TEST_F(RelayTest, ThePluginEndingASessionFailsItsPendingCommands) {
  accept();
  ready("s1");
  std::vector<std::future<std::optional<Reply>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(post("/cdp", R"({"method":"Page.reload","session_id":"s1"})"));
  std::set<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.insert(commandID());
  EXPECT_EQ(ids, (std::set<int64_t>{2, 3, 4}));
  ext_.Send(R"({"type":"session_end","session_id":"s1","reason":"r"})");
  std::set<int64_t> answered;
  for (auto& f : waiting) {
    Reply r = await(f);
    EXPECT_EQ(r.Status, 200);
    auto id = base::record::Decode<CDPResponse>(r.Body).value().ID;
    answered.insert(id);
    EXPECT_EQ(r.Body, base::Sprintf("{\"id\":%d,\"error\":{\"code\":-32003,\"message\":\"session ended by plugin: r\"}}\n", id));
  }
  EXPECT_EQ(answered, ids);
  auto later = post("/cdp", R"({"method":"Page.reload","session_id":"s1"})");
  EXPECT_EQ(await(later).Body, "{\"id\":0,\"error\":{\"code\":-32003,\"message\":\"session ended by plugin: r\"}}\n");
  EXPECT_EQ(host_->Server()->pendingCount(), 0u);
}

TEST_F(RelayTest, HealthCheckFailuresMarkTheSessionUnhealthyButAUserStopDoesNot) {
  accept();
  struct Case {
    std::string method, error;
    bool unhealthy;
  } cases[] = {
      {"Browser.getVersion", R"({"code":-32000,"message":"user_stop"})", false},
      {"Page.navigate", R"({"code":-32000,"message":"boom"})", false},
      {"Browser.getVersion", R"("boom")", true},
  };
  int n = 0;
  for (const auto& k : cases) {
    const std::string sid = "h" + std::to_string(n++);
    ready(sid);
    auto f = post("/cdp", base::Sprintf(R"({"method":"%s","session_id":"%s"})", k.method, sid));
    const int64_t id = commandID();
    ext_.Send(base::Sprintf(R"({"type":"cdp.response","id":%d,"error":%s})", id, k.error));
    Reply r = await(f);
    EXPECT_EQ(r.Status, 200) << k.error;
    auto got = base::record::Decode<CDPResponse>(r.Body).value();
    EXPECT_EQ(got.ID, id);
    ASSERT_TRUE(got.Error);
    auto next = post("/cdp", base::Sprintf(R"({"method":"Page.reload","session_id":"%s"})", sid));
    if (k.unhealthy) {
      EXPECT_EQ(await(next).Body,
                base::Sprintf("{\"id\":0,\"error\":{\"code\":-32005,\"message\":\"session_unhealthy: health check "
                              "failed: id=%d method=Browser.getVersion code=-1 message=boom%s\"}}\n",
                              id, kUnhealthyTail));
    } else {
      const int64_t nextID = commandID();
      ext_.Send(base::Sprintf(R"({"type":"cdp.response","id":%d,"result":{}})", nextID));
      EXPECT_EQ(await(next).Status, 200) << k.error;
    }
  }
}

TEST_F(RelayTest, AcceptancesWithoutSessionConfirmTheOldestStartFirst) {
  accept();
  auto a = post("/cdp", R"({"method":"Browser.getVersion","session_id":"a"})");
  EXPECT_EQ(ext_.Next(), R"({"type":"session_start","session_id":"a","brief":"AI 浏览器操作"})");
  auto b = post("/cdp", R"({"method":"Browser.getVersion","session_id":"b"})");
  EXPECT_EQ(ext_.Next(), R"({"type":"session_start","session_id":"b","brief":"AI 浏览器操作"})");
  ext_.Send(R"({"type":"status","state":"accepted"})");
  EXPECT_EQ(ext_.Next(), R"({"type":"cdp.command","session_id":"a","id":1,"method":"Browser.getVersion"})");
  // The start is confirmed before it is logged: the command it lets go may come first.
  EXPECT_TRUE(log_.WaitFor("[NH-MSG] session ready (legacy, no session_id): a"));
  ext_.Send(R"({"type":"status","state":"accepted"})");
  EXPECT_EQ(ext_.Next(), R"({"type":"cdp.command","session_id":"b","id":2,"method":"Browser.getVersion"})");
  ext_.Send(R"({"type":"cdp.response","id":1,"result":{"v":"a"}})");
  ext_.Send(R"({"type":"cdp.response","id":2,"result":{"v":"b"}})");
  EXPECT_EQ(await(a).Body, "{\"id\":1,\"result\":{\"v\":\"a\"}}\n");
  EXPECT_EQ(await(b).Body, "{\"id\":2,\"result\":{\"v\":\"b\"}}\n");
}

TEST_F(RelayTest, RequestsRefusedBeforeTheRelay) {
  const std::string big = R"({"method":"Browser.getVersion","params":{"x":")" + std::string(1 << 20, 'a') + "\"}}";
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"HEAD", "/status", "", 405, ""},
      {"GET", "/cdp", "", 405, "method not allowed\n"},
      {"POST", "/status", "", 405, "method not allowed\n"},
      {"GET", "/session_end", "", 405, "method not allowed\n"},
      {"POST", "/cdp", "", 400, "bad request: EOF\n"},
      {"POST", "/cdp", R"({"method":)", 400, "bad request: unexpected EOF\n"},
      {"POST", "/cdp", "{x", 400, "bad request: invalid character 'x' looking for beginning of object key string\n"},
      {"POST", "/cdp", R"({"method":"M","params":[1]})", 400,
       "bad request: decode CDPRequest.params: want an object, got an array\n"},
      {"POST", "/cdp", big, 400, "bad request: http: request body too large\n"},
      {"POST", "/cdp", R"({"params":{}} trailing)", 400, "method is required\n"},
      {"POST", "/session_end", R"({"reason":"x"})", 400, "session_id is required\n"},
      {"GET", "/other", "", 404, "404 page not found\n"},
      {"POST", "/cdp", R"({"method":"Browser.getVersion","session_id":"s"})", 503,
       "{\"id\":0,\"error\":{\"code\":-32004,\"message\":\"plugin not connected\"}}\n"},
  };
  for (const auto& k : cases) {
    auto r = httpserver::testing::Do(port_, k.method, k.path, k.body);
    ASSERT_TRUE(r) << k.method << " " << k.path;
    EXPECT_EQ(r->Status, k.status) << k.method << " " << k.path << " " << k.body.substr(0, 40);
    if (k.method != "HEAD") {
      EXPECT_EQ(r->Body, k.reply) << k.method << " " << k.path << " " << k.body.substr(0, 40);
    }
  }
  EXPECT_TRUE(log_.Has("[NH-CDP] rejected: plugin not connected"));
  // None of them reached the extension; the next frame is this session end's.
  EXPECT_EQ(httpserver::testing::Do(port_, "POST", "/session_end", R"({"session_id":"z","reason":"done"})")->Body,
            "{\"ok\":true}\n");
  EXPECT_EQ(ext_.Next(), R"({"type":"session_end","session_id":"z","reason":"done"})");
}

TEST_F(RelayTest, WebPagesAndForeignHostNamesAreRefusedBeforeAnythingIsRelayed) {
  accept();
  const std::string cmd = R"({"method":"Browser.getVersion","session_id":"s1"})";
  const std::string port = std::to_string(port_);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Origin", "https://evil.example"}, {"Origin", "null"}, {"Host", "evil.example:" + port},
           {"Host", "127.0.0.1:1"}, {"Host", "127.0.0.1"}}) {
    Client c(port_);
    const bool host = name == "Host";
    std::string req = RequestText(port_, "POST", "/cdp", cmd, {{name, value}}, /*withHost=*/!host);
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r) << name << ": " << value;
    EXPECT_EQ(r->Status, 403) << name << ": " << value;
    EXPECT_EQ(r->Body, "forbidden\n");
    auto end = httpserver::testing::Do(port_, "POST", "/session_end", R"({"session_id":"s1"})", {{"Origin", "x"}});
    EXPECT_EQ(end->Status, 403);
  }
  EXPECT_TRUE(log_.Has("[NH-HTTP] refused POST /cdp: origin=\"https://evil.example\" host=\"127.0.0.1:" + port + "\""));
  // The loopback names get through; the first frame after all the refusals is this start.
  Client c(port_);
  ASSERT_TRUE(c.Send(RequestText(port_, "POST", "/cdp", cmd, {{"Host", "LOCALHOST:" + port}}, false)));
  EXPECT_EQ(ext_.Next(), R"({"type":"session_start","session_id":"s1","brief":"AI 浏览器操作"})");
  ext_.Send(R"({"type":"status","state":"accepted","session_id":"s1"})");
  EXPECT_EQ(commandID(), 1);
  ext_.Send(R"({"type":"cdp.response","id":1,"result":{}})");
  EXPECT_EQ(c.Read()->Status, 200);
}

TEST_F(RelayTest, ACallerThatLeavesFreesItsPendingEntry) {
  accept();
  ready("s1");
  {
    Client c(port_);
    ASSERT_TRUE(c.Send(RequestText(port_, "POST", "/cdp", R"({"method":"Page.reload","session_id":"s1"})")));
    EXPECT_EQ(commandID(), 2);
    EXPECT_EQ(host_->Server()->pendingCount(), 1u);
  }
  ASSERT_TRUE(log_.WaitFor("[NH-CDP] caller disconnected: id=2 method=Page.reload session=s1"));
  EXPECT_EQ(host_->Server()->pendingCount(), 0u);
  ext_.Send(R"({"type":"cdp.response","id":2,"result":{}})");
  EXPECT_TRUE(log_.WaitFor("[NH-CDP] response for unknown id: 2 (pending_count=0)"));
}

}  // namespace
}  // namespace quillo::internal::nativehost
