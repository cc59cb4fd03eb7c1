#include "quillo/core/serverapi/session_directory.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/logs/adapter.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/structured.h"
#include "testsupport/ok.h"

namespace quillo::core::serverapi {
namespace {

// directoryLogRecord is one log record with its fields as text.
struct directoryLogRecord {
  rer_over::pkg::logs::EntryLevel level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// directoryLogHook keeps every record the process logs.
class directoryLogHook : public rer_over::pkg::logs::Hook {
 public:
  std::vector<rer_over::pkg::logs::EntryLevel> Levels() const override {
    return rer_over::pkg::logs::AllLevels();
  }
  base::Error Fire(rer_over::pkg::logs::Entry& e) override {
    directoryLogRecord r{e.level, e.message, {}};
    for (const auto& [k, v] : e.data) r.fields[k] = v.Text();
    std::lock_guard g(mu_);
    records_.push_back(std::move(r));
    return {};
  }
  std::vector<directoryLogRecord> Records() const {
    std::lock_guard g(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<directoryLogRecord> records_;
};

class discardLogOutput : public rer_over::pkg::logs::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// What the fake backend saw of the last request.
struct directoryRequest {
  std::string method, target, path, body, contentType;
};

class SessionDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace logs = rer_over::pkg::logs;
    logs::ResetForTesting();
    logs::Config cfg;
    cfg.Level = "DEBUG";
    cfg.BaseName = "session-directory-test";
    logs::MustSetup(cfg);
    logs::StandardLogger().SetOutput(std::make_shared<discardLogOutput>());
    logs::StandardLogger().AddHook(hook);

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu);
        ++requests;
        last = {req.method, req.target, req.path, req.body, req.get_header_value("Content-Type")};
      }
      res.status = status;
      res.set_content(answer, "application/json");
    };
    server.srv().Get(".*", handler);
    server.srv().Post(".*", handler);
    server.srv().Delete(".*", handler);
    server.Start();
    auto c = New(server.URL(""), nullptr, nullptr);
    ASSERT_OK(c);
    client = *c;
  }
  void TearDown() override { rer_over::pkg::logs::ResetForTesting(); }

