#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

class WebSearchTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::SearchModel> searchModel(std::string provider, bool stream = false) {
    return cli->SearchModel(testing::Entry(
        {.kind = "search", .name = "web", .provider = std::move(provider), .supportStream = stream}));
  }
  void answer(std::string body, std::string contentType = "application/json") {
    std::lock_guard l(gw.mu);
    gw.contentType = std::move(contentType);
    gw.body = std::move(body);
  }
  // events makes an event-stream answer of chat chunks.
  void events(const std::vector<std::string>& chunks) {
    std::string body;
    for (const auto& c : chunks) body += "data: " + c + "\n\n";
    answer(std::move(body), "text/event-stream");
  }
  static llm::Message withRole(llm::Role role, std::string text) {
    llm::Message m = llm::UserMessage(std::move(text));
    m.Role = role;
    return m;
  }
  static std::vector<std::string> urls(const llm::SearchResponse& r) {
    std::vector<std::string> out;
    for (const auto& ref : r.References) out.push_back(ref.URL);
    return out;
  }

  testing::RecordingGateway gw;
  std::shared_ptr<Client> cli =
      std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok"});
  const base::Context ctx = base::Context::Background();
};

const llm::Error& searchError(const base::Error& err) {
  static const llm::Error none;
  const auto* e = base::As<llm::Error>(err);
  EXPECT_NE(e, nullptr) << err.Text();
  return e ? *e : none;
}

TEST_F(WebSearchTest, BodyByProvider) {
  answer(R"({"code":"Success","choices":[{"references":[]}]})");
  const std::vector<llm::Message> messages = {withRole(llm::Role::System, "sys1"), llm::UserMessage("q"),
                                              withRole(llm::Role::System, "sys2"),
                                              withRole(llm::Role::Assistant, "a")};
  llm::SearchParameters p;
  p.From = "f";
  p.Scene = "s";
  p.AnswerFlag = 1;
  p.ExtendedArguments = {{"count", 5}, {"freshness", "week"}};
  ASSERT_OK(searchModel("doubao")->SearchReferences(ctx, messages, p));
  EXPECT_EQ(gw.LastPath(), "/api/v2/llm/chat");
  EXPECT_EQ(
      gw.LastBody(),
      R"({"stream":false,"model":"web","provider":"doubao","context":"sys2",)"
      R"("messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}],"base_llm_arguments":{},)"
      R"("extended_llm_arguments":{"doubao_web":{"count":5,"freshness":"week"}},)"
      R"("sec_text":{"from":"f","scene":"s","extra_text":null,"answer_flag":1}})");

  ASSERT_OK(searchModel("tencent")->SearchReferences(ctx, messages, {}));
  EXPECT_EQ(gw.LastBody(), R"({"stream":false,"model":"web","provider":"tencent",)"
                           R"("messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}],)"
                           R"("extended_llm_arguments":{"tencent_web":{}},)"
                           R"("sec_text":{"from":"","scene":"","extra_text":null,"answer_flag":0}})");
}

TEST_F(WebSearchTest, EachProviderShapeMapsToReferences) {
  const struct {
    std::string provider;
    std::string references;
    std::vector<llm::SearchReference> want;
  } cases[] = {
      {"baidu",
       R"([{"id":12,"type":"web","website":"site","title":"T","content":"C","date":"2024-01-02","url":"u"}])",
       {{.ID = "12",
         .SourceType = "web",
         .SiteName = "site",
         .Title = "T",
         .Summary = "C",
         .PublishTime = "2024-01-02",
         .URL = "u"}}},
      // The provider is compared exactly: "Baidu" answers in the generic shape.
      {"Baidu",
       R"([{"id":"g1","source_type":"news","site_name":"s","title":"T","summary":"S","publish_time":17,"url":"u"},)"
       R"({"id":"g2","url":"v"}])",
       {{.ID = "g1",
         .SourceType = "news",
         .SiteName = "s",
         .Title = "T",
         .Summary = "S",
         .PublishTime = "17",
         .URL = "u"},
        {.ID = "g2",
         .SourceType = "",
         .SiteName = "",
         .Title = "",
         .Summary = "",
         .PublishTime = "0",
         .URL = "v"}}},
      {"tencent",
       R"(["{\"title\":\"T\",\"url\":\"u\",\"date\":\"d\",\"passage\":\"P\",\"content\":\"\",\"site\":\"s\"}","not json",)"
       R"("{\"passage\":\"only\"}","{\"title\":\"T2\",\"content\":\"C2\"}"])",
       {{.ID = "",
         .SourceType = "",
         .SiteName = "s",
         .Title = "T",
         .Summary = "P",
         .PublishTime = "d",
         .URL = "u"},
        {.ID = "",
         .SourceType = "",
         .SiteName = "",
         .Title = "T2",
         .Summary = "C2",
         .PublishTime = "",
         .URL = ""}}},
      {"doubao",
       R"([{"Id":"d1","Title":"T","Url":"u","SiteName":"s","Content":"","Snippet":"N","Summary":"M","PublishTime":"p",)"
       R"("RuyiInfo":{"Type":"news"}},{"Id":"d2","Snippet":"N2"}])",
       {{.ID = "d1",
         .SourceType = "news",
         .SiteName = "s",
         .Title = "T",
         .Summary = "M",
         .PublishTime = "p",
         .URL = "u"},
        {.ID = "d2",
         .SourceType = "",
         .SiteName = "",
         .Title = "",
         .Summary = "N2",
         .PublishTime = "",
         .URL = ""}}},
  };
  for (const auto& c : cases) {
    answer(R"({"code":"Success","choices":[{"references":)" + c.references + "}]}");
    auto got = searchModel(c.provider)->SearchReferences(ctx, {llm::UserMessage("q")}, {});
    ASSERT_OK(got);
    ASSERT_EQ(got->References.size(), c.want.size()) << c.provider;
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::string a, b;
      got->References[i].AppendJSON(a);
      c.want[i].AppendJSON(b);
      EXPECT_EQ(a, b) << c.provider << " " << i;
    }
  }
}

