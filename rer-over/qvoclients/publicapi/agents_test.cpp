// The skill, connector, agent and memory page calls against a fake of the service.
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/fake_service_testing.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients::publicapi {
namespace {

template <class T>
base::Error agentsErr(const base::Result<T>& r) {
  return r ? base::Error{} : r.error();
}

class AgentCallsTest : public ::testing::Test {
 protected:
  testing::FakeService svc;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred = credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid"), "zh");
  std::shared_ptr<Client> api = NewClient({.Host = svc.URL(""), .HTTPClient = pkg::httpclient::NewClient()});
};

TEST_F(AgentCallsTest, RequestsOnTheWire) {
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"page of an agent in a folder",
       [&] { return agentsErr(api->GetMemoryPage(ctx, cred, "a/b", "projects/alpha.md")); }, "GET",
       "/api/public/v1/agents/a%2Fb/memory/pages/projects/alpha.md", ""},
      {"page with both flags",
       [&] { return agentsErr(api->GetMemoryPage(ctx, cred, "a", "p.md", {.RecordAccess = true, .KeepSourceAnchors = true})); },
       "GET", "/api/public/v1/agents/a/memory/pages/p.md?keep_source_anchors=true&record_access=true", ""},
      {"a page path's segments are escaped one by one",
       [&] { return agentsErr(api->GetMemoryPage(ctx, cred, "a", "notes/50% a b?#.md")); }, "GET",
       "/api/public/v1/agents/a/memory/pages/notes/50%25%20a%20b%3F%23.md", ""},
      {"pages without options", [&] { return agentsErr(api->GetMemoryPages(ctx, cred, "a")); }, "GET",
       "/api/public/v1/agents/a/memory/pages", ""},
      {"pages with a zero limit and an empty sort",
       [&] { return agentsErr(api->GetMemoryPages(ctx, cred, "a", {.Limit = 0, .Sort = ""})); }, "GET",
       "/api/public/v1/agents/a/memory/pages?limit=0&sort=", ""},
      {"search with only anchors",
       [&] { return agentsErr(api->SearchMemoryPages(ctx, cred, "a", {.Query = "", .MaxResults = 0, .KeepSourceAnchors = true})); },
       "GET", "/api/public/v1/agents/a/memory/search?keep_source_anchors=true", ""},
      {"search",
       [&] { return agentsErr(api->SearchMemoryPages(ctx, cred, "a", {.Query = "tax 2024", .MaxResults = 5})); }, "GET",
       "/api/public/v1/agents/a/memory/search?max_results=5&query=tax+2024", ""},
      {"skills without official ones", [&] { return agentsErr(api->ListSkills(ctx, cred, false)); }, "GET",
       "/api/public/v1/skills", ""},
      {"skills with official ones", [&] { return agentsErr(api->ListSkills(ctx, cred, true)); }, "GET",
       "/api/public/v1/skills?include_official=true", ""},
      {"an agent's skills", [&] { return agentsErr(api->ListAgentSkills(ctx, cred, "a", false)); }, "GET",
       "/api/public/v1/agents/a/skills", ""},
      {"skills in the given order", [&] { return agentsErr(api->BatchGetSkills(ctx, cred, {"s2", "s1"})); }, "POST",
       "/api/public/v1/skills/batch", R"({"skill_ids":["s2","s1"]})"},
      {"connectors", [&] { return agentsErr(api->ListUserConnectors(ctx, cred)); }, "GET",
       "/api/public/v1/connectors/remote", ""},
      {"update with the name only", [&] { return agentsErr(api->UpdateAgent(ctx, cred, "a", {.Name = "Ann"})); }, "PUT",
       "/api/public/v1/agents/a",
       R"({"name":"Ann","title":null,"avatar_key":null,"description":null,"instructions":null,)"
       R"("expect_model":null,"enabled_skill_names":null})"},
      {"fork: the source fills the path only",
       [&] { return agentsErr(api->ForkAgent(ctx, cred, {.SourceAgentID = "src/1", .AgentType = "custom"})); }, "POST",
       "/api/public/v1/agents/src%2F1/fork", R"({"agent_type":"custom"})"},
      {"fork from a session names both keys",
       [&] { return agentsErr(api->ForkAgentFromSession(ctx, cred, {})); }, "POST",
       "/api/public/v1/agents/fork_from_session", R"({"source_session_id":"","session_type":""})"},
      {"a run record with a zero status",
       [&] { return api->InsertRunRecord(ctx, cred, {.AgentID = "a", .TotalDurationMs = 1500}); }, "POST",
       "/api/public/v1/agents/run_records",
       R"({"agent_id":"a","session_id":"","run_id":"","run_user_id":"","total_tokens":0,"input_tokens":0,)"
       R"("output_tokens":0,"cache_tokens":0,"create_cache_tokens":0,"credit_consumed":0,"total_duration_ms":1500,)"
       R"("run_status":0,"created_at":0,"finished_at":0})"},
      {"create a page",
       [&] {
         return agentsErr(api->CreateMemoryPage(ctx, cred, "a", {.Path = "p.md", .Content = "c", .Front = {.Title = "T"}}));
       },
       "POST", "/api/public/v1/agents/a/memory/pages", R"({"path":"p.md","content":"c","front_matter":{"title":"T"}})"},
      {"update a page with empty content",
       [&] { return agentsErr(api->UpdateMemoryPage(ctx, cred, "a", "p.md", {.Content = ""})); }, "PUT",
       "/api/public/v1/agents/a/memory/pages/p.md", R"({"content":""})"},
      {"update a page with nothing", [&] { return agentsErr(api->UpdateMemoryPage(ctx, cred, "a", "p.md", {})); }, "PUT",
       "/api/public/v1/agents/a/memory/pages/p.md", "{}"},
      {"patch a page",
       [&] { return agentsErr(api->PatchMemoryPage(ctx, cred, "a", "p.md", {.OldText = "x", .NewText = "y", .RecordAccess = true})); },
       "PATCH", "/api/public/v1/agents/a/memory/pages/p.md", R"({"old_text":"x","new_text":"y","record_access":true})"},
      {"delete a page keeping anchors",
       [&] { return agentsErr(api->DeleteMemoryPage(ctx, cred, "a", "d/p.md", {.KeepSourceAnchors = true})); }, "DELETE",
       "/api/public/v1/agents/a/memory/pages/d/p.md?keep_source_anchors=true", ""},
      {"memory status with nothing given", [&] { return agentsErr(api->UpdateMemoryStatus(ctx, cred, "a", {})); }, "PUT",
       "/api/public/v1/agents/a/memory/status", "{}"},
      {"memory status with wiki mode off",
       [&] { return agentsErr(api->UpdateMemoryStatus(ctx, cred, "a", {.WikiMode = false})); }, "PUT",
       "/api/public/v1/agents/a/memory/status", R"({"wiki_mode":false})"},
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
  }
}

