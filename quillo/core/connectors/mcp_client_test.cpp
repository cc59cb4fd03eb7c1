#include "quillo/core/connectors/mcp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/connectors/http_connector.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// scriptedTransport answers each request the session sends from a function, within Send (as an
// HTTP exchange does); an empty answer leaves the request waiting.
class scriptedTransport final : public MCPTransport {
 public:
  struct state {
    std::mutex mu;
    std::vector<json> sent;
    std::function<std::vector<std::string>(const json&)> answer;
    Deliver deliver;
    Ended ended;
  };
  explicit scriptedTransport(std::shared_ptr<state> s) : s_(std::move(s)) {}
  base::Error Start(Deliver deliver, Ended ended) override {
    s_->deliver = std::move(deliver);
    s_->ended = std::move(ended);
    return {};
  }
  base::Error Send(const base::Context&, std::string message) override {
    json m = base::json::Parse(message).value();
    std::vector<std::string> answers;
    {
      std::lock_guard g(s_->mu);
      s_->sent.push_back(m);
      if (s_->answer) answers = s_->answer(m);
    }
    for (const auto& a : answers) s_->deliver(a);
    return {};
  }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<state> s_;
};

std::string methodOf(const json& m) { return base::json::TextMember(m, "method"); }
std::string idOf(const json& m) {
  const json* id = base::json::FindMember(m, "id");
  return id ? base::json::Marshal(*id) : "";
}
std::string result(const json& req, const std::string& r) {
  return R"({"jsonrpc":"2.0","id":)" + idOf(req) + R"(,"result":)" + r + "}";
}
const json& params(const json& m) {
  static const json none;
  const json* p = base::json::FindMember(m, "params");
  return p ? *p : none;
}

class MCPClientTest : public ::testing::Test {
 protected:
  MCPClientTest() {
    s->answer = [this](const json& m) -> std::vector<std::string> {
      const std::string method = methodOf(m);
      if (method == "initialize")
        return {result(m, R"({"protocolVersion":")" + version + R"(","capabilities":{}})")};
      if (more) return more(m);
      return {};
    };
  }
  base::Result<std::unique_ptr<MCPClientSession>> connect(
      const base::Context& ctx = base::Context::Background()) {
    return MCPClientSession::Connect(ctx, std::make_unique<scriptedTransport>(s),
                                     {.Name = "quillo-app-server", .Version = "1.0.0"});
  }
  std::vector<json> sent() {
    std::lock_guard g(s->mu);
    return s->sent;
  }
  std::shared_ptr<scriptedTransport::state> s = std::make_shared<scriptedTransport::state>();
  std::string version = "2025-06-18";
  std::function<std::vector<std::string>(const json&)> more;
};

TEST_F(MCPClientTest, TheHandshakeAsksForTheDefaultVersionAndAcceptsTheServersChoice) {
  version = "2025-03-26";
  auto session = connect();
  ASSERT_OK(session);
  EXPECT_EQ((*session)->ProtocolVersion(), "2025-03-26");
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(
      base::json::Marshal(out[0]),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"quillo-app-server","version":"1.0.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(base::json::Marshal(out[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  version = "1999-01-01";
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported protocol version \"1999-01-01\"");
}

TEST_F(MCPClientTest, ToolsAreListedPageByPage) {
  more = [](const json& m) -> std::vector<std::string> {
    const std::string cursor = base::json::TextMember(params(m), "cursor");
    if (cursor.empty())
      return {result(m, R"({"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"p2"})")};
    if (cursor == "p2") return {result(m, R"({"tools":[{"name":"b","description":"B"}],"nextCursor":"p3"})")};
    return {result(m, R"({"tools":[{"name":"c"}],"nextCursor":"p3"})")};  // hands its cursor back
  };
  auto session = connect();
  ASSERT_OK(session);
  auto tools = (*session)->ListTools(base::Context::Background());
  ASSERT_OK(tools);
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.Name + "|" + t.Description + "|" + t.InputSchema);
  EXPECT_EQ(names, (std::vector<std::string>{R"(a||{"type":"object"})", "b|B|", "c||"}));
}

