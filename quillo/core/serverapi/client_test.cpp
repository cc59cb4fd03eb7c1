// The client core and its endpoint families against a fake backend on 127.0.0.1: what each call
// sends, what it makes of the answers, and what it refuses to send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fs.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/outbound/outbound.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::serverapi {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

// clientExchange is one request as the fake backend saw it.
struct clientExchange {
  std::string method, path, query, body;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class clientMetrics : public telemetry::Recorder {
 public:
  void AddCounter(std::string_view name, double, const std::vector<std::string>& labels) override {
    std::lock_guard g(mu);
    counters.push_back(std::string(name) + " " + join(labels));
  }
  void ObserveHistogram(std::string_view, double, const std::vector<std::string>&) override {
    std::lock_guard g(mu);
    ++histograms;
  }
  void SetGauge(std::string_view, double, const std::vector<std::string>&) override {}
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  std::mutex mu;
  std::vector<std::string> counters;
  int histograms = 0;
};

class ClientCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu);
        // The target as sent: the server's path is already unescaped. A gzip body arrives
        // inflated (the server inflates what says Content-Encoding gzip).
        clientExchange x{req.method, req.target, "", req.body, req.headers};
        if (auto q = req.target.find('?'); q != std::string::npos) {
          x.path = req.target.substr(0, q);
          x.query = req.target.substr(q + 1);
        }
        seen.push_back(std::move(x));
      }
      res.status = status;
      res.set_content(answer, "application/json");
    };
    server.srv().Get(".*", handler);
    server.srv().Post(".*", handler);
    server.srv().Put(".*", handler);
    server.srv().Patch(".*", handler);
    server.srv().Delete(".*", handler);
    server.Start();
  }
  std::shared_ptr<Client> client(CredentialProvider cred = nullptr) {
    auto c = New(server.URL(""), nullptr, std::move(cred));
    EXPECT_OK(c);
    return c.value_or(nullptr);
  }
  size_t calls() {
    std::lock_guard g(mu);
    return seen.size();
  }
  clientExchange last() {
    std::lock_guard g(mu);
    return seen.empty() ? clientExchange{} : seen.back();
  }

  base::Context ctx = base::Context::Background();
  LocalServer server;
  std::mutex mu;
  std::vector<clientExchange> seen;
  int status = 200;
  std::string answer = R"({"v7code":0,"result":"ok","msg":"","data":{}})";
};