  directoryRequest seen() {
    std::lock_guard g(mu);
    return last;
  }
  int sent() {
    std::lock_guard g(mu);
    return requests;
  }
  static std::string ok(std::string_view data) {
    return R"( {"v7code":0,"result":"ok","msg":"","data":)" + std::string(data) + "}\n";
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<directoryLogHook> hook = std::make_shared<directoryLogHook>();
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::shared_ptr<Client> client;
  std::mutex mu;
  directoryRequest last;
  int requests = 0;
  int status = 200;
  std::string answer;
};

TEST_F(SessionDirectoryTest, ListQueryIsSortedAndTheCursorPicksTheEndpoint) {
  struct Case {
    const char* name;
    ListSessionsRequest req;
    std::string target;
  } cases[] = {
      {"offset listing", {.Limit = 20, .Offset = 40}, "/api/public/v1/sessions?limit=20&offset=40"},
      {"an empty cursor still selects the cursor listing, and drops the offset",
       {.Limit = 20, .Offset = 40, .Cursor = ""},
       "/api/public/v1/session_list?limit=20"},
      {"nothing set", {.Limit = -1, .Offset = -5}, "/api/public/v1/sessions"},
      {"every filter, types once each with empty ones skipped",
       {.Limit = 5,
        .Offset = 3,
        .Cursor = "c/1 2",
        .Title = "a&b",
        .SessionTypes = {"a", "", "b"},
        .DeviceID = "d",
        .ProjectID = "p",
        .ExcludeAgent = true},
       "/api/public/v1/session_list?cursor=c%2F1+2&device_id=d&exclude_agent=true&limit=5&project_id=p&"
       "session_types=a&session_types=b&title=a%26b"},
  };
  answer = ok(R"({"total":0,"list":[],"next_cursor":""})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(client->ListSessions(ctx, c.req));
    EXPECT_EQ(seen().method, "GET");
    EXPECT_EQ(seen().target, c.target);
  }
}

TEST_F(SessionDirectoryTest, ListAnswerKeepsNullEntriesAndRawExtras) {
  answer = ok(R"({"total":31,"next_cursor":"n2","list":[null,{"session_id":"s1","title":"T",)"
              R"("creator_id":"u","company_id":"c","create_time":"2024-05-01 10:00:00",)"
              R"("update_time":"2024-05-01 11:00:00","session_type":"tandem","project_id":"p",)"
              R"("device_id":"d","group_length":7,"is_pinned":true,"read_status":"read","status":"active",)"
              R"("execution_status":"running","execution_group_id":"11","terminal_status":"completed",)"
              R"("terminal_group_id":"10","last_read_group_id":"9","extra_info":{"b":1.50, "a":[]}}]})");
  auto list = client->ListSessions(ctx, {});
  ASSERT_OK(list);
  EXPECT_EQ(list->Total, 31);
  EXPECT_EQ(list->NextCursor, "n2");
  ASSERT_EQ(list->List.size(), 2u);
  EXPECT_FALSE(list->List[0].has_value());
  ASSERT_TRUE(list->List[1].has_value());
  EXPECT_EQ(*list->List[1], (Session{.SessionID = "s1",
                                     .Title = "T",
                                     .CreatorID = "u",
                                     .CompanyID = "c",
                                     .CreateTime = "2024-05-01 10:00:00",
                                     .UpdateTime = "2024-05-01 11:00:00",
                                     .SessionType = "tandem",
                                     .ProjectID = "p",
                                     .DeviceID = "d",
                                     .GroupLength = 7,
                                     .IsPinned = true,
                                     .ReadStatus = "read",
                                     .Status = "active",
                                     .ExecutionStatus = "running",
                                     .ExecutionGroup = "11",
                                     .TerminalStatus = "completed",
                                     .TerminalGroup = "10",
                                     .LastReadGroup = "9",
                                     .Extra = R"({"b":1.50, "a":[]})"}));
}

TEST_F(SessionDirectoryTest, ListFailuresAreWrappedButDecodingFailuresAreNot) {
  status = 500;
  answer = R"({"v7code":50001,"result":"InternalError","msg":"boom"})";
  auto failed = client->ListSessions(ctx, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "list sessions: boom");
  const auto* be = base::As<quillo::internal::backendapi::Error>(failed.error());
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->HTTPStatus(), 500);

  status = 200;
  answer = ok(R"({"total":"many"})");
  auto bad = client->ListSessions(ctx, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrInvalidResponse);

  answer = ok(" null ");
  bad = client->ListSessions(ctx, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrInvalidResponse) << "a listing without data is no empty listing";
}

TEST_F(SessionDirectoryTest, SessionIDsAreOnePathSegment) {
  answer = ok(R"({"session_id":"a b"})");
  ASSERT_OK(client->GetSessionDetail(ctx, "a b"));
  EXPECT_EQ(seen().method, "GET");
  EXPECT_EQ(seen().target, "/api/public/v1/sessions/a%20b");

  ASSERT_OK(client->DeleteSession(ctx, "a?b#c"));
  EXPECT_EQ(seen().method, "DELETE");
  EXPECT_EQ(seen().target, "/api/public/v1/sessions/a%3Fb%23c");

  ASSERT_OK(client->SetSessionPin(ctx, "s 1", true));
  EXPECT_EQ(seen().method, "POST");
  EXPECT_EQ(seen().target, "/api/smartdesk/v1/sessions/s%201/pin");
  EXPECT_EQ(seen().body, R"({"is_pinned":true})");
  EXPECT_EQ(seen().contentType, "application/json");
  ASSERT_OK(client->SetSessionPin(ctx, "s1", false));
  EXPECT_EQ(seen().body, R"({"is_pinned":false})");
}

TEST_F(SessionDirectoryTest, IDsThatWouldLeaveTheirSegmentAreRefusedUnsent) {
  // "x/messages/group/1" would otherwise reach another endpoint: an escaped "/" is sent as a plain one.
  for (std::string id : {"", ".", "..", "x/messages/group/1", "/"}) {
    SCOPED_TRACE(id);
    auto detail = client->GetSessionDetail(ctx, id);
    ASSERT_FALSE(detail.has_value());
    EXPECT_TRUE(base::Is(detail.error(), ErrInvalidSessionID));
    EXPECT_EQ(detail.error().Text(), "invalid session ID: " + base::json::Quote(id));
    EXPECT_TRUE(base::Is(client->DeleteSession(ctx, id), ErrInvalidSessionID));
    EXPECT_TRUE(base::Is(client->SetSessionPin(ctx, id, true), ErrInvalidSessionID));
  }
  EXPECT_EQ(sent(), 0);
}

