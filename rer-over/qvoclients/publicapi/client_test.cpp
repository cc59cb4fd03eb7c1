#include "rer-over/qvoclients/publicapi/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <future>
#include <mutex>

#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/publicapi/wire.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients::publicapi {
namespace {

// extraCredential carries extra headers and query values, as the server's own credentials do.
class extraCredential : public credentials::Credential {
 public:
  void AttachToRequest(pkg::httpclient::Request& req) const override {
    req.Headers.Set("X-Qvo-AccessToken", "Bearer from-token");
    req.Headers.Set("X-Tenant", "from-token");
  }
  std::string GetLanguage() const override { return "zh"; }
  credentials::QueryValues GetQueryParams() const override { return {{"lang", {"zh", "en"}}}; }
  std::string GetXForwardedFor() const override { return ""; }
  credentials::HeaderMap GetXHeaders() const override { return {{"x-tenant", {"t1", "t2"}}}; }
  std::string GetXUserIP() const override { return ""; }
};

struct seenRequest {
  std::string method, target, body;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class PublicAPIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> hook;
      {
        std::lock_guard g(mu);
        seen.push_back({req.method, req.target, req.body, req.headers});
        res.status = status;
        res.set_content(answer, "application/json");
        hook = beforeAnswer;
      }
      if (hook) hook();
    };
    server.srv().Get(".*", handle);
    server.srv().Post(".*", handle);
    server.srv().Put(".*", handle);
    server.srv().Delete(".*", handle);
    server.Start();
    api = NewClient({.Host = server.URL("/"), .HTTPClient = pkg::httpclient::NewClient()});
  }
  void reply(int st, std::string body) {
    std::lock_guard g(mu);
    status = st;
    answer = std::move(body);
  }
  std::vector<seenRequest> requests() {
    std::lock_guard g(mu);
    return seen;
  }
  seenRequest last() {
    auto all = requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? seenRequest{} : all.back();
  }

  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred =
      credentials::NewCredential(std::make_shared<credentials::AccessToken>("tok"), "zh");
  pkg::httpclient::testing::LocalServer server;
  std::shared_ptr<Client> api;
  std::mutex mu;
  std::vector<seenRequest> seen;
  int status = 200;
  std::string answer = R"({"v7code":0,"result":"ok","msg":""})";
  std::function<void()> beforeAnswer;
};

const std::vector<MessageItem> twoItems = {
    {.Event = "user.message",
     .GroupID = "42",
     .Data = R"({"text":"<hi>"})",
     .MessageID = "7",
     .MessageStatus = 0,
     .CreateTime = 1700000000000},
    {.Event = "run.end",
     .GroupID = "42",
     .Data = "",
     .MessageID = "8",
     .MessageStatus = 1,
     .CreateTime = 1700000000001,
     .Extra = R"({"k":1})"},
};
const std::string twoItemsJSON =
    R"([{"event":"user.message","group_id":"42","data":{"text":"\u003chi\u003e"},"message_id":"7",)"
    R"("message_status":0,"create_time":1700000000000},)"
    R"({"event":"run.end","group_id":"42","data":null,"message_id":"8","message_status":1,)"
    R"("create_time":1700000000001,"extra":{"k":1}}])";

TEST_F(PublicAPIClientTest, UploadGroupToChunkSendsOneCompressedGroup) {
  reply(200, R"({"v7code":0,"result":"ok","msg":"","data":{"chunk_id":9007199254740993,"chunk_version":"v3",)"
             R"("storage_key":"k/1","message_count":2,"group_count":1,"already_exists":true}})");
  auto got = api->UploadGroupToChunk(ctx, cred, "s/1 x", "42", twoItems);
  ASSERT_OK(got);
  EXPECT_EQ(got->ChunkID, 9007199254740993);
  EXPECT_EQ(got->ChunkVersion, "v3");
  EXPECT_EQ(got->StorageKey, "k/1");
  EXPECT_EQ(got->MessageCount, 2);
  EXPECT_EQ(got->GroupCount, 1);
  EXPECT_TRUE(got->AlreadyExists);

  auto req = last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/public/v1/sessions/s%2F1%20x/chunks");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.header("X-Qvo-AccessToken"), "Bearer tok");
  // The server inflated the body: it was a gzip stream of the group followed by one newline.
  EXPECT_EQ(req.body, R"({"group_id":"42","messages":)" + twoItemsJSON + "}\n");
}

