#include <gtest/gtest.h>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/toolpack/search/datasource/datasource.h"
#include "adk/extagent/toolpack/search/datasource/datasource_testing.h"
#include "base/strings.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::search::datasource {
namespace {

using dstest::Reply;
using dstest::ScriptedService;

std::string metasoItems(std::string_view list, std::string_view items) {
  return R"({"result":"ok","msg":"","data":{")" + std::string(list) + R"(":[)" + std::string(items) + "]}}";
}

TEST(MetasoTest, SendsTheScholarRequestWithOriginAndTheSessionsCredential) {
  ScriptedService svc({{200, metasoItems("scholars", R"({"title":" Paper ","authors":["A","B"],"date":"发表于 2019 年","snippet":"s","link":"https://p/1"})")}});
  const Endpoints addr = svc.Addresses();
  QueryDataSourceTool client{.Credential = std::make_shared<dstest::MarkingCredential>("tok"), .Addresses = &addr};
  auto got = client.QueryMetaso(base::Context::Background(), "search_papers", {{"query", std::string("  a<b  ")}});
  ASSERT_OK(got);
  ASSERT_EQ(svc.Count(), 1u);
  const auto req = svc.Seen()[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/api/smartdesk/v1/web_search");
  EXPECT_EQ(req.Body,
            R"({"engine":"metaso","metaso":{"concise_snippet":false,"include_summary":false,"page":1,"scope":"scholar"},"query":"a\u003cb"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Origin"), svc.Base());
  EXPECT_EQ(req.Header("X-Test-Token"), "tok");
  ASSERT_EQ(got->Rows.size(), 1u);
  EXPECT_EQ(got->Rows[0], R"({"abstract":"s","authors":["A","B"],"title":"Paper","url":"https://p/1","year":2019})");
  EXPECT_EQ(got->Text, R"({"data":[)" + got->Rows[0] + R"(],"message":"found 1 papers","success":true})");
}

// credentialHost is a host whose only service here is the session's credential.
class credentialHost : public common::ContextManager {
 public:
  rer_over::qvoclients::credentials::CredentialPtr GetCredential() override {
    return std::make_shared<dstest::MarkingCredential>("from-session");
  }
  std::string ClientType() override { return ""; }
  void Close() override {}
  std::string GetObjectKey(const std::string&) override { return ""; }
  std::string ID() override { return "id"; }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return ""; }
  std::string SourceType() override { return ""; }
  common::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }
};

TEST(MetasoTest, WithoutACredentialTheHostsIsAttachedAndALongQueryIsCut) {
  ScriptedService svc({{200, metasoItems("organic", "")}});
  const Endpoints addr = svc.Addresses();
  QueryDataSourceTool client{.CtxMgr = std::make_shared<credentialHost>(), .Addresses = &addr};
  std::string query;
  for (int i = 0; i < 150; ++i) query += "字";
  base::Result<QueryResult> got;
  const std::string log = testsupport::CaptureLog(
      [&] { got = client.QueryMetaso(base::Context::Background(), "search_papers", {{"query", query}}); });
  ASSERT_OK(got);
  EXPECT_EQ(got->Text, R"({"data":null,"message":"found 0 papers","success":true})");
  const auto req = svc.Seen()[0];
  EXPECT_EQ(req.Header("X-Test-Token"), "from-session");
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "字";
  EXPECT_NE(req.Body.find(R"("query":")" + cut + R"("})"), std::string::npos) << req.Body;
  EXPECT_EQ(base::Split(log, "[metaso] query truncated to 100 runes").size(), 2u) << log;
}

TEST(MetasoTest, ItemsAreTakenUpToTheLimitCountingUntitledOnes) {
  std::string items;
  for (int i = 0; i < 8; ++i) {
    if (i) items += ",";
    const std::string title = i < 2 ? "  " : "T" + std::to_string(i);
    items += R"({"title":")" + title + R"(","link":"u)" + std::to_string(i) + R"("})";
  }
  ScriptedService svc({{200, R"({"result":"ok","data":{"metaso":{"scholars":[)" + items + R"(]},"scholars":[{"title":"outer"}]}})"}});
  const Endpoints addr = svc.Addresses();
  QueryDataSourceTool client{.Addresses = &addr};
  auto got = client.QueryMetaso(base::Context::Background(), "search_papers",
                                {{"query", std::string("q")}, {"page_size", int64_t(5)}});
  ASSERT_OK(got);
  ASSERT_EQ(got->Rows.size(), 3u);
  EXPECT_NE(got->Rows[0].find(R"("title":"T2")"), std::string::npos);
  EXPECT_NE(got->Rows[2].find(R"("title":"T4")"), std::string::npos);
}

TEST(MetasoTest, YearsAndAuthors) {
  EXPECT_EQ(internal::scanMetasoYear("发表于 2019 年"), 2019);
  EXPECT_EQ(internal::scanMetasoYear("0999-12-01"), std::nullopt);
  EXPECT_EQ(internal::scanMetasoYear("2031"), std::nullopt);
  EXPECT_EQ(internal::scanMetasoYear("12 2030"), 2030);
  EXPECT_EQ(internal::scanMetasoYear("201"), std::nullopt);

  using V = std::vector<std::string>;
  EXPECT_EQ(internal::parseMetasoAuthors(""), std::nullopt);
  EXPECT_EQ(internal::parseMetasoAuthors("null"), std::nullopt);
  EXPECT_EQ(internal::parseMetasoAuthors(R"(["a",""])"), (V{"a", ""}));
  EXPECT_EQ(internal::parseMetasoAuthors(R"([{"name":"a"},{"name":""},{"x":1}])"), (V{"a"}));
  EXPECT_EQ(internal::parseMetasoAuthors(R"("a, b")"), std::nullopt);
  EXPECT_EQ(internal::parseMetasoAuthors(R"([1,2])"), std::nullopt);
}

TEST(MetasoTest, GatewayFailuresAreClassified) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
    std::string category;
    bool retryable;
    std::string label;
  };
  const Case cases[] = {
      {"the business code wins over the JSON-RPC code",
       {404, R"({"detail":{"errcode":-32000,"msg":"upstream code: 4000 未找到相关数据"}})"},
       "metaso request failed: status_code=404, category=no_data", "no_data", true, "no_data"},
      {"invalid params", {400, R"({"detail":{"errcode":-32602,"msg":"bad params"}})"},
       "metaso request failed: status_code=400, category=invalid_request", "invalid_request", false,
       "invalid_request"},
      {"business 503", {502, R"({"detail":{"errcode":-32602,"msg":"Code=503"}})"},
       "metaso request failed: status_code=502, category=retryable", "retryable", true, "retryable"},
      {"another business code", {500, R"({"detail":{"errcode":1,"msg":"code: 4000 other"}})"},
       "metaso request failed: status_code=500, category=unknown_upstream", "unknown_upstream", true,
       "unknown_upstream"},
      {"a JSON-RPC internal error", {500, R"({"detail":{"errcode":-32603,"msg":"x"}})"},
       "metaso request failed: status_code=500, category=retryable", "retryable", true, "retryable"},
      {"another JSON-RPC code", {400, R"({"detail":{"errcode":7,"msg":"decode"}})"},
       "metaso request failed: status_code=400, category=unknown_upstream", "unknown_upstream", true,
       "unknown_upstream"},
      {"errcode 0", {400, R"({"detail":{"errcode":0,"msg":"x"}})"}, "metaso request failed: status_code=400", "",
       false, "http_4xx"},
      {"no errcode", {403, R"({"detail":{"msg":"x"}})"}, "metaso request failed: status_code=403", "", true,
       "http_4xx"},
      {"undecodable body", {502, "<html>bad gateway</html>"}, "metaso request failed: status_code=502", "", true,
       "http_5xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService svc({c.reply});
    const Endpoints addr = svc.Addresses();
    QueryDataSourceTool client{.Addresses = &addr};
    base::Result<QueryResult> got;
    const std::string log = testsupport::CaptureLog(
        [&] { got = client.QueryMetaso(base::Context::Background(), "search_papers", {{"query", std::string("q")}}); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    auto d = base::As<DataSourceError>(got.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Category(), c.category);
    EXPECT_EQ(d->Source, "metaso");
    EXPECT_EQ(IsRetryableError(got.error()), c.retryable);
    EXPECT_EQ(ClassifyDataSourceError(got.error()), c.label);
    EXPECT_EQ(svc.Count(), 1u) << "the gateway is asked once";
    if (c.category.empty()) {
      EXPECT_NE(log.find("[metaso] HTTP " + std::to_string(c.reply.Status) + " for query=\\\"q\\\", body="),
                std::string::npos)
          << log;
    } else {
      EXPECT_NE(log.find("category=" + c.category + ", jsonrpc_code="), std::string::npos) << log;
    }
  }
}

TEST(MetasoTest, AnswersThatAreNotResults) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"result not ok", {200, R"({"result":"fail","msg":"quota"})"}, "[9] metaso error: quota"},
      {"undecodable", {200, "not json"}, "[6] unmarshal metaso response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService svc({c.reply});
    const Endpoints addr = svc.Addresses();
    QueryDataSourceTool client{.Addresses = &addr};
    auto got = client.QueryMetaso(base::Context::Background(), "search_papers", {{"query", std::string("q")}});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
  }
  QueryDataSourceTool client;
  auto blank = client.QueryMetaso(base::Context::Background(), "search_papers", {{"query", std::string(" \t")}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "[3] query is required");
  auto unknown = client.QueryMetaso(base::Context::Background(), "search", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "[5] unknown metaso api: search");
}

}  // namespace
}  // namespace adk::extagent::toolpack::search::datasource