// A page path is the user's (or the model's) text: a dot segment would move the request, cookie
// and all, to another endpoint once the transport removes it.
TEST_F(AgentCallsTest, DotSegmentsOfAPagePathAreRefused) {
  for (const std::string path : {"..", "../../sessions/1", "a/./b", "a/..", "."}) {
    SCOPED_TRACE(path);
    auto got = api->GetMemoryPage(ctx, cred, "a", path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), base::Sprintf("publicapi: id is not a path segment: page path %q", path));
    EXPECT_FALSE(api->DeleteMemoryPage(ctx, cred, "a", path));
  }
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(AgentCallsTest, NoSkillIdsSendNothing) {
  auto got = api->BatchGetSkills(ctx, cred, {});
  ASSERT_OK(got);
  EXPECT_TRUE(got->Skills.empty());
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(AgentCallsTest, AnswersAreDecoded) {
  svc.ReplyData(R"({"skills":[{"skill_id":"s1","name":"N","updated_at":5,"content":"# body"}]})");
  auto skills = api->BatchGetSkills(ctx, cred, {"s1"});
  ASSERT_OK(skills);
  ASSERT_EQ(skills->Skills.size(), 1u);
  EXPECT_EQ(skills->Skills[0].Name, "N");
  EXPECT_EQ(skills->Skills[0].UpdatedAt, 5);
  EXPECT_EQ(skills->Skills[0].Content, "# body") << "the detail's own key beside the embedded ones";

  svc.ReplyData(R"({"total":1,"results":[{"path":"p.md","front_matter":{"title":"T","sources":["s"]},)"
                R"("content":"c","score":0.75,"snippet":"..c.."}]})");
  auto found = api->SearchMemoryPages(ctx, cred, "a", {.Query = "c"});
  ASSERT_OK(found);
  ASSERT_EQ(found->Results.size(), 1u);
  EXPECT_EQ(found->Results[0].Path, "p.md");
  EXPECT_EQ(found->Results[0].Front.Sources, std::vector<std::string>{"s"});
  EXPECT_DOUBLE_EQ(found->Results[0].Score, 0.75);

  svc.ReplyData(R"({"agent_id":"a","skills":[{"skill_id":"s1","enabled":true}],"is_preset":true})");
  auto agent = api->GetAgent(ctx, cred, "a");
  ASSERT_OK(agent);
  ASSERT_EQ(agent->Skills.size(), 1u);
  EXPECT_TRUE(agent->Skills[0].Enabled);
  EXPECT_TRUE(agent->IsPreset);

  svc.ReplyData(R"({"ignored":true})");
  EXPECT_OK(api->InsertRunRecord(ctx, cred, {})) << "a run record's answer is the envelope alone";
  svc.Reply(200, R"({"result":"AgentNotFound","msg":"no"})");
  EXPECT_FALSE(api->GetAgent(ctx, cred, "a"));
}

}  // namespace
}  // namespace rer_over::qvoclients::publicapi