TEST_F(MCPClientTest, CallResultsBecomeContentItems) {
  more = [](const json& m) -> std::vector<std::string> {
    if (methodOf(m) != "tools/call") return {};
    EXPECT_EQ(base::json::Marshal(params(m)), R"({"arguments":{},"name":"t"})");
    return {result(
        m,
        R"({"isError":true,"content":[{"type":"text","text":"t"},)"
        R"({"type":"image","data":"aGk=","mimeType":"image/png"},{"type":"audio","data":"YQ==","mimeType":"audio/wav"},)"
        R"({"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain","text":"body"}},)"
        R"({"type":"resource_link","uri":"https://x/y","name":"y"}]})")};
  };
  auto session = connect();
  ASSERT_OK(session);
  auto got = (*session)->CallTool(base::Context::Background(), "t", nullptr);
  ASSERT_OK(got);
  EXPECT_TRUE(got->IsError);
  EXPECT_EQ(got->Content,
            (std::vector<ContentItem>{
                {.Type = "text", .Text = "t"},
                {.Type = "image", .MIMEType = "image/png", .Blob = "aGk="},
                {.Type = "audio", .MIMEType = "audio/wav", .Blob = "YQ=="},
                {.Type = "resource", .Text = "body", .MIMEType = "text/plain", .URI = "file:///a"},
                {.Type = "resource", .Text = "https://x/y", .URI = "https://x/y"}}));
}

TEST_F(MCPClientTest, TheServersRequestsAreAnsweredAndItsErrorsReported) {
  more = [](const json& m) -> std::vector<std::string> {
    if (methodOf(m) != "tools/call") return {};
    return {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
            R"({"jsonrpc":"2.0","id":"s1","method":"ping"})",
            R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})",
            R"({"jsonrpc":"2.0","id":)" + idOf(m) + R"(,"error":{"code":-32602,"message":"bad arguments"}})"};
  };
  auto session = connect();
  ASSERT_OK(session);
  auto got = (*session)->CallTool(base::Context::Background(), "t", {{"x", 1}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "calling \"tools/call\": bad arguments");
  auto* rpc = base::As<MCPRPCError>(got.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32602);
  auto out = sent();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(base::json::Marshal(out[3]), R"({"id":"s1","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(base::json::Marshal(out[4]),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(MCPClientTest, ACancelledCallerStopsWaitingAndTellsTheServer) {
  testsupport::Gate called;
  more = [&](const json& m) -> std::vector<std::string> {
    if (methodOf(m) == "tools/call") called.Open();
    return {};
  };
  auto session = connect();
  ASSERT_OK(session);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Once the call is sent and unanswered, the caller gives up.
    EXPECT_TRUE(called.Wait());
    cancel();
  });
  auto got = (*session)->CallTool(ctx, "slow", nullptr);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "calling \"tools/call\": context canceled");
  auto out = sent();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(
      base::json::Marshal(out[3]),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"context canceled","requestId":2}})");
}

TEST_F(MCPClientTest, TheEndOfTheStreamFailsWaitingAndLaterRequests) {
  auto session = connect();
  ASSERT_OK(session);
  more = [this](const json&) -> std::vector<std::string> {
    s->ended(base::ErrEOF);
    return {};
  };
  auto got = (*session)->Ping(base::Context::Background());
  EXPECT_EQ(got.Text(), "calling \"ping\": connection closed");
  EXPECT_EQ((*session)->Ping(base::Context::Background()).Text(), "calling \"ping\": connection closed");
  EXPECT_OK((*session)->Close());
  EXPECT_EQ((*session)->Ping(base::Context::Background()).Text(), "calling \"ping\": mcp session is closed");
}

// ---- streamable HTTP