TEST(PublicAPIGzip, CompressesTheValueWithItsNewline) {
  auto z = internal::GzipJSON(R"({"a":1})");
  ASSERT_OK(z);
  ASSERT_GE(z->size(), 2u);
  EXPECT_EQ(z->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(rer_over::pkg::logs::testing::GunzipText(*z), std::optional<std::string>("{\"a\":1}\n"));
}

TEST_F(PublicAPIClientTest, MessageWritesAndTheirRefusals) {
  reply(200, R"({"v7code":0,"result":"ok","msg":"","data":{"count":2}})");
  auto created = api->CreateSessionMessages(ctx, cred, "s1", twoItems);
  ASSERT_OK(created);
  EXPECT_EQ(created->Count, 2);
  auto req = last();
  EXPECT_EQ(req.target, "/api/public/v1/sessions/s1/messages");
  EXPECT_EQ(req.body, R"({"messages":)" + twoItemsJSON + "}") << "compact, no newline";
  EXPECT_EQ(req.header("Content-Encoding"), "");

  // The group form is compressed and does not refuse an empty list.
  ASSERT_OK(api->CreateSessionMessageGroup(ctx, cred, "s1", "42", {}));
  req = last();
  EXPECT_EQ(req.header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.body, "{\"messages\":[]}\n");

  const size_t sent = requests().size();
  auto none = api->UploadGroupToChunk(ctx, cred, "s1", "42", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrMessagesEmpty);
  EXPECT_EQ(none.error().Text(), "publicapi: messages must not be empty");
  auto noneCreated = api->CreateSessionMessages(ctx, cred, "s1", {});
  ASSERT_FALSE(noneCreated.has_value());
  EXPECT_EQ(noneCreated.error(), ErrMessagesEmpty);

  auto bad = twoItems;
  bad[1].Data = "{not json";
  auto badUpload = api->UploadGroupToChunk(ctx, cred, "s1", "42", bad);
  ASSERT_FALSE(badUpload.has_value());
  EXPECT_TRUE(badUpload.error().Text().starts_with(
      "publicapi: marshal gzip payload: json: error calling MarshalJSON for type json.RawMessage: "))
      << badUpload.error().Text();
  EXPECT_FALSE(api->CreateSessionMessages(ctx, cred, "s1", bad).has_value());
  EXPECT_FALSE(api->UploadGroupToChunk(ctx, nullptr, "s1", "42", twoItems).has_value());
  EXPECT_EQ(requests().size(), sent) << "refused calls send nothing";
}

TEST_F(PublicAPIClientTest, MessageGroupPageQueryAndDecoding) {
  reply(200,
        R"({"v7code":0,"result":"ok","msg":"","data":{"groups":[null,{"group_id":"42","events":[)"
        R"({"event":"user.message","group_id":"42","data":{"n": 1.50},"message_id":"7",)"
        R"("message_status":-1,"create_time":1700000000000,"extra":[1]},null]}],)"
        R"("total_groups":5,"next_cursor":"41","has_more":true,"revision":"r2","status":"done","other":1}})");
  auto page = api->GetSessionMessageGroups(ctx, cred, "s1", {.View = "history"});
  ASSERT_OK(page);
  EXPECT_EQ(last().target, "/api/public/v1/sessions/s1/messages/groups?view=history");
  ASSERT_EQ(page->Groups.size(), 2u);
  EXPECT_FALSE(page->Groups[0].has_value());
  ASSERT_TRUE(page->Groups[1].has_value());
  const MessageGroup& g = *page->Groups[1];
  EXPECT_EQ(g.GroupID, "42");
  ASSERT_EQ(g.Events.size(), 2u);
  EXPECT_FALSE(g.Events[1].has_value());
  EXPECT_EQ(*g.Events[0], (MessageItem{.Event = "user.message",
                                       .GroupID = "42",
                                       .Data = R"({"n": 1.50})",
                                       .MessageID = "7",
                                       .MessageStatus = -1,
                                       .CreateTime = 1700000000000,
                                       .Extra = "[1]"}));
  EXPECT_EQ(page->TotalGroups, 5);
  EXPECT_EQ(page->NextCursor, "41");
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->Revision, "r2");
  EXPECT_EQ(page->Status, "done");

  ASSERT_OK(api->GetSessionMessageGroups(
      ctx, cred, "s1", {.View = "continuation", .PageSize = 20, .Cursor = "c 1", .Revision = "r&1"}));
  EXPECT_EQ(
      last().target,
      "/api/public/v1/sessions/s1/messages/groups?cursor=c+1&page_size=20&revision=r%261&view=continuation");

  const size_t sent = requests().size();
  auto noView = api->GetSessionMessageGroups(ctx, cred, "s1", {.PageSize = 20});
  ASSERT_FALSE(noView.has_value());
  EXPECT_EQ(noView.error().Text(), "publicapi: message group view is required");
  EXPECT_EQ(requests().size(), sent);

  reply(200, R"({"v7code":0,"result":"ok","msg":"","data":{"groups":[],"total_groups":"5"}})");
  auto wrongKind = api->GetSessionMessageGroups(ctx, cred, "s1", {.View = "history"});
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_EQ(base::As<errors::Error>(wrongKind.error()), nullptr) << "a decoding failure, not a service error";
}