TEST_F(ClientCoreTest, RunMetadataBecomesRunHeadersWithAFreshRequestIDEachTime) {
  auto c = client();
  auto rctx = adk::sandbox::runmeta::WithMetadata(ctx, {.SessionID = "s1", .RunID = "r1", .RequestID = "caller"});
  ASSERT_OK(c->GetIMCompactPolicy(rctx));
  ASSERT_OK(c->GetIMCompactPolicy(rctx));
  answer = "data: {}\n\n";
  auto stream = c->SubscribeCompletion(rctx, "s1");
  ASSERT_OK(stream);
  while (stream->Events.Recv(ctx)) {
  }
  std::vector<clientExchange> got;
  {
    std::lock_guard g(mu);
    got = seen;
  }
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> ids;
  for (const auto& x : got) {
    SCOPED_TRACE(x.path);
    EXPECT_EQ(x.header("X-Cc-Session-ID"), "s1");
    EXPECT_EQ(x.header("X-Cc-Run-ID"), "r1");
    const std::string id = x.header("X-Request-Id");
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(id, "caller");
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(got[0].header("X-Client-Type"), "quillo_perch");
  EXPECT_EQ(got[2].header("X-Client-Type"), "") << "the stream is not an API call";

  // Without run metadata no run header is made up.
  answer = R"({"v7code":0,"result":"ok","msg":"","data":{}})";
  ASSERT_OK(c->GetIMCompactPolicy(ctx));
  EXPECT_EQ(last().header("X-Request-Id"), "");
  EXPECT_EQ(last().header("X-Cc-Session-ID"), "");
}

// Requests below the agent-runtime path are signed over the bytes sent; others are not.
TEST_F(ClientCoreTest, RecommendationsGoToASignedPath) {
  auto savedAK = quillo::internal::buildinfo::AgentRuntimeAccessKey;
  auto savedSK = quillo::internal::buildinfo::AgentRuntimeSecretKey;
  quillo::internal::buildinfo::AgentRuntimeAccessKey = [] { return "ak"; };
  quillo::internal::buildinfo::AgentRuntimeSecretKey = [] { return "sk"; };
  quillo::internal::outbound::SetSigner(
      [](rer_over::pkg::httpclient::core::Request& req, quillo::internal::outbound::Body body, const auto&) {
        req.Headers.Set("Authorization", "signed:" + std::string(body.value_or("<none>")));
        return base::Error{};
      });
  answer = R"({"code":0,"msg":"","data":["q1"]})";
  auto got = client()->GenerateRecommendations(ctx, {.SessionID = "s", .RunID = "r", .UserQuery = "u", .Answer = "a"});
  const clientExchange rec = last();
  answer = R"({"v7code":0,"result":"ok","data":{}})";
  ASSERT_OK(client()->GetIMCompactPolicy(ctx));
  const clientExchange other = last();
  quillo::internal::outbound::SetSigner(nullptr);
  quillo::internal::buildinfo::AgentRuntimeAccessKey = savedAK;
  quillo::internal::buildinfo::AgentRuntimeSecretKey = savedSK;

  ASSERT_OK(got);
  EXPECT_EQ(*got, std::vector<std::string>{"q1"});
  EXPECT_EQ(rec.body, R"({"session_id":"s","run_id":"r","user_query":"u","answer":"a"})");
  EXPECT_EQ(rec.header("Authorization"), "signed:" + rec.body);
  EXPECT_EQ(other.header("Authorization"), "");
}

TEST_F(ClientCoreTest, ReportLogsIsGzippedUnmeteredAndDumped) {
  auto dir = base::fs::MakeTempDir("serverapi-dump-");
  ASSERT_OK(dir);
  const std::string dump = *dir + "/dump.txt";
  auto metrics = std::make_shared<clientMetrics>();
  auto c = client();
  c->SetTelemetryRecorder(metrics);
  answer = R"({"v7code":0,"result":"ok","data":{"batch_id":"b1","accepted":2,"disabled":true}})";
  LogBatchRequest batch{.SchemaVersion = "1", .BatchID = "b1", .Seq = 7, .Lines = {{.Ts = "t", .Level = "info", .Msg = "m"}}};
  {
    testsupport::ScopedEnv env("QUILLO_SERVERAPI_DUMP_FILE", dump.c_str());
    auto got = c->ReportLogs(ctx, batch);
    ASSERT_OK(got);
    EXPECT_EQ(got->Accepted, 2);
    EXPECT_TRUE(got->Disabled);
  }
  const clientExchange x = last();
  EXPECT_EQ(x.path, "/api/logs/v1/app-server/logs");
  EXPECT_EQ(x.header("Content-Encoding"), "gzip");
  EXPECT_EQ(x.header("Content-Type"), "application/json");
  const std::string sent = x.body;
  EXPECT_EQ(sent,
            R"({"schema_version":"1","batch_id":"b1","source":"","instance_id":"","boot_id":"","seq":7,)"
            R"("app":{"version":"","commit":"","platform":""},"lines":[{"ts":"t","level":"info","msg":"m"}]})");
  {
    std::lock_guard g(metrics->mu);
    EXPECT_TRUE(metrics->counters.empty());
    EXPECT_EQ(metrics->histograms, 0);
  }

  auto text = base::fs::ReadFile(dump);
  ASSERT_OK(text);
  EXPECT_EQ(text->rfind("=== ", 0), 0u) << *text;
  const size_t head = text->find('\n');
  const std::string first = text->substr(0, head);
  EXPECT_NE(first.find(" POST /api/logs/v1/app-server/logs gzip ("), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(")")) << first;
  EXPECT_EQ(text->substr(head + 1), "request:  " + sent + "\nresponse: " + answer + "\n\n");
  EXPECT_EQ(std::count(text->begin(), text->end(), '='), 3 + std::count(answer.begin(), answer.end(), '='));
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A dump that cannot be written changes nothing for the upload.
  {
    testsupport::ScopedEnv env("QUILLO_SERVERAPI_DUMP_FILE", (*dir + "/no/such/dir/dump.txt").c_str());
    EXPECT_OK(c->ReportLogs(ctx, batch));
  }
  // Unset, nothing is written.
  const size_t before = base::fs::ReadFile(dump).value_or("").size();
  {
    testsupport::ScopedEnv env("QUILLO_SERVERAPI_DUMP_FILE", nullptr);
    EXPECT_OK(c->ReportLogs(ctx, batch));
  }
  EXPECT_EQ(base::fs::ReadFile(dump).value_or("").size(), before);
  (void)base::fs::RemoveAll(*dir);
}

TEST_F(ClientCoreTest, DataMustBePresentAndNotNull) {
  auto c = client();
  answer = R"({"v7code":0,"result":"ok","data":{}})";
  auto zero = c->GetTraceConfig(ctx);
  ASSERT_OK(zero);
  EXPECT_EQ(zero->Version, 0);
  EXPECT_FALSE(zero->MaxRetries.has_value());
  for (const char* a : {R"({"v7code":0,"result":"ok","data":null})", R"({"v7code":0,"result":"ok","data": null })",
                        R"({"v7code":0,"result":"ok"})"}) {
    answer = a;
    auto got = c->GetTraceConfig(ctx);
    ASSERT_FALSE(got.has_value()) << a;
    EXPECT_EQ(got.error(), ErrInvalidResponse) << a;
  }
}

// The recommendation limits count code points and the encoded body; a refused request is unsent.
TEST_F(ClientCoreTest, RecommendationLimitsAndAnswers) {
  auto c = client();
  const std::string han = "\xe5\xad\x97";  // one code point, three bytes
  std::string q4000;
  for (int i = 0; i < 4000; ++i) q4000 += han;
  struct Case {
    const char* name;
    std::string query, answerText, sessionID;
    bool sent;
  };
  const std::string sessionFill(262144 - 59, 's');  // the encoded body is then exactly 256 KiB
  const std::vector<Case> limits = {
      {"4,000 code points of query", q4000, "a", "", true},
      {"4,001", q4000 + "x", "a", "", false},
      {"32,000 of answer", "q", std::string(32000, 'a'), "", true},
      {"32,001 of answer", "q", std::string(32001, 'a'), "", false},
      {"exactly 256 KiB encoded", "q", "a", sessionFill, true},
      {"one byte over 256 KiB", "q", "a", sessionFill + "s", false},
  };
  answer = R"({"code":0,"msg":"","data":[]})";
  for (const Case& cs : limits) {
    SCOPED_TRACE(cs.name);
    const size_t before = calls();
    auto got = c->GenerateRecommendations(
        ctx, {.SessionID = cs.sessionID, .UserQuery = cs.query, .Answer = cs.answerText});
    EXPECT_EQ(calls(), before + (cs.sent ? 1 : 0));
    if (cs.sent) {
      EXPECT_OK(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrRecommendationLimits)) << got.error().Text();
    }
  }

  struct Answer {
    const char* body;
    std::optional<std::vector<std::string>> want;
    base::Error err;
  };
  const std::vector<Answer> answers = {
      {R"({"code":0,"msg":"","data":["a","b"]})", std::vector<std::string>{"a", "b"}, {}},
      {R"({"code":0,"msg":"","data":[]})", std::vector<std::string>{}, {}},
      {R"({"code":0,"msg":"","data":null})", std::vector<std::string>{}, {}},
      {R"({"code":0,"data":[]})", std::nullopt, ErrInvalidResponse},
      {R"({"code":0,"msg":""})", std::nullopt, ErrInvalidResponse},
      {R"({"code":7,"msg":"no","data":[]})", std::nullopt, ErrRequestFailed},
      {R"({"code":0,"msg":"","data":[1]})", std::nullopt, ErrInvalidResponse},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.body);
    answer = a.body;
    auto got = c->GenerateRecommendations(ctx, {.UserQuery = "q", .Answer = "a"});
    if (a.want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *a.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), a.err);
    }
  }
}

