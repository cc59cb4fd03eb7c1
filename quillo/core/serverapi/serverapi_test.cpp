#include "quillo/core/serverapi/serverapi.h"

#include <gtest/gtest.h>

#include <mutex>

#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace quillo::core::serverapi {
namespace {

namespace backendapi = ::quillo::internal::backendapi;
using rer_over::pkg::httpclient::testing::LocalServer;

TEST(NewTest, BaseURLRule) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"  http://127.0.0.1:8080/prefix//  ", true},
      {"HTTPS://example.test", true},
      {"http://user:pw@example.test/p", true},
      {"ftp://example.test", false},
      {"http:///nohost", false},
      {"http://example.test/?a=1", false},
      {"http://example.test/#frag", false},
      {"http://[::1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = New(c.url, nullptr, nullptr);
    EXPECT_EQ(got.has_value(), c.ok) << c.url;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "invalid server API base URL") << c.url;
    }
  }
}

struct Seen {
  std::mutex mu;
  std::string path, query, clientType, cookie, extra, method, body;
};

class fixedCredential : public Credential {
 public:
  void AttachToRequest(httpclient::Request& req) const override { req.Headers.Set("Cookie", "sid=abc"); }
  std::vector<std::pair<std::string, std::string>> GetXHeaders() const override { return {{"X-Extra", "1"}}; }
  std::vector<std::pair<std::string, std::string>> GetQueryParams() const override {
    return {{"x_cc_region", "from-credential"}, {"lang", "zh"}};
  }
};

class ServerAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(seen.mu);
        seen.path = req.path;
        auto q = req.target.find('?');
        seen.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        seen.clientType = req.get_header_value("X-Client-Type");
        seen.cookie = req.get_header_value("Cookie");
        seen.extra = req.get_header_value("X-Extra");
      }
      res.status = status;
      res.set_content(answer, "application/json");
    });
    server.srv().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(seen.mu);
        seen.path = req.path;
        seen.method = req.method;
        seen.body = req.body;
      }
      res.status = status;
      res.set_content(answer, "application/json");
    });
    server.Start();
  }
  std::shared_ptr<Client> client(std::string prefix = "", CredentialProvider cred = nullptr) {
    auto c = New(server.URL(prefix), nullptr, std::move(cred));
    EXPECT_OK(c);
    return c.value_or(nullptr);
  }

  base::Context ctx = base::Context::Background();
  LocalServer server;
  Seen seen;
  int status = 200;
  std::string answer;
};

TEST_F(ServerAPITest, CompactPolicyIsReadFromTheEnvelopeUnderTheBasePath) {
  answer = R"({"v7code":0,"result":"ok","msg":"","data":{"threshold":300000,"model_name":" m1 ","other":1}})";
  auto c = client("/prefix//");
  auto p = c->GetIMCompactPolicy(ctx);
  ASSERT_OK(p);
  EXPECT_EQ(p->Threshold, 300000);
  EXPECT_EQ(p->ModelName, " m1 ");
  EXPECT_EQ(seen.path, "/prefix/api/smartdesk/v1/immemory/compact/policy");
  EXPECT_EQ(seen.clientType, "quillo_perch");
  EXPECT_EQ(seen.query, "");
}

