// The session directory and session file calls against a fake of the service.
#include <gtest/gtest.h>

#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/fake_service_testing.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients::publicapi {
namespace {

template <class T>
base::Error directoryErr(const base::Result<T>& r) {
  return r ? base::Error{} : r.error();
}

class SessionDirectoryTest : public ::testing::Test {
 protected:
  testing::FakeService svc;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred = credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid"), "zh");
  std::shared_ptr<Client> api = NewClient({.Host = svc.URL(""), .HTTPClient = pkg::httpclient::NewClient()});
};

TEST_F(SessionDirectoryTest, ListingQueryFromTheFilter) {
  struct Case {
    const char* name;
    ListSessionsOpts opts;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, ""},
      {"zero limit, negative offset", {.Limit = 0, .Offset = -1}, ""},
      {"two types in order, exclude agent false",
       {.SessionTypes = {"chat", "agent"}, .ExcludeAgent = false},
       "session_types=chat&session_types=agent"},
      {"every key",
       {.Limit = 20, .Offset = 40, .StartTime = 1, .EndTime = 2, .SessionTypes = {"chat"}, .DeviceID = "d",
        .AgentID = "a", .ProjectID = "p", .Title = "t q", .UserType = "u", .ExcludeUIDs = {"x", "y"},
        .FileName = "f", .Filter = "pinned", .ExcludeAgent = true},
       "agent_id=a&device_id=d&end_time=2&exclude_agent=true&exclude_uids=x&exclude_uids=y&file_name=f&"
       "filter=pinned&limit=20&offset=40&project_id=p&session_types=chat&start_time=1&title=t+q&user_type=u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(api->ListSessions(ctx, cred, c.opts));
    EXPECT_EQ(svc.Last().Method, "GET");
    EXPECT_EQ(svc.Last().Path, "/api/public/v1/sessions");
    EXPECT_EQ(svc.Last().Query, c.query);
  }
  svc.ReplyData(R"({"total":1,"list":[{"session_id":"s1","create_time":"2024-01-01","extra_info":{"a":1.50},)"
                R"("create_ids":[{"file_id":"f1","cc_file_id":"c1"}],"env":{"work_space_dir":"/w",)"
                R"("workspaces":[{"path":"/w","cwd":true}]},"is_pinned":true}]})");
  auto got = api->ListSessions(ctx, cred);
  ASSERT_OK(got);
  ASSERT_EQ(got->List.size(), 1u);
  const SessionInfo& s = got->List[0];
  EXPECT_EQ(s.CreateTime, "2024-01-01");
  EXPECT_EQ(s.ExtraInfo, R"({"a":1.50})");
  ASSERT_EQ(s.CreateIDs.size(), 1u);
  EXPECT_EQ(s.CreateIDs[0].CCFileID, "c1");
  ASSERT_TRUE(s.Env);
  ASSERT_EQ(s.Env->Workspaces.size(), 1u);
  EXPECT_TRUE(s.Env->Workspaces[0].Cwd);
  EXPECT_TRUE(s.IsPinned);
}

// Each write's method, path and body; bodies are compact JSON with their content type, and a call
// without a body sends none.
TEST_F(SessionDirectoryTest, WritesOnTheWire) {
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"create with nothing set", [&] { return directoryErr(api->CreateSession(ctx, cred, {})); }, "POST",
       "/api/public/v1/sessions", "{}"},
      {"create", [&] { return directoryErr(api->CreateSession(ctx, cred, {.SessionType = "chat", .AgentVersion = 2})); },
       "POST", "/api/public/v1/sessions", R"({"session_type":"chat","agent_version":2})"},
      {"delete one, the id one segment", [&] { return api->DeleteSession(ctx, cred, "a/b c"); }, "DELETE",
       "/api/public/v1/sessions/a%2Fb%20c", ""},
      {"delete without a list", [&] { return api->DeleteSessions(ctx, cred, std::nullopt); }, "DELETE",
       "/api/public/v1/sessions", R"({"session_ids":null})"},
      {"delete an empty list", [&] { return api->DeleteSessions(ctx, cred, std::vector<std::string>{}); }, "DELETE",
       "/api/public/v1/sessions", R"({"session_ids":[]})"},
      {"delete two", [&] { return api->DeleteSessions(ctx, cred, std::vector<std::string>{"s1", "s2"}); }, "DELETE",
       "/api/public/v1/sessions", R"({"session_ids":["s1","s2"]})"},
      {"pin", [&] { return api->SetSessionPin(ctx, cred, "s1", false); }, "POST", "/api/public/v1/sessions/s1/pin",
       R"({"is_pinned":false})"},
      {"rename forces", [&] { return api->RenameSession(ctx, cred, "s1", "New"); }, "PUT",
       "/api/public/v1/sessions/s1/title", R"({"title":"New","force":true})"},
      {"title update does not", [&] { return api->UpdateSessionTitle(ctx, cred, "s1", "New"); }, "PUT",
       "/api/public/v1/sessions/s1/title", R"({"title":"New","force":false})"},
      {"status", [&] { return api->UpdateSessionStatus(ctx, cred, "s1", -1); }, "PUT",
       "/api/public/v1/sessions/s1/status", R"({"status":-1})"},
      {"extra copied as it is", [&] { return api->UpdateSessionExtra(ctx, cred, "s1", R"({"k":1.50,"s":"<"})"); },
       "PUT", "/api/public/v1/sessions/s1/extra", R"({"extra":{"k":1.50,"s":"<"}})"},
      {"no extra is null", [&] { return api->UpdateSessionExtra(ctx, cred, "s1", std::nullopt); }, "PUT",
       "/api/public/v1/sessions/s1/extra", R"({"extra":null})"},
      {"update time has no body", [&] { return api->UpdateSessionTime(ctx, cred, "s1"); }, "PUT",
       "/api/public/v1/sessions/s1/update_time", ""},
      {"save files",
       [&] {
         return api->SaveSessionFiles(ctx, cred, "s1", {{.FileID = "f1", .CreateTime = 5, .StorageSource = 2}});
       },
       "POST", "/api/public/v1/sessions/s1/files",
       R"({"files":[{"session_id":"","creator_id":"","file_id":"f1","file_name":"","message_type":"",)"
       R"("create_time":5,"storage_source":2,"size":0,"file_status":0,"group_id":""}]})"},
      {"update a file",
       [&] { return api->UpdateSessionFile(ctx, cred, "s1", "f/1", {.SessionID = "s1", .FileStatus = 1}); }, "PUT",
       "/api/public/v1/sessions/s1/files/f%2F1",
       R"({"session_id":"s1","create_time":0,"file_status":1,"group_id":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.Take();
    ASSERT_OK(c.call());
    auto reqs = svc.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, c.method);
    EXPECT_EQ(reqs[0].Target(), c.target);
    EXPECT_EQ(reqs[0].Body, c.body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.body.empty() ? "" : "application/json");
  }
  svc.Take();
  EXPECT_EQ(api->UpdateSessionExtra(ctx, cred, "s1", "").Text(),
            "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
  EXPECT_FALSE(api->UpdateSessionExtra(ctx, cred, "s1", "{").Text().empty());
  EXPECT_TRUE(svc.Requests().empty()) << "an extra that is not JSON is refused before sending";
}