// Ids and page paths stay inside their place in the path; what would leave it is refused unsent.
TEST_F(ClientCoreTest, PathsOfIdsAndPages) {
  auto c = client();
  answer = R"({"v7code":0,"result":"ok","data":{"path":"p"}})";
  ASSERT_OK(c->GetMemoryPage(ctx, "x", " /notes/a b/c.md/ ", false));
  EXPECT_EQ(last().path, "/api/public/v1/agents/x/memory/pages/notes/a%20b/c.md");
  EXPECT_EQ(last().query, "keep_source_anchors=true");

  struct Refused {
    const char* name;
    std::function<base::Error()> call;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {"a climbing page path", [&] { return c->GetMemoryPage(ctx, "x", "../../sessions/1", false).error(); },
       "invalid server API path"},
      {"a dot part", [&] { return c->DeleteMemoryPage(ctx, "x", "a/./b").error(); }, "invalid server API path"},
      {"an empty page path", [&] { return c->PatchMemoryPage(ctx, "x", " / ", {}).error(); },
       "invalid server API path"},
      {"an agent id with a slash", [&] { return c->ListMemoryPages(ctx, "../x").error(); },
       "invalid server API path"},
      {"a dot agent id", [&] { return c->GetMemoryStatus(ctx, "..").error(); }, "invalid server API path"},
      {"a session id with a slash", [&] { return c->GetSessionTitle(ctx, "a/../b").error(); },
       "invalid session ID: \"a/../b\""},
      {"a dot session id", [&] { return c->SubscribeCompletion(ctx, "..").error(); }, "invalid session ID: \"..\""},
      {"a skill name with a slash", [&] { return c->GetConnectorSkillManifest(ctx, "a/b").error(); },
       "invalid server API path"},
      {"app id 0", [&] { return c->GetApp(ctx, "0").error(); }, "invalid app id"},
      {"app id not decimal", [&] { return c->GetApp(ctx, "1a").error(); }, "invalid app id"},
      {"app id over 64 bits", [&] { return c->GetApp(ctx, "18446744073709551616").error(); }, "invalid app id"},
  };
  const size_t before = calls();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call().Text(), r.text);
  }
  EXPECT_EQ(calls(), before);

  answer = R"({"v7code":0,"result":"ok","data":{"id":"12","app_type":3,"app_status":-1}})";
  auto app = c->GetApp(ctx, "012");
  ASSERT_OK(app);
  EXPECT_EQ(last().path, "/api/public/v1/aiapps/012");
  EXPECT_EQ(app->AppType, 3);
  EXPECT_EQ(app->AppStatus, -1);
}

