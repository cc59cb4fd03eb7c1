#include "quillo/core/connectors/official.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/connectors/router.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors {
namespace {

using json = nlohmann::json;

std::vector<json> recordsOf(const std::string& path) {
  std::vector<json> out;
  for (const auto& line : base::Split(base::fs::ReadFile(path).value_or(""), "\n")) {
    if (!line.empty()) out.push_back(base::json::Parse(line).value());
  }
  return out;
}

class OfficialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testsupport::FakeMCPHTTPServer::Start({.CountFile = dir.Join("starts"), .RecordFile = record});
    ASSERT_NE(server, nullptr);
  }
  // firstRequest is the path and the headers of the first request the service saw.
  std::string firstRequest(const std::vector<std::string>& headerNames) {
    auto seen = recordsOf(record);
    if (seen.empty()) return "<none>";
    std::string out = base::json::TextMember(seen[0], "path");
    const json& headers = *base::json::FindMember(seen[0], "headers");
    for (const auto& h : headerNames) out += " " + h + "=" + base::json::TextMember(headers, h);
    return out;
  }
  testsupport::TempDir dir{"official-"};
  const std::string record = dir.Join("requests.jsonl");
  std::unique_ptr<testsupport::FakeMCPHTTPServer> server;
};

TEST_F(OfficialTest, EachServiceSendsItsCredentialWhereItsServiceWantsIt) {
  struct Case {
    std::string name, config, want;
  } cases[] = {
      {"amap", R"({"amap_api_key":" k1 "})", "/mcp?key=k1 authorization= accesskey= secretkey="},
      {"baidu_map", R"({"baidu_api_key":"k2"})", "/mcp?ak=k2 authorization= accesskey= secretkey="},
      {"tencent_map", R"({"tencent_map_api_key":"k3"})",
       "/mcp?format=0&key=k3 authorization= accesskey= secretkey="},
      {"mozlen", R"({"mozlen_token":"t4"})", "/mcp authorization=Bearer t4 accesskey= secretkey="},
      {"gangtise", R"({"gangtise_access_key":"a","gangtise_secret_key":"s"})",
       "/mcp authorization= accesskey=a secretkey=s"},
      {"edgeone_makers", "null", "/mcp authorization= accesskey= secretkey="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::Remove(record);
    auto conn =
        NewOfficialMCPConnector(base::Context::Background(), c.name, "o1",
                                base::json::Parse(c.config).value(), server->URL("/mcp"), NopLogger());
    ASSERT_OK(conn);
    EXPECT_EQ(firstRequest({"authorization", "accesskey", "secretkey"}), c.want);
    EXPECT_OK((*conn)->Close());
  }
  // Tencent Map asks for its protocol version.
  (void)base::fs::Remove(record);
  ASSERT_OK(NewOfficialMCPConnector(base::Context::Background(), "tencent_map", "o1",
                                    base::json::Parse(R"({"tencent_map_api_key":"k"})").value(),
                                    server->URL("/mcp"), NopLogger()));
  EXPECT_THAT(base::json::TextMember(recordsOf(record).at(0), "body"),
              ::testing::HasSubstr(R"("protocolVersion":"2025-11-25")"));
}

TEST_F(OfficialTest, AMissingCredentialOrServiceIsReportedByItsLabel) {
  struct Case {
    std::string name, config, err;
  } cases[] = {
      {"amap", "null", "amap connector: config is required"},
      {"amap", "{}", "amap connector: amap_api_key is required"},
      {"amap", R"({"amap_api_key":"  "})", "amap connector: amap_api_key is required"},
      {"amap", R"({"amap_api_key":3})", "amap connector: amap_api_key is required"},
      {"gangtise", R"({"gangtise_access_key":"a"})", "gangtise connector: gangtise_secret_key is required"},
      {"tencent_wj", "{}", "tencent questionnaire connector: tencent_wj_token is required"},
      {"zsxq", R"({"zsxq_api_key":"k"})",
       "zsxq connector: MCP service initialization failed: connect to http mcp server: endpoint is not "
       "configured"},
  };
  for (const auto& c : cases) {
    auto conn = NewOfficialMCPConnector(base::Context::Background(), c.name, "o1",
                                        base::json::Parse(c.config).value(), "", NopLogger());
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Text(), c.err);
  }
}