TEST_F(WebSearchTest, NonStreamedAnswersThatFindNothingOrFail) {
  {
    std::lock_guard l(gw.mu);
    gw.extraHeaders = {{"Aigc-Gateway-Taskid", "ht"}, {"X-Request-Id", "rq"}};
  }
  answer(R"({"code":"Success","choices":[{"text":"none"}]})");
  auto empty = searchModel("baidu")->SearchReferences(ctx, {}, {});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->References.empty());

  const struct {
    std::string body, code, message;
  } cases[] = {
      {R"({"code":"Busy","message":"later"})", "Busy", "later"},
      {R"({"code":"Success","choices":[]})", "NoChoices", "no choices"},
      {R"({"code":"Success","choices":[{"references":[{"id":"x"}]}]})", "GatewayError",
       "decode SearchResponse.choices[0].references[0].id: want an integer, got a string"},
  };
  for (const auto& c : cases) {
    answer(c.body);
    auto got = searchModel("baidu")->SearchReferences(ctx, {}, {});
    ASSERT_FALSE(got) << c.body;
    const llm::Error& e = searchError(got.error());
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.TaskID, "ht");
    EXPECT_EQ(e.RequestID, "rq");
  }
}

TEST_F(WebSearchTest, StreamedSearchTakesTheFirstChunkWithReferences) {
  const std::string refs = R"("references":[{"id":"1","url":"https://a"}])";
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::string code;
  } cases[] = {
      {"first non-empty",
       {R"({"code":"Success","choices":[{"text":"x"}]})", R"({"code":"Success","choices":[{)" + refs + "}]}",
        R"({"code":"Success","choices":[{"references":[{"url":"https://late"}]}]})"},
       {"https://a"},
       ""},
      {"references only in a later choice are not used",
       {R"({"code":"Success","choices":[{"text":"x"},{)" + refs + R"(}]})",
        R"({"code":"Success","choices":[{"finish_reason":"stop"}]})"},
       {},
       ""},
      {"ended without references",
       {R"({"code":"Success","choices":[{"text":"x"}]})"},
       {},
       "EmptySearchReferences"},
      {"failed chunk", {R"({"code":"Audit","message":"no"})"}, {}, "Audit"},
  };
  for (const auto& c : cases) {
    events(c.chunks);
    base::Result<llm::SearchResponse> got;
    const std::string log =
        testsupport::CaptureLog([&] { got = searchModel("doubao", true)->SearchReferences(ctx, {}, {}); });
    EXPECT_NE(gw.LastBody().find(R"("stream":true)"), std::string::npos);
    if (!c.code.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(searchError(got.error()).Code, c.code) << c.name;
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(urls(*got), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_NE(log.find("gateway_search_references is empty"), std::string::npos) << log;
    }
  }
}

TEST_F(WebSearchTest, StreamedSearchAnsweredWithoutEvents) {
  const struct {
    std::string body, contentType, code, message;
  } cases[] = {
      {R"({"code":"Busy","message":"later"})", "application/json", "Busy", "later"},
      {R"({"code":"Success","choices":[{"text":"x"}]})", "application/json", "GatewayError",
       "content-type unexpected. got: application/json"},
  };
  for (const auto& c : cases) {
    answer(c.body, c.contentType);
    auto got = searchModel("doubao", true)->SearchReferences(ctx, {}, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(searchError(got.error()).Code, c.code);
    EXPECT_EQ(searchError(got.error()).Message, c.message);
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