TEST_F(PublicAPIClientTest, APageThatSaysMoreMustMoveTheCursor) {
  struct Case {
    bool hasMore;
    const char *next, *sent;
    bool ok;
  } cases[] = {
      {true, "41", "", true},    {true, "41", "42", true}, {true, "", "", false},
      {true, "42", "42", false}, {false, "", "", true},    {false, "42", "42", true},
  };
  for (const auto& c : cases) {
    reply(200,
          base::Sprintf(R"({"v7code":0,"result":"ok","msg":"","data":{"next_cursor":"%s","has_more":%t}})",
                        c.next, c.hasMore));
    auto page = api->GetSessionMessageGroups(ctx, cred, "s1", {.View = "history", .Cursor = c.sent});
    EXPECT_EQ(page.has_value(), c.ok) << c.hasMore << " next=" << c.next << " sent=" << c.sent;
    if (!page) {
      EXPECT_EQ(page.error(), ErrInvalidMessageGroupPagination);
    }
  }
}

TEST_F(PublicAPIClientTest, DefaultQueryHeadersAndCredentialExtras) {
  auto withDefaults = NewClient({.Host = server.URL(""),
                                 .HTTPClient = pkg::httpclient::NewClient(),
                                 .DefaultQueryParams = {{"lang", {"default"}}, {"region", {"eu"}}}});
  ASSERT_OK(withDefaults->DropMessagesByGroupID(ctx, std::make_shared<extraCredential>(), "s1", "a/b"));
  auto req = last();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.target, "/api/public/v1/sessions/s1/messages/group/a%2Fb?lang=zh&lang=en&region=eu")
      << "the credential's lang replaces the default instead of joining it";
  EXPECT_EQ(req.header("X-Qvo-AccessToken"), "Bearer from-token");
  std::vector<std::string> tenants;
  for (auto [it, end] = req.headers.equal_range("X-Tenant"); it != end; ++it) tenants.push_back(it->second);
  EXPECT_EQ(tenants, (std::vector<std::string>{"t1", "t2"}))
      << "the credential's extra headers win over the token's";

  EXPECT_EQ(req.header("X-Request-Id"), "");

  ASSERT_OK(
      api->DropFileMessagesByGroupID(pkg::logs::InjectContext(ctx, "sync", "trace-1"), cred, "s1", "42"));
  req = last();
  EXPECT_EQ(req.target, "/api/public/v1/sessions/s1/files/group/42");
  EXPECT_EQ(req.header("X-Request-Id"), "trace-1");
}

