// The agent-runtime calls and the session reads against a fake of the service.
#include <gtest/gtest.h>

#include <functional>

#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/fake_service_testing.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients::publicapi {
namespace {

class AgentRuntimeCallsTest : public ::testing::Test {
 protected:
  testing::FakeService svc;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred =
      credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid"), "zh");
  std::shared_ptr<Client> api = NewClient({.Host = svc.URL("/"),
                                           .HTTPClient = pkg::httpclient::NewClient(),
                                           .RuntimeAccessKey = "ak",
                                           .RuntimeSecretKey = "sk"});
};

// Each call's method, path, query and body, and the runtime signature on every one of them.
TEST_F(AgentRuntimeCallsTest, RequestsOnTheWire) {
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string method, target, body;
  };
  auto errOf = [](const auto& got) { return got ? base::Error{} : got.error(); };
  const std::vector<Case> cases = {
      {"web search without queries",
       [&] { return errOf(api->SearchWeb(ctx, cred, {})); },
       "POST", "/api/public/v1/agent-runtime/search/web",
       R"({"queries":null,"time_range":"","max_results":0})"},
      {"web search",
       [&] { return errOf(api->SearchWeb(ctx, cred, {.Queries = {"a<b", "c"}, .TimeRange = "week", .MaxResults = 5})); },
       "POST", "/api/public/v1/agent-runtime/search/web",
       R"({"queries":["a\u003cb","c"],"time_range":"week","max_results":5})"},
      {"image search sends every filter key",
       [&] { return errOf(api->SearchImages(ctx, cred, {.Queries = {"cat"}, .Filter = {.Count = 3}})); },
       "POST", "/api/public/v1/agent-runtime/search/image",
       R"({"queries":["cat"],"filter":{"count":3,"min_width":0,"min_height":0,"max_width":0,"max_height":0,)"
       R"("shapes":null}})"},
      {"templates without options",
       [&] { return errOf(api->ListPPTTemplates(ctx, cred)); },
       "GET", "/api/public/v1/agent-runtime/ppt/templates", ""},
      {"templates with an empty exclusion",
       [&] { return errOf(api->ListPPTTemplates(ctx, cred, {.ExcludeFields = {}})); },
       "GET", "/api/public/v1/agent-runtime/ppt/templates", ""},
      {"recommended templates without two fields",
       [&] { return errOf(api->ListRecommendedPPTTemplates(ctx, cred, {.ExcludeFields = {"pages", "html"}})); },
       "GET", "/api/public/v1/agent-runtime/ppt/templates/recommended?exclude_fields=pages%2Chtml", ""},
      {"a template id stays one segment",
       [&] { return errOf(api->GetPPTTemplate(ctx, cred, "t/1 x")); },
       "GET", "/api/public/v1/agent-runtime/ppt/templates/t%2F1%20x", ""},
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
    EXPECT_EQ(reqs[0].Header("Cookie"), "velo_sid=sid");
    EXPECT_EQ(reqs[0].Header("Access-Id"), "ak");
    EXPECT_TRUE(reqs[0].Header("Authorization").starts_with("VELO-2:ak:"));
  }
  svc.Take();
  EXPECT_EQ(api->GetPPTTemplate(ctx, cred, "..").error().Text(), "publicapi: id is not a path segment: template id \"..\"");
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(AgentRuntimeCallsTest, AnswersAreDecoded) {
  svc.ReplyData(R"({"results":[{"query":"q","references":[{"title":"T","url":"https://a.test/","time_desc":"1d",)"
                R"("summary":"S","favicon":"f","reference_type":"web","site_name":"A","source_type":"news"}]},null]})");
  auto web = api->SearchWeb(ctx, cred, {.Queries = {"q"}});
  ASSERT_OK(web);
  ASSERT_EQ(web->Results.size(), 2u);
  ASSERT_EQ(web->Results[0].References.size(), 1u);
  const SearchReference& ref = web->Results[0].References[0];
  EXPECT_EQ(ref.URL + "|" + ref.TimeDesc + "|" + ref.ReferenceType + "|" + ref.SourceType, "https://a.test/|1d|web|news");
  EXPECT_EQ(web->Results[1].Query, "") << "a null entry is an empty result";

  svc.ReplyData(R"({"results":[{"query":"cat","images":[{"image_url":"i","width":640,"height":480,"blur_desc":"b"}]}]})");
  auto images = api->SearchImages(ctx, cred, {});
  ASSERT_OK(images);
  ASSERT_EQ(images->Results.at(0).Images.size(), 1u);
  EXPECT_EQ(images->Results[0].Images[0].Width, 640);
  EXPECT_EQ(images->Results[0].Images[0].BlurDesc, "b");

  svc.ReplyData(R"({"template":null})");
  auto none = api->GetPPTTemplate(ctx, cred, "t1");
  ASSERT_OK(none);
  EXPECT_FALSE(none->Template);
  svc.ReplyData(R"({"template":{"template_id":"t1","tag":"biz","pages":[{"page_id":"p1","english_name":"Cover",)"
                R"("html":"<div/>","thumbnail_url":"u"}]}})");
  auto one = api->GetPPTTemplate(ctx, cred, "t1");
  ASSERT_OK(one);
  ASSERT_TRUE(one->Template);
  ASSERT_EQ(one->Template->Pages.size(), 1u);
  EXPECT_EQ(one->Template->Pages[0].EnglishName, "Cover");
  EXPECT_EQ(one->Template->Pages[0].HTML, "<div/>");

  svc.Reply(200, R"({"result":"ok"})");
  auto empty = api->ListPPTTemplates(ctx, cred);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Templates.empty()) << "no data is the empty record";