// A status-200 answer succeeds unless it is a well-formed business error: a failure must not read
// as done.
TEST_F(SessionDirectoryTest, DeleteAndPinFailOnlyWithAnError) {
  for (const char* body : {"", R"({"v7code":0,"result":"ok"})", "not an envelope"}) {
    SCOPED_TRACE(body);
    answer = body;
    EXPECT_OK(client->DeleteSession(ctx, "s1"));
    EXPECT_OK(client->SetSessionPin(ctx, "s1", true));
  }
  answer = R"({"v7code":10001,"result":"SessionNotExisted","msg":"gone"})";
  for (const base::Error& err : {client->DeleteSession(ctx, "s1"), client->SetSessionPin(ctx, "s1", true)}) {
    const auto* be = base::As<quillo::internal::backendapi::Error>(err);
    ASSERT_NE(be, nullptr) << err.Text();
    EXPECT_EQ(be->HTTPStatus(), 200);
    EXPECT_EQ(err.Text(), "gone");
  }

  status = 404;
  answer = "";
  auto err = client->DeleteSession(ctx, "s1");
  const auto* se = base::As<quillo::internal::backendapi::HTTPStatusError>(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->HTTPStatus(), 404);
  EXPECT_TRUE(
      base::As<quillo::internal::backendapi::HTTPStatusError>(client->SetSessionPin(ctx, "s1", false)));
}

TEST_F(SessionDirectoryTest, DetailIsReadWithItsEnvironmentAndSnapshot) {
  answer =
      ok(R"({"session_id":"s1","session_title":"T","creator_id":"u","company_id":"c",)"
         R"("session_type":"tandem","extra":{"k":"v"},"create_time":1714528800,"update_time":1714532400,)"
         R"("env":{"work_space_dir":"/w","workspaces":[{"path":"/w","cwd":true}],)"
         R"("skills":{"dir":"/s","list":[{"name":"n","description":"d","location":"l"}]},)"
         R"("memory":{"dir":"/m","is_new":true},"wiki_mode":true,"memory_enabled":false,)"
         R"("agent_profile":{"agent_id":"a","name":"n","title":"t","description":"d","instructions":"i"},)"
         R"("project":{"project_id":"p","name":"n","instructions":"i"},)"
         R"("connectors":[{"id":"c1","name":"n","type":"t","description":"d"}]},)"
         R"("resolved_agent_id":"ra","wiki_snapshot":{"pages":[{"path":"p","title":"t","summary":"s",)"
         R"("updated":5}],"has_more":true,"core_memory":""},"membership":" owner "})");
  auto d = client->GetSessionDetail(ctx, "s1");
  ASSERT_OK(d);
  EXPECT_EQ(d->SessionID, "s1");
  EXPECT_EQ(d->Title, "T");
  EXPECT_EQ(d->Extra, R"({"k":"v"})");
  EXPECT_EQ(d->CreateTime, 1714528800);
  EXPECT_EQ(d->UpdateTime, 1714532400);
  EXPECT_EQ(d->ResolvedAgentID, "ra");
  EXPECT_EQ(d->Membership, " owner ");
  ASSERT_TRUE(d->Env.has_value());
  EXPECT_EQ(d->Env->WorkSpaceDir, "/w");
  EXPECT_EQ(d->Env->Workspaces, (std::vector<TandemWorkspace>{{"/w", true}}));
  ASSERT_TRUE(d->Env->Skills.has_value());
  EXPECT_EQ(d->Env->Skills->List, (std::vector<TandemSkill>{{"n", "d", "l", ""}}));
  ASSERT_TRUE(d->Env->Memory.has_value());
  EXPECT_TRUE(d->Env->Memory->IsNew);
  EXPECT_TRUE(d->Env->WikiMode);
  EXPECT_EQ(d->Env->MemoryEnabled, std::optional<bool>(false)) << "false is not unset";
  ASSERT_TRUE(d->Env->AgentProfile.has_value());
  EXPECT_EQ(d->Env->AgentProfile->Instructions, "i");
  ASSERT_TRUE(d->Env->Project.has_value());
  EXPECT_EQ(d->Env->Project->ProjectID, "p");
  EXPECT_EQ(d->Env->Connectors.size(), 1u);
  ASSERT_TRUE(d->WikiSnapshot.has_value());
  EXPECT_EQ(d->WikiSnapshot->Pages, (std::vector<WikiPageMeta>{{"p", "t", "s", 5}}));
  EXPECT_TRUE(d->WikiSnapshot->HasMore);
  EXPECT_EQ(d->WikiSnapshot->CoreMemory, std::optional<std::string>("")) << "empty is not unset";

  answer = ok(R"({"session_id":""})");
  auto missing = client->GetSessionDetail(ctx, "s2");
  ASSERT_OK(missing);
  EXPECT_EQ(missing->SessionID, "");
  EXPECT_FALSE(missing->Env.has_value());
  EXPECT_FALSE(missing->WikiSnapshot.has_value());
}