// An id that is a dot segment would climb out of its place in the path once the transport removes
// dot segments, taking the credential to another endpoint: every call that puts an id in the path
// refuses it before sending. Ids with a dot inside stay one escaped segment.
TEST_F(PublicAPIClientTest, DotSegmentIDsAreRefusedBeforeSending) {
  using call = std::function<base::Error(const std::string& session, const std::string& group)>;
  auto err = [](const auto& r) { return r ? base::Error{} : r.error(); };
  const std::vector<std::pair<const char*, call>> calls = {
      {"GetSessionMessageGroups",
       [&](const std::string& s, const std::string&) {
         return err(api->GetSessionMessageGroups(ctx, cred, s, {.View = "history"}));
       }},
      {"CreateSessionMessages",
       [&](const std::string& s, const std::string&) {
         return err(api->CreateSessionMessages(ctx, cred, s, twoItems));
       }},
      {"CreateSessionMessageGroup",
       [&](const std::string& s, const std::string& g) {
         return err(api->CreateSessionMessageGroup(ctx, cred, s, g, twoItems));
       }},
      {"UploadGroupToChunk",
       [&](const std::string& s, const std::string& g) {
         return err(api->UploadGroupToChunk(ctx, cred, s, g, twoItems));
       }},
      {"DropMessagesByGroupID",
       [&](const std::string& s, const std::string& g) {
         return api->DropMessagesByGroupID(ctx, cred, s, g);
       }},
      {"DropFileMessagesByGroupID",
       [&](const std::string& s, const std::string& g) {
         return api->DropFileMessagesByGroupID(ctx, cred, s, g);
       }},
      {"UpdateSessionExecutionStatus",
       [&](const std::string& s, const std::string& g) {
         return err(api->UpdateSessionExecutionStatus(ctx, cred, s, {.GroupID = g, .Status = "running"}));
       }},
  };
  const bool groupInPath[] = {false, false, false, false, true, true, false};
  reply(200, R"({"v7code":0,"result":"ok","msg":"","data":{}})");
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [name, fn] = calls[i];
    SCOPED_TRACE(name);
    for (const std::string dots : {".", ".."}) {
      const size_t sent = requests().size();
      base::Error refused = fn(dots, "42");
      EXPECT_TRUE(base::Is(refused, ErrInvalidPathSegment)) << refused.Text();
      EXPECT_EQ(refused.Text(), "publicapi: id is not a path segment: session id \"" + dots + "\"");
      if (groupInPath[i]) {
        refused = fn("s1", dots);
        EXPECT_EQ(refused.Text(), "publicapi: id is not a path segment: group id \"" + dots + "\"");
      }
      EXPECT_EQ(requests().size(), sent) << "nothing is sent";
    }
    (void)fn("..a", "a.b");
    EXPECT_TRUE(last().target.starts_with("/api/public/v1/sessions/..a/")) << last().target;
  }
  EXPECT_EQ(last().target, "/api/public/v1/sessions/..a/execution_status");
}

TEST_F(PublicAPIClientTest, FailedAnswersBecomeCodedErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char *httpStatus, *bizStatus, *errNo;
  } cases[] = {
      {"business result", 200,
       R"({"v7code":40401,"result":"SessionNotExisted","msg":"no session","hint":"h"})", "200",
       "SessionNotExisted", "SessionNotExisted"},
      {"business result at 404", 404, R"({"v7code":1,"result":"ChunkUploadInProgress","msg":"busy"})", "404",
       "ChunkUploadInProgress", "ChunkUploadInProgress"},
      {"session gone at 404", 404, R"({"v7code":1,"result":"SessionNotExisted","msg":"gone"})", "404",
       "SessionNotExisted", "SessionNotExisted"},
      {"chunk busy at 409", 409, R"({"result":"ChunkUploadInProgress"})", "409", "ChunkUploadInProgress",
       "ChunkUploadInProgress"},
      {"upper-case OK is not ok", 200, R"({"v7code":0,"result":"OK","msg":""})", "200", "OK", "OK"},
      {"no result", 200, R"({"v7code":0,"msg":""})", "200", "", ""},
      {"401 with an ok envelope", 401, R"({"v7code":0,"result":"ok","msg":""})", "401", "unknown",
       "UserUnauthorized"},
      {"401 from a gateway page", 401, "<html>login</html>", "401", "unknown", "UserUnauthorized"},
      {"403 empty", 403, "", "403", "unknown", "PermissionDenied"},
      {"500 with an ok envelope", 500, R"({"v7code":0,"result":"ok","msg":""})", "500", "unknown",
       "InternalError"},
      {"502", 502, "bad gateway", "502", "unknown", "InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.status, c.body);
    base::Error err = api->DropMessagesByGroupID(ctx, cred, "s1", "42");
    const auto* e = base::As<errors::Error>(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->HTTPStatus, c.httpStatus);
    EXPECT_EQ(e->BizStatus, c.bizStatus);
    EXPECT_EQ(e->ErrNo, c.errNo);
    // The chunk upload fails alike.
    auto upload = api->UploadGroupToChunk(ctx, cred, "s1", "42", twoItems);
    ASSERT_FALSE(upload.has_value());
    ASSERT_NE(base::As<errors::Error>(upload.error()), nullptr);
    EXPECT_EQ(base::As<errors::Error>(upload.error())->ErrNo, c.errNo);
  }

  reply(200, R"({"v7code":40401,"result":"SessionNotExisted","msg":"no session","hint":"h"})");
  base::Error err = api->DropMessagesByGroupID(ctx, cred, "s1", "42");
  EXPECT_EQ(err.Text(),
            "HTTPStatus: 200, BizStatus: SessionNotExisted, ErrNo: SessionNotExisted, Error: <nil>, "
            "Detail: map[hint:h msg:no session v7code:40401]");

  reply(200, "not json");
  err = api->DropMessagesByGroupID(ctx, cred, "s1", "42");
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<errors::Error>(err), nullptr)
      << "a 200 answer that is no envelope is a decoding failure";

  reply(200, R"({"v7code":0,"result":"ok","msg":""})");
  auto empty = api->UploadGroupToChunk(ctx, cred, "s1", "42", twoItems);
  ASSERT_OK(empty) << "ok without data is the empty record";
  EXPECT_EQ(empty->ChunkID, 0);
}