  svc.ReplyData(R"({"templates":{"template_id":"t1"}})");
  EXPECT_EQ(api->ListPPTTemplates(ctx, cred).error().Text(),
            "publicapi: decode response: decode PPTTemplateListResponse.templates: want an array, got an object");
}

TEST_F(AgentRuntimeCallsTest, SessionEventsMessagesAndMaxID) {
  svc.ReplyData(R"({"list":[{"event":"e1","data":{"n":1.50},"create_time":7}],"total":1,"next_cursor":"c2",)"
                R"("has_more":true})");
  auto events = api->GetSessionEvents(ctx, cred, "s/1");
  ASSERT_OK(events);
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s%2F1/events") << "no options: no query of its own";
  ASSERT_EQ(events->List.size(), 1u);
  EXPECT_EQ(events->List[0].Data, R"({"n":1.50})") << "raw data stays byte-exact";
  EXPECT_EQ(events->List[0].CreateTime, 7);
  EXPECT_TRUE(events->HasMore);
  EXPECT_EQ(events->NextCursor, "c2") << "an event page is taken as it comes";
  ASSERT_OK(api->GetSessionEvents(ctx, cred, "s1", {.PageSize = 20, .Cursor = "c2"}));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/events?cursor=c2&page_size=20");
  EXPECT_EQ(svc.Last().Header("Authorization"), "") << "session paths are not signed";

  svc.ReplyData(R"({"list":[{"event":"user.message","group_id":"42","data":{"t":"x"},"message_id":"7",)"
                R"("message_status":1,"create_time":9},null],"total":2})");
  auto messages = api->GetSessionMessages(ctx, cred, "s1", {.Mode = "all"});
  ASSERT_OK(messages);
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/messages?mode=all");
  ASSERT_EQ(messages->List.size(), 2u);
  ASSERT_TRUE(messages->List[0]);
  EXPECT_EQ(*messages->List[0], (MessageItem{.Event = "user.message",
                                             .GroupID = "42",
                                             .Data = R"({"t":"x"})",
                                             .MessageID = "7",
                                             .MessageStatus = 1,
                                             .CreateTime = 9}));
  EXPECT_FALSE(messages->List[1]) << "a null entry stays empty";
  ASSERT_OK(api->GetSessionMessages(ctx, cred, "s1"));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/messages");
  ASSERT_OK(api->GetSessionMessages(ctx, cred, "s1", {.ExcludeGroupID = "41"}));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/messages?exclude_group_id=41");

  svc.ReplyData(R"({"max_message_id":"1234567890123456789"})");
  auto maxID = api->GetMaxMessageID(ctx, cred, "s1");
  ASSERT_OK(maxID);
  EXPECT_EQ(*maxID, "1234567890123456789");
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/messages/max_id");

  svc.Reply(404, R"({"v7code":404001,"result":"SessionNotExisted","msg":"gone"})");
  auto missing = api->GetMaxMessageID(ctx, cred, "s1");
  ASSERT_FALSE(missing);
  const auto* coded = base::As<errors::Error>(missing.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->BizStatus, "SessionNotExisted");
  EXPECT_EQ(coded->HTTPStatus, "404");
}

}  // namespace
}  // namespace rer_over::qvoclients::publicapi