// One table of the endpoints: method, path and query, body, and what the answer gives.
TEST_F(ClientCoreTest, EndpointWireForms) {
  auto c = client();
  struct Case {
    const char* name;
    std::string answer;
    std::function<base::Error()> call;
    std::string want;  // "METHOD path?query body"
  };
  const std::string okEmpty = R"({"v7code":0,"result":"ok","data":{}})";
  const std::vector<Case> cases = {
      {"memory status", R"({"v7code":0,"result":"ok","data":{"memory_enabled":true}})",
       [&]() -> base::Error {
         auto s = c->GetMemoryStatus(ctx, "default");
         if (!s) return s.error();
         return s->MemoryEnabled ? base::Error() : base::New("not enabled");
       },
       "GET /api/public/v1/agents/default/memory/status "},
      {"published manifest", R"({"v7code":0,"result":"ok","data":{"digest":"d","files":[{"path":"a","size":1}]}})",
       [&]() -> base::Error {
         auto m = c->GetPublishedMemoryManifest(ctx);
         if (!m) return m.error();
         return *m && (*m)->Digest == "d" && (*m)->Files.size() == 1 ? base::Error() : base::New("wrong manifest");
       },
       "GET /api/public/v1/memory/manifest?published=true "},
      {"pull", okEmpty,
       [&] {
         auto v = c->PullMemory(ctx, {.Paths = {"a"}});
         return v ? base::Error() : v.error();
       },
       R"(POST /api/public/v1/memory/pull {"manifest":null,"paths":["a"]})"},
      {"release", R"({"v7code":0,"result":"ok","data":{"released":true}})",
       [&] { return c->ReleaseMemoryWriterLease(ctx, {.OwnershipToken = "t"}); },
       R"(POST /api/public/v1/memory/lease/release {"ownership_token":"t"})"},
      {"settings, both off", R"({"v7code":0,"result":"ok","data":{"enabled":false}})",
       [&] {
         auto s = c->SetMyQuilloSettings(ctx, false, false);
         return s ? base::Error() : s.error();
       },
       R"(PUT /api/smartdesk/v1/my-quillo/settings {"enabled":false,"background_memory_enabled":false})"},
      {"policy is one settings read", R"({"v7code":0,"result":"ok","data":{"enabled":true,"background_memory_enabled":true}})",
       [&]() -> base::Error {
         auto p = c->MyQuilloPolicy(ctx);
         if (!p) return p.error();
         return p->Enabled && p->BackgroundMemoryEnabled && p->Modules.empty() ? base::Error() : base::New("wrong");
       },
       "GET /api/smartdesk/v1/my-quillo/settings "},
      {"import published", okEmpty, [&] { return c->MyQuilloImportPublished(ctx, "s1"); },
       R"(POST /api/smartdesk/v1/my-quillo/imports/published {"session_id":"s1"})"},
      {"title", R"({"v7code":0,"result":"ok","data":{"accepted":true,"status":"queued"}})",
       [&]() -> base::Error {
         auto t = c->TriggerSessionTitle(ctx, "s 1", {.Text = "t"});
         if (!t) return t.error();
         return t->Accepted && t->Status == "queued" ? base::Error() : base::New("wrong");
       },
       R"(POST /api/public/v1/sessions/s%201/title {"text":"t","attachments":null})"},
      {"model plans", R"({"v7code":0,"result":"ok","data":{"plans":[{"key":"plan_pro"}],"models":null}})",
       [&]() -> base::Error {
         auto p = c->GetModelPlans(ctx);
         if (!p) return p.error();
         return p->Plans.size() == 1 && p->Plans[0].Key == "plan_pro" ? base::Error() : base::New("wrong");
       },
       "GET /api/smartdesk/v1/sessions/plans "},
      {"dw batch", R"({"v7code":0,"result":"ok","data":{"accepted":1}})",
       [&] {
         auto r = c->ReportDWBatch(ctx, {.BatchID = "b", .Events = {{.Type = "x"}}});
         return r ? base::Error() : r.error();
       },
       R"(POST /api/logs/v1/app-server/dw/events {"schema_version":"","batch_id":"b","source":"","report_mode":"","events":[{"type":"x"}]})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    answer = cs.answer;
    EXPECT_OK(cs.call());
    const clientExchange x = last();
    EXPECT_EQ(x.method + " " + x.path + (x.query.empty() ? "" : "?" + x.query) + " " + x.body, cs.want);
  }
}

TEST_F(ClientCoreTest, DataThatOnlyMattersForSuccess) {
  auto c = client();
  struct Case {
    const char* data;
    bool ok;
  };
  const std::vector<Case> cases = {{"{}", true}, {R"({"ok":true})", true}, {"[]", false}, {"null", false}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.data);
    answer = std::string(R"({"v7code":0,"result":"ok","data":)") + cs.data + "}";
    base::Error err = c->MyQuilloImportPublished(ctx, "s");
    EXPECT_EQ(!err, cs.ok) << err.Text();
    if (err) {
      EXPECT_EQ(err, ErrInvalidResponse);
    }
    err = c->ReleaseMemoryWriterLease(ctx, {});
    EXPECT_EQ(!err, cs.ok) << err.Text();
  }
}