TEST_F(PublicAPIClientTest, TransportFailuresComeBackAsTheyAre) {
  auto dead = NewClient({.Host = "http://127.0.0.1:1", .HTTPClient = pkg::httpclient::NewClient()});
  base::Error refused = dead->DropMessagesByGroupID(ctx, cred, "s1", "42");
  ASSERT_TRUE(refused);
  EXPECT_EQ(base::As<errors::Error>(refused), nullptr) << refused.Text();

  auto [before, cancelBefore] = base::WithCancel(ctx);
  cancelBefore();
  base::Error early = api->DropMessagesByGroupID(before, cred, "s1", "42");
  EXPECT_TRUE(base::Is(early, base::Canceled)) << early.Text();

  // Cancelled while the service has not answered yet.
  // The server's handler may still be leaving the hook when this body ends: it shares the gates.
  auto arrived = std::make_shared<testsupport::Gate>();
  auto release = std::make_shared<testsupport::Gate>();
  {
    std::lock_guard g(mu);
    beforeAnswer = [arrived, release] {
      arrived->Open();
      release->Wait();
    };
  }
  auto [during, cancelDuring] = base::WithCancel(ctx);
  auto call = std::async(std::launch::async,
                         [&, c = during] { return api->UploadGroupToChunk(c, cred, "s1", "42", twoItems); });
  ASSERT_TRUE(arrived->Wait());
  cancelDuring();
  auto got = call.get();
  release->Open();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Text();
}

TEST_F(PublicAPIClientTest, ExecutionStatusRequests) {
  reply(200, R"({"v7code":0,"result":"ok","msg":"","data":{"accepted":true,"execution_group_id":"42",)"
             R"("execution_status":"running","confirm_failed":true}})");
  auto got = api->UpdateSessionExecutionStatus(
      ctx, cred, "s1", {.GroupID = "42", .Status = "running", .RunToken = "42", .LeaseSeconds = 90});
  ASSERT_OK(got);
  EXPECT_TRUE(got->Accepted);
  EXPECT_EQ(got->ExecutionGroupID, "42");
  EXPECT_EQ(got->ExecutionStatus, "running");
  EXPECT_TRUE(got->ConfirmFailed);
  auto req = last();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/api/public/v1/sessions/s1/execution_status");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"group_id":"42","status":"running","run_token":"42","lease_seconds":90})");

  ASSERT_OK(api->UpdateSessionExecutionStatus(
      ctx, cred, "s1",
      {.GroupID = "42", .Status = "completed", .RunToken = "42", .TerminalReason = "completed"}));
  EXPECT_EQ(last().body,
            R"({"group_id":"42","status":"completed","run_token":"42","terminal_reason":"completed"})");

  ASSERT_OK(api->UpdateSessionExecutionStatus(
      ctx, cred, "s1",
      {.GroupID = "42",
       .Status = "failed",
       .RunToken = "42",
       .DeviceID = "d1",
       .TerminalReason = "llm_error",
       .ErrorDetail = TerminalErrorDetail{.Kind = "llm", .Code = "429", .Chain = {"a", "b"}, .Stack = "s"}}));
  EXPECT_EQ(last().body, R"({"group_id":"42","status":"failed","run_token":"42","device_id":"d1",)"
                         R"("terminal_reason":"llm_error","error_detail":{"kind":"llm","code":"429",)"
                         R"("chain":["a","b"],"stack":"s"}})");
}