TEST_F(ServerAPITest, PoliciesDataSourcesAndTraceConfigAreReadFromTheEnvelope) {
  answer = R"({"v7code":0,"result":"ok","data":{"enabled":true,"version":1,"tools":["read","grep"]}})";
  auto c = client();
  auto p = c->GetParallelToolsPolicy(ctx);
  ASSERT_OK(p);
  EXPECT_TRUE(p->Enabled);
  EXPECT_EQ(p->Version, 1);
  EXPECT_EQ(p->Tools, (std::vector<std::string>{"read", "grep"}));
  EXPECT_EQ(seen.path, "/api/smartdesk/v1/agent/parallel-tools/policy");

  answer = R"({"v7code":0,"result":"ok","data":{"version":1,"service_name":"svc","envelope_public_key_pem":"K",)"
           R"("envelope_iv":"I","flush_interval":"5s","flush_jitter":"1s","http_timeout":"10s",)"
           R"("clock_sync_interval":"1m","size_trigger_bytes":100,"spill_max_bytes":9000000000}})";
  auto t = c->GetTraceConfig(ctx);
  ASSERT_OK(t);
  EXPECT_EQ(seen.path, "/api/smartdesk/v1/trace/config");
  EXPECT_EQ(t->Version, 1);
  EXPECT_EQ(t->ServiceName, "svc");
  EXPECT_EQ(t->EnvelopePublicKeyPEM, "K");
  EXPECT_EQ(t->EnvelopeIV, "I");
  EXPECT_EQ(t->FlushInterval, "5s");
  EXPECT_EQ(t->ClockSyncInterval, "1m");
  EXPECT_FALSE(t->MaxRetries.has_value()) << "absent max_retries stays unset";
  EXPECT_EQ(t->SizeTriggerBytes, 100);
  EXPECT_EQ(t->SpillMaxBytes, 9000000000);

  answer = R"({"v7code":0,"result":"ok","data":{"version":1,"max_retries":0}})";
  t = c->GetTraceConfig(ctx);
  ASSERT_OK(t);
  EXPECT_EQ(t->MaxRetries, std::optional<int64_t>(0));
  answer = R"({"v7code":0,"result":"ok","data":{"tools":"read"}})";
  EXPECT_FALSE(c->GetParallelToolsPolicy(ctx).has_value());

  answer = R"({"v7code":0,"result":"ok","data":{"academic":true,"macro":false,"other":1}})";
  auto d = c->GetSearchDataSources(ctx);
  ASSERT_OK(d);
  EXPECT_EQ(seen.path, "/api/public/v1/agent-runtime/search/data-sources");
  EXPECT_TRUE(d->Academic);
  EXPECT_FALSE(d->Macro);
  answer = R"({"v7code":0,"result":"ok","data":{"macro":"yes"}})";
  EXPECT_FALSE(c->GetSearchDataSources(ctx).has_value());
}