TEST_F(OfficialTest, TheFinancialConnectorsReadTheirSettingsAndConnectOnlyWhenUsed) {
  struct Case {
    std::string config, err;
  } cases[] = {
      {"null", "wind connector: parse config: config is required"},
      {"{}", "wind connector: wind_api_key is required"},
      {R"({"wind_api_key":5})",
       "wind connector: parse config: unmarshal config: decode windConfig.wind_api_key: want a string, got a "
       "number"},
  };
  for (const auto& c : cases) {
    auto conn = NewWindConnector("w", base::json::Parse(c.config).value(), NopLogger(), {});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.err);
  }
  EXPECT_EQ(NewIfindConnector("i", json::object(), NopLogger(), {}).error().Text(),
            "ifind connector: auth_token is required");

  auto wind = NewWindConnector("w", base::json::Parse(R"({"wind_api_key":"key"})").value(), NopLogger(),
                               {{"stock_data", server->URL("/mcp")}, {"news", server->URL("/mcp")}});
  ASSERT_OK(wind);
  EXPECT_FALSE(base::fs::Exists(dir.Join("starts"))) << "no network call while building";
  ASSERT_NE((*wind)->Health(), nullptr);
  EXPECT_OK((*wind)->Health()->Check(base::Context::Background()));
  EXPECT_EQ(
      base::json::TextMember(*base::json::FindMember(recordsOf(record).at(0), "headers"), "authorization"),
      "Bearer key");
  auto tools = (*wind)->ListTools(base::Context::Background());
  ASSERT_OK(tools);
  EXPECT_EQ(tools->size(), 4u) << "both servers' tools";
  auto echoed = (*wind)->CallTool(base::Context::Background(), "echo", {{"text", "w"}});
  ASSERT_OK(echoed);
  EXPECT_EQ(echoed->Content[0].Text, "echo: w");
  EXPECT_EQ((*wind)->CallTool(base::Context::Background(), "none", nullptr).error().Text(),
            "wind connector: tool \"none\" not found");
  EXPECT_OK((*wind)->Close());
  EXPECT_OK((*wind)->Close());

  auto ifind = NewIfindConnector("i", base::json::Parse(R"({"auth_token":"t"})").value(), NopLogger(), {});
  ASSERT_OK(ifind);
  EXPECT_EQ((*ifind)->Health()->Check(base::Context::Background()).Text(),
            "ifind connector: stock client not found");
  auto down = NewIfindConnector("i", base::json::Parse(R"({"auth_token":"t"})").value(), NopLogger(),
                                {{"stock", "http://127.0.0.1:1/mcp"}});
  ASSERT_OK(down);
  EXPECT_THAT((*down)->Health()->Check(base::Context::Background()).Text(),
              ::testing::StartsWith("ifind connector check failed: "));
}

TEST_F(OfficialTest, TheRouterChecksAnOfficialServiceAtItsConfiguredAddress) {
  auto router = NewRouter(
      {.Log = NopLogger(), .Endpoints = OfficialEndpoints{.Services = {{"yingmi", server->URL("/mcp")}}}});
  auto got = router->Route(base::Context::Background(), {.ID = "y",
                                                         .Name = "yingmi",
                                                         .Type = "official",
                                                         .Config = R"({"yingmi_api_key":"k"})",
                                                         .Action = "check"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Content[0].Text, R"({"connector_id":"y","status":"ok"})");
  EXPECT_EQ(firstRequest({"x-api-key"}), "/mcp x-api-key=k");
}

TEST(EndpointTable, ReadsNamesAndAddresses) {
  EXPECT_EQ(ParseEndpointTable(" amap = https://a/mcp ;tdx=http://t:3001/mcp;;bad; =x"),
            (std::map<std::string, std::string>{{"amap", "https://a/mcp"}, {"tdx", "http://t:3001/mcp"}}));
  EXPECT_TRUE(DefaultOfficialEndpoints().Services.empty()) << "a build names no service unless told to";
}

}  // namespace
}  // namespace quillo::core::connectors