TEST_F(SessionDirectoryTest, CreateSendsTheRequestAndKeepsOnlyTheID) {
  answer = ok(R"({"session_id":"s9","title":"ignored"})");
  auto s = client->CreateSession(ctx, CreateSessionRequest{.SessionType = "tandem", .AgentVersion = 2});
  ASSERT_OK(s);
  EXPECT_EQ(s->Record, Session{.SessionID = "s9"});
  EXPECT_FALSE(s->Detail) << "an answer of the id alone carries no detail";
  EXPECT_EQ(seen().method, "POST");
  EXPECT_EQ(seen().target, "/api/smartdesk/v1/tandem/sessions");
  EXPECT_EQ(seen().body, R"({"session_type":"tandem","agent_version":2,"env":{}})");

  ASSERT_OK(
      client->CreateSession(ctx, CreateSessionRequest{
                                     .SessionType = "t",
                                     .SessionMode = "m",
                                     .AgentVersion = 2,
                                     .ProjectID = "p",
                                     .FromSessionID = "f",
                                     .AgentID = "a",
                                     .BuiltinAgentID = "b",
                                     .Env = {.DeviceID = "d",
                                             .DeviceName = "n",
                                             .WorkSpaceDir = "/w",
                                             .Workspaces = {{"/w", false}},
                                             .Skills = TandemSkills{.Dir = "/s"},
                                             .Memory = TandemMemory{.Dir = "/m", .List = {{"k", "<v>"}}},
                                             .Connectors = {{"c", "n", "t", "", "d"}}},
                                 }));
  EXPECT_EQ(
      seen().body,
      R"({"session_type":"t","session_mode":"m","agent_version":2,"project_id":"p",)"
      R"("from_session_id":"f","agent_id":"a","builtin_agent_id":"b","env":{"device_id":"d",)"
      R"("device_name":"n","work_space_dir":"/w","workspaces":[{"path":"/w","cwd":false}],)"
      R"("skills":{"dir":"/s"},"memory":{"dir":"/m","is_new":false,"list":[{"name":"k",)"
      R"("content":"\u003cv\u003e"}]},"connectors":[{"id":"c","name":"n","type":"t","description":"d"}]}})");

  answer = ok("{}");
  auto empty = client->CreateSession(ctx, {});
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Record.SessionID, "") << "the caller reports a create answer without id";
}

// A create answer that carries the session's detail gives it as a detail read would; one whose
// detail does not read as one gives the id alone (the session is read later), never a failed
// create.
TEST_F(SessionDirectoryTest, ACreateAnswerThatCarriesTheDetailGivesIt) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<SessionDetail> want;
  } cases[] = {
      {"the detail",
       R"({"session_id":"s9","session_title":"","creator_id":"u1","company_id":"","session_type":"tandem_client",)"
       R"("extra":null,"create_time":1700000000,"update_time":1700000001,"env":{"work_space_dir":"/w",)"
       R"("wiki_mode":true},"resolved_agent_id":"a1","wiki_snapshot":null,"membership":"owner"})",
       SessionDetail{.SessionID = "s9",
                     .CreatorID = "u1",
                     .SessionType = "tandem_client",
                     .Extra = "null",
                     .CreateTime = 1700000000,
                     .UpdateTime = 1700000001,
                     .Env = TandemSessionEnv{.WorkSpaceDir = "/w", .WikiMode = true},
                     .ResolvedAgentID = "a1",
                     .Membership = "owner"}},
      {"the fewest members a detail has", R"({"session_id":"s9","session_type":""})",
       SessionDetail{.SessionID = "s9"}},
      {"a listed record's times", R"({"session_id":"s9","session_type":"t","create_time":"2024-05-01 10:00:00"})",
       std::nullopt},
      {"no session type", R"({"session_id":"s9","env":{"work_space_dir":"/w"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = ok(c.data);
    auto s = client->CreateSession(ctx, CreateSessionRequest{.SessionType = "tandem_client"});
    ASSERT_OK(s);
    EXPECT_EQ(s->Record, Session{.SessionID = "s9"});
    EXPECT_EQ(s->Detail, c.want);
  }
}