TEST_F(ServerAPITest, CreateRunPostsTheRunAndReadsItsID) {
  answer = R"({"v7code":0,"result":"ok","data":{"run_id":"77","status":"created","balance":12,"credit_enabled":true}})";
  auto c = client();
  auto got = c->CreateRun(ctx, {.ClientRequestID = "5", .SessionID = "s", .ModelProvider = "quillo", .ModelID = "pro",
                                .AgentInput = R"({"text":"hi"})", .TaskName = "", .ClientType = "quillo_perch"});
  ASSERT_OK(got);
  EXPECT_EQ(got->RunID, "77");
  EXPECT_EQ(got->Status, "created");
  EXPECT_EQ(got->Balance, 12);
  EXPECT_TRUE(got->CreditEnabled);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/public/v1/credits/runs");
  EXPECT_EQ(seen.body, R"({"client_request_id":"5","session_id":"s","model_provider":"quillo","model_id":"pro",)"
                       R"("agent_input":{"text":"hi"},"client_type":"quillo_perch"})");

  answer = R"({"v7code":403001,"result":"CreditInsufficient","msg":"no credit","detail":{"group_id":"9"}})";
  auto refused = c->CreateRun(ctx, {.ClientType = "quillo_perch"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(seen.body, R"({"client_request_id":"","session_id":"","model_provider":"","model_id":"",)"
                       R"("client_type":"quillo_perch"})");
}

TEST_F(ServerAPITest, RegionAndCredentialShapeTheQuery) {
  answer = R"({"v7code":0,"result":"ok","data":{}})";
  auto c = client();
  c->SetXCCRegion("  eu  ");
  ASSERT_OK(c->requestWithLimit(ctx, "GET", "/api/x?b=2&a=1", "/api/x", std::nullopt, 1024));
  EXPECT_EQ(seen.query, "a=1&b=2&x_cc_region=eu");

  auto plain = client();
  ASSERT_TRUE(
      plain->requestWithLimit(ctx, "GET", "/api/x?b=2&a=1", "/api/x", std::nullopt, 1024).has_value());
  EXPECT_EQ(seen.query, "b=2&a=1") << "without region and credential the query is left as given";

  auto withCred = client("", [] { return std::make_shared<fixedCredential>(); });
  withCred->SetXCCRegion("eu");
  ASSERT_OK(withCred->GetIMCompactPolicy(ctx));
  EXPECT_EQ(seen.query, "lang=zh&x_cc_region=from-credential");
  EXPECT_EQ(seen.cookie, "sid=abc");
  EXPECT_EQ(seen.extra, "1");
}

TEST_F(ServerAPITest, FailedAnswers) {
  auto c = client();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::function<void(const base::Error&)> check;
  } cases[] = {
      {"business error at 200", 200, R"({"v7code":10001,"result":"error","msg":"x"})",
       [](const base::Error& err) {
         const auto* e = base::As<backendapi::Error>(err);
         ASSERT_NE(e, nullptr) << err.Text();
         EXPECT_EQ(e->HTTPStatus(), 200);
         EXPECT_EQ(err.Text(), "x");
       }},
      {"zero code that is not ok", 200, R"({"v7code":0,"result":"error","msg":"x"})",
       [](const base::Error& err) { EXPECT_TRUE(base::Is(err, ErrInvalidResponse)) << err.Text(); }},
      {"null data", 200, R"({"v7code":0,"result":"ok","data":null})",
       [](const base::Error& err) { EXPECT_TRUE(base::Is(err, ErrInvalidResponse)) << err.Text(); }},
      {"no data", 200, R"({"v7code":0,"result":"ok"})",
       [](const base::Error& err) { EXPECT_TRUE(base::Is(err, ErrInvalidResponse)) << err.Text(); }},
      {"wrong shape", 200, R"({"v7code":0,"result":"ok","data":{"threshold":"many"}})",
       [](const base::Error& err) { EXPECT_TRUE(base::Is(err, ErrInvalidResponse)) << err.Text(); }},
      {"not JSON", 200, "<html>",
       [](const base::Error& err) { EXPECT_TRUE(base::Is(err, ErrInvalidResponse)) << err.Text(); }},
      {"empty 404", 404, "",
       [](const base::Error& err) {
         const auto* e = base::As<backendapi::HTTPStatusError>(err);
         ASSERT_NE(e, nullptr) << err.Text();
         EXPECT_EQ(e->HTTPStatus(), 404);
       }},
      {"error envelope at 403", 403, R"({"v7code":40301,"result":"PermissionDenied","msg":"m","hint":"h"})",
       [](const base::Error& err) {
         const auto* e = base::As<backendapi::Error>(err);
         ASSERT_NE(e, nullptr) << err.Text();
         EXPECT_EQ(e->HTTPStatus(), 403);
         EXPECT_EQ(err.Text(), "h");
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    status = cs.status;
    answer = cs.body;
    auto p = c->GetIMCompactPolicy(ctx);
    ASSERT_FALSE(p.has_value());
    cs.check(p.error());
  }
}

TEST_F(ServerAPITest, TheLimitIsInclusive) {
  answer = std::string(100, 'a');
  auto c = client();
  EXPECT_OK(c->requestWithLimit(ctx, "GET", "/x", "/x", std::nullopt, 100));
  auto over = c->requestWithLimit(ctx, "GET", "/x", "/x", std::nullopt, 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrResponseTooLarge));
  EXPECT_EQ(over.error().Text(), "API response too large (limit 99 bytes)");
}

TEST_F(ServerAPITest, TransportFailuresAndCancellation) {
  auto dead = New("http://127.0.0.1:1", nullptr, nullptr);
  ASSERT_OK(dead);
  auto r = (*dead)->GetIMCompactPolicy(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrRequestFailed));
  EXPECT_EQ(r.error().Text(), "server API request failed");

  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  auto c = client();
  auto canceled = c->GetIMCompactPolicy(cctx);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error(), base::Canceled) << "the context's own error, not a wrapper";
}

TEST_F(ServerAPITest, ConnectorSkillManifestNameIsOnePathSegment) {
  answer = R"({"v7code":0,"result":"ok","data":{"name":"n","skill_directory":"d",)"
           R"("download":{"download_url":"https://x/y.zip","sha256":"AB","size_bytes":42}}})";
  auto m = client()->GetConnectorSkillManifest(ctx, "a b");
  ASSERT_OK(m);
  EXPECT_EQ(seen.path, "/api/public/v1/connector-skills/a b/manifest");
  EXPECT_EQ(m->Name, "n");
  EXPECT_EQ(m->Directory, "d");
  EXPECT_EQ(m->DownloadURL, "https://x/y.zip");
  EXPECT_EQ(m->SHA256, "AB");
  EXPECT_EQ(m->SizeBytes, 42);
}

}  // namespace
}  // namespace quillo::core::serverapi