TEST_F(SessionDirectoryTest, ReadsAndTheirAnswers) {
  // The credential's query values follow the path's own query.
  auto withQuery = credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid"), "zh",
                                              {.QueryParams = {{"x_cc_region", {"cn"}}}});
  svc.ReplyData(R"({"file_id":"f1","file_name":"a.txt","size":12,"file_status":2})");
  auto file = api->GetSessionFileByID(ctx, withQuery, "s1", "f1", true);
  ASSERT_OK(file);
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/files/f1?include_deleted=true&x_cc_region=cn");
  EXPECT_EQ(file->FileName, "a.txt");
  EXPECT_EQ(file->Size, 12);
  ASSERT_OK(api->GetSessionFileByID(ctx, cred, "s1", "f1", false));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/files/f1");

  svc.ReplyData(R"({"content":"plain text"})");
  auto text = api->GetSessionFileContent(ctx, cred, "s1", "f1");
  ASSERT_OK(text);
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/files/f1/content");
  EXPECT_EQ(text->ContentText(), std::optional<std::string>("plain text"));
  svc.ReplyData(R"({"content":{"rows":[1,2.50]}})");
  auto object = api->GetSessionFileContent(ctx, cred, "s1", "f1");
  ASSERT_OK(object);
  EXPECT_EQ(object->Content, R"({"rows":[1,2.50]})");
  EXPECT_EQ(object->ContentText(), std::nullopt);

  svc.ReplyData(R"({"title":"Trip"})");
  auto title = api->GetSessionTitle(ctx, cred, "s1");
  ASSERT_OK(title);
  EXPECT_EQ(*title, "Trip");

  svc.ReplyData(R"({"session_id":"s1","create_time":1700000000,"session_status":3,"extra":{"a":[]},)"
                R"("execution_status":"running","terminal_reason":"completed"})");
  auto detail = api->GetSessionDetail(ctx, cred, "s1");
  ASSERT_OK(detail);
  EXPECT_EQ(detail->CreateTime, 1700000000);
  EXPECT_EQ(detail->SessionStatus, 3);
  EXPECT_EQ(detail->Extra, R"({"a":[]})");
  EXPECT_EQ(detail->ExecutionStatus, "running");

  svc.ReplyData(R"({"project_id":"p/1","session_count":4})");
  auto project = api->GetTandemProject(ctx, cred, "p/1");
  ASSERT_OK(project);
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/projects/p%2F1");
  EXPECT_EQ(project->SessionCount, 4);

  svc.ReplyData(R"({"list":[{"file_id":"f1"},{"file_id":"f2"}],"total":2})");
  auto files = api->GetSessionFiles(ctx, cred, "s1");
  ASSERT_OK(files);
  ASSERT_EQ(files->List.size(), 2u);
  EXPECT_EQ(files->List[1].FileID, "f2");
}

}  // namespace
}  // namespace rer_over::qvoclients::publicapi