TEST_F(SessionDirectoryTest, CreateLogsEveryOutcome) {
  namespace logs = rer_over::pkg::logs;
  const std::map<std::string, std::string> common = {
      {"component", "serverapi"},
      {"operation", "tandem_session.create"},
      {"method", "POST"},
      {"api_path", "/api/smartdesk/v1/tandem/sessions"},
      {"session_type", "tandem"},
      {"requested_agent_version", "2"},
      {"requested_builtin_agent_id", std::string(128, 'b') + "...[truncated]"},
      {"has_agent_id", "false"},
      {"has_project_id", "true"},
      {"has_device_id", "true"},
      {"has_workspace_dir", "false"},
  };
  const CreateSessionRequest req{.SessionType = "tandem",
                                 .AgentVersion = 2,
                                 .ProjectID = "p",
                                 .AgentID = "  ",
                                 .BuiltinAgentID = std::string(200, 'b'),
                                 .Env = {.DeviceID = "d", .WorkSpaceDir = " "}};
  struct Case {
    const char* name;
    int status;
    std::string answer;
    logs::EntryLevel level;
    std::string message;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"completed",
       200,
       ok(R"({"session_id":"s1"})"),
       logs::EntryLevel::Info,
       "tandem session create completed",
       {{"stage", "complete"},
        {"http_status", "200"},
        {"business_code", "0"},
        {"business_status", "ok"},
        {"session_id", "s1"}}},
      {"business error of the request",
       403,
       R"({"v7code":40301,"result":"PermissionDenied","msg":"m"})",
       logs::EntryLevel::Warn,
       "tandem session create failed",
       {{"stage", "request"},
        {"error_kind", "internal"},
        {"http_status", "403"},
        {"business_code", "40301"},
        {"business_status", "PermissionDenied"}}},
      {"business error in a status-200 answer",
       200,
       R"({"v7code":7,"result":"Quota","msg":"m"})",
       logs::EntryLevel::Warn,
       "tandem session create failed",
       {{"stage", "decode_response"},
        {"error_kind", "internal"},
        {"http_status", "200"},
        {"business_code", "7"},
        {"business_status", "Quota"}}},
      {"unreadable data",
       200,
       ok(R"({"session_id":5})"),
       logs::EntryLevel::Warn,
       "tandem session create failed",
       {{"stage", "decode_response"}, {"error_kind", "internal"}, {"err", "invalid server API response"}}},
  };
  const base::Context traced = logs::InjectContext(ctx, "op", "trace-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    answer = c.answer;
    const size_t before = hook->Records().size();
    (void)client->CreateSession(traced, req);  // the outcome is what is logged
    auto records = hook->Records();
    ASSERT_EQ(records.size(), before + 1);
    const auto& r = records.back();
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.message, c.message);
    auto want = common;
    want.insert(c.fields.begin(), c.fields.end());
    want["request_id"] = "trace-1";
    auto got = r.fields;
    ASSERT_TRUE(got.contains("duration_ms"));
    EXPECT_GE(std::stoll(got["duration_ms"]), 0);
    got.erase("duration_ms");
    EXPECT_EQ(got, want);
  }

  status = 200;
  answer = ok(R"({"session_id":"s1"})");
  ASSERT_OK(client->CreateSession(ctx, req));
  EXPECT_FALSE(hook->Records().back().fields.contains("request_id")) << "no trace id, no request id";
}

}  // namespace
}  // namespace quillo::core::serverapi