// Agent-runtime requests carry the VELO-2 signature of the runtime key pair beside the user's
// credential; other paths, and a client without both keys, send none.
TEST_F(PublicAPIClientTest, TheRuntimeSignatureCoversOnlyAgentRuntimePaths) {
  namespace encrypt = ::rer_over::pkg::encrypt;
  base::FakeClock clock(base::FromUnixMilli(784111777000));
  struct Case {
    const char* name;
    std::string fetchPath;
    std::string secretKey;
    bool signedWant;
  };
  const std::vector<Case> cases = {
      {"default fetch path", "", "sk", true},
      {"the prefix itself", "/api/public/v1/agent-runtime", "sk", true},
      {"a longer word", "/api/public/v1/agent-runtimex", "sk", false},
      {"no secret key", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signing = NewClient({.Host = server.URL(""),
                              .HTTPClient = pkg::httpclient::NewClient(),
                              .RuntimeAccessKey = "ak",
                              .RuntimeSecretKey = c.secretKey,
                              .URLFetchPath = c.fetchPath,
                              .Clock = &clock});
    reply(200, R"({"result":"ok","data":{"results":[{"url":"u","title":"t","content_length":3,"success":true}]}})");
    auto got = signing->FetchURLs(ctx, cred, {.URLs = {"https://a.test/"}});
    ASSERT_OK(got);
    ASSERT_EQ(got->Results.size(), 1u);
    EXPECT_EQ(got->Results[0].ContentLength, 3);
    auto r = last();
    EXPECT_EQ(r.target, c.fetchPath.empty() ? "/api/public/v1/agent-runtime/fetch/urls" : c.fetchPath);
    EXPECT_EQ(r.body, R"({"urls":["https://a.test/"]})");
    EXPECT_EQ(r.header("X-Qvo-Accesstoken"), "Bearer tok") << "the user's credential goes too";
    if (!c.signedWant) {
      EXPECT_EQ(r.header("Authorization") + r.header("Access-Id") + r.header("Content-Md5"), "");
      continue;
    }
    const std::string digest = encrypt::HexEncode(encrypt::MD5(r.body));
    EXPECT_EQ(r.header("Content-Md5"), digest);
    EXPECT_EQ(r.header("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(r.header("Access-Id"), "ak");
    EXPECT_EQ(r.header("Authorization"),
              "VELO-2:ak:" + encrypt::HexEncode(encrypt::SHA1("sk" + digest + "application/json" +
                                                               "Sun, 06 Nov 1994 08:49:37 GMT")));
  }
  auto signing = NewClient({.Host = server.URL(""),
                            .HTTPClient = pkg::httpclient::NewClient(),
                            .RuntimeAccessKey = "ak",
                            .RuntimeSecretKey = "sk"});
  ASSERT_OK(signing->DropMessagesByGroupID(ctx, cred, "a/b", "42"));
  EXPECT_EQ(last().target, "/api/public/v1/sessions/a%2Fb/messages/group/42");
  EXPECT_EQ(last().header("Authorization"), "") << "session paths are not signed";
}

// With request dumping on, the package's own client logs the exchange masked: neither the user's
// session cookie nor the runtime secret appears.
TEST_F(PublicAPIClientTest, DumpedRequestsHideTheCookieAndTheSecret) {
  testsupport::ScopedEnv dump("DUMP_HTTP_REQUESTS", "1");
  auto packaged = NewClient({.Host = server.URL(""), .RuntimeAccessKey = "ak", .RuntimeSecretKey = "sk-very-secret"});
  auto sidCred = credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid-very-secret"), "zh");
  const std::string log = testsupport::CaptureLog([&] { ASSERT_OK(packaged->FetchURLs(ctx, sidCred, {})); });
  EXPECT_EQ(last().header("Cookie"), "velo_sid=sid-very-secret");
  EXPECT_NE(log.find("/api/public/v1/agent-runtime/fetch/urls"), std::string::npos) << "the exchange is dumped";
  EXPECT_EQ(log.find("sid-very-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-very-secret"), std::string::npos) << log;
}

// Runs after the dump test: the installed transport replaces the package clients' dumpers.
TEST(PublicAPITransport, InstalledOnceForTheProcess) {
  EXPECT_EQ(SetTransport(nullptr).Text(), "publicapi: transport must not be nil");
  auto first = pkg::httpclient::NewPlatformTransport({});
  auto other = pkg::httpclient::NewPlatformTransport({});
  ASSERT_OK(SetTransport(first));
  ASSERT_OK(SetTransport(first)) << "the same transport again";
  EXPECT_EQ(SetTransport(other).Text(), "publicapi: transport already set to a different value");
  EXPECT_EQ(PlainHTTPClient()->Transport, first);
  EXPECT_EQ(TracedHTTPClient()->Transport, first);
}

}  // namespace
}  // namespace rer_over::qvoclients::publicapi