std::vector<json> records(const std::string& path) {
  std::vector<json> out;
  for (const auto& line : base::Split(base::fs::ReadFile(path).value_or(""), "\n")) {
    if (!line.empty()) out.push_back(base::json::Parse(line).value());
  }
  return out;
}
std::string header(const json& rec, const std::string& name) {
  return base::json::TextMember(*base::json::FindMember(rec, "headers"), name);
}

TEST(MCPHTTPTransport, KeepsTheSessionItsCookiesAndTheVersionForLaterRequests) {
  testsupport::TempDir dir("mcp-http-");
  for (const std::string mode : {"plain", "sse"}) {
    SCOPED_TRACE(mode);
    const std::string recordFile = dir.Join(mode + ".jsonl");
    auto server = testsupport::FakeMCPHTTPServer::Start({.Mode = mode, .RecordFile = recordFile});
    ASSERT_NE(server, nullptr);
    auto conn = NewHTTPConnector(base::Context::Background(), "h1",
                                 {.Mode = "http",
                                  .Endpoint = server->URL("/mcp?key=old&keep=1"),
                                  .Headers = {{"X-Api-Key", "k"}},
                                  .Query = {{"key", "a b"}}});
    ASSERT_OK(conn);
    auto tools = (*conn)->ListTools(base::Context::Background());
    ASSERT_OK(tools);
    EXPECT_EQ(tools->size(), 2u);
    auto echoed = (*conn)->CallTool(base::Context::Background(), "echo", {{"text", "<x>"}});
    ASSERT_OK(echoed);
    EXPECT_EQ(echoed->Content[0].Text, "echo: <x>");
    EXPECT_OK((*conn)->Close());

    auto seen = records(recordFile);
    ASSERT_EQ(seen.size(), 5u);  // initialize, initialized, tools/list, tools/call, DELETE
    for (const auto& r : seen) {
      EXPECT_EQ(base::json::TextMember(r, "path"), "/mcp?keep=1&key=a+b");
      EXPECT_EQ(header(r, "x-api-key"), "k");
    }
    EXPECT_EQ(header(seen[0], "accept"), "application/json, text/event-stream");
    EXPECT_EQ(header(seen[0], "content-type"), "application/json");
    EXPECT_EQ(header(seen[0], "mcp-session-id"), "");
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(header(seen[i], "mcp-session-id"), "fake-session-1");
      EXPECT_EQ(header(seen[i], "mcp-protocol-version"), "2025-06-18");
      EXPECT_EQ(header(seen[i], "cookie"), "route=r1");
    }
    EXPECT_EQ(base::json::TextMember(seen[4], "method"), "DELETE");
  }
}

TEST(MCPHTTPTransport, AServerThatRefusesIsAnInitialisationErrorNamingTheEndpoint) {
  rer_over::pkg::httpclient::testing::LocalServer srv;
  srv.srv().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  srv.Start();
  auto conn =
      NewHTTPConnector(base::Context::Background(), "h1",
                       {.Mode = "http", .Endpoint = "http://user:pw@" + srv.URL("/mcp?token=s").substr(7)});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(),
            "MCP service initialization failed: connect to http mcp server: calling \"initialize\": POST " +
                srv.URL("/mcp") + ": HTTP 500: boom");
  auto none = NewHTTPConnector(base::Context::Background(), "h2", {.Mode = "http"});
  EXPECT_EQ(none.error().Text(),
            "MCP service initialization failed: connect to http mcp server: endpoint is not configured");
}

TEST(EndpointForLog, LeavesOutUserQueryAndFragment) {
  EXPECT_EQ(EndpointForLog("https://u:p@mcp.example/v1/sse?key=secret#top"), "https://mcp.example/v1/sse");
  EXPECT_EQ(EndpointForLog("http://127.0.0.1:3001/mcp"), "http://127.0.0.1:3001/mcp");
}

}  // namespace
}  // namespace quillo::core::connectors