TEST_F(ClientCoreTest, ManifestsTellNoSnapshotFromABadAnswer) {
  auto c = client();
  answer = R"({"v7code":0,"result":"ok","data": null })";
  auto none = c->GetMemoryManifest(ctx);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(last().path, "/api/public/v1/memory/manifest");

  answer = R"({"v7code":0,"result":"ok"})";
  auto missing = c->GetMemoryManifest(ctx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrInvalidResponse);

  answer = "<html>";
  auto garbage = c->GetMemoryManifest(ctx);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(base::Is(garbage.error(), ErrInvalidResponse));
  EXPECT_NE(garbage.error(), ErrInvalidResponse) << "a wrapper that holds the parse failure";

  answer = R"({"v7code":40900,"result":"ResourceConflict","msg":"m","data":null})";
  auto conflict = c->GetMemoryManifest(ctx);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_NE(base::As<quillo::internal::backendapi::Error>(conflict.error()), nullptr) << conflict.error().Text();
}

// PullMemory reads answers up to 256 MiB; every other call refuses one over 64 MiB. Leading white
// space keeps the answers valid envelopes at any size.
TEST_F(ClientCoreTest, PullMemoryTakesLargerAnswers) {
  auto c = client();
  const std::string tail = R"({"v7code":0,"result":"ok","data":{"manifest":{"digest":"d"}}})";
  // One answer a byte past the standard limit: the pull takes it, a call under the standard limit
  // refuses it.
  answer = std::string(StandardResponseLimit + 1 - tail.size(), ' ') + tail;
  auto big = c->PullMemory(ctx, {});
  ASSERT_OK(big);
  EXPECT_EQ(big->Manifest.Digest, "d");

  auto over = c->PushMemory(ctx, {});
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrResponseTooLarge)) << over.error().Text();
  answer.clear();
}

}  // namespace
}  // namespace quillo::core::serverapi
