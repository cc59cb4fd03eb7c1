#include <gtest/gtest.h>

#include "base/fmt.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "rer-over/ollmagent/llm/aigateway/media_records.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

namespace imageSearchMetrics = ::rer_over::pkg::metrics::api;

// imageSearchBackend installs the process-wide metrics backend once; null when another suite of
// this process installed one first.
imageSearchMetrics::RecordingFactory* imageSearchBackend() {
  static imageSearchMetrics::RecordingFactory* b = [] {
    auto backend = std::make_shared<imageSearchMetrics::RecordingFactory>();
    if (imageSearchMetrics::SetBackend(backend))
      return static_cast<imageSearchMetrics::RecordingFactory*>(nullptr);
    return backend.get();  // the registry keeps the backend for the life of the process
  }();
  return b;
}

class ImageSearchTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::ImageSearchModel> imageSearch(std::string provider, bool stream = false,
                                                     std::string gatewayModel = "") {
    return cli->ImageSearchModel(testing::Entry({.kind = "image_search",
                                                 .name = "pics",
                                                 .gatewayModel = std::move(gatewayModel),
                                                 .provider = std::move(provider),
                                                 .supportStream = stream}));
  }
  void answer(std::string body, std::string contentType = "application/json") {
    std::lock_guard l(gw.mu);
    gw.contentType = std::move(contentType);
    gw.body = std::move(body);
  }
  // observations are the request-duration observations since the last call: "api,code" each.
  std::vector<std::string> observations() {
    std::vector<std::string> out;
    if (!backend) return out;
    for (const auto& line : backend->Take()) {
      if (line.find("webdesk_dochelper_orb_request_duration_seconds") == std::string::npos) continue;
      out.push_back(line.substr(line.find('{') + 1, line.size() - line.find('{') - 2));
    }
    return out;
  }
  static std::string imageJSON(const llm::ImageSearchImage& img) {
    std::string out;
    img.AppendJSON(out);
    return out;
  }

  imageSearchMetrics::RecordingFactory* backend = imageSearchBackend();
  base::FakeClock clock;
  testing::RecordingGateway gw;
  std::shared_ptr<Client> cli =
      std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok", .Clock = &clock});
  testing::RecordingSpans spans;
  const base::Context ctx = base::Context::Background();
};

llm::Message imageSearchSystem(std::string text) {
  llm::Message m = llm::UserMessage(std::move(text));
  m.Role = llm::Role::System;
  return m;
}

const llm::Error& imageSearchFailure(const base::Error& err) {
  static const llm::Error none;
  const auto* e = base::As<llm::Error>(err);
  EXPECT_NE(e, nullptr) << err.Text();
  return e ? *e : none;
}

TEST_F(ImageSearchTest, GatewayModelNamesTheModelAndTheArgumentKey) {
  answer(R"({"code":"Success","choices":[{"text":"found"}]})");
  observations();
  llm::ImageSearchParameters p;
  p.AnswerFlag = 1;
  auto got = imageSearch("baidu", false, "baidu-web-search")
                 ->SearchImages(ctx, {imageSearchSystem("ctx"), llm::UserMessage("cats")}, p);
  ASSERT_OK(got);
  EXPECT_TRUE(got->Images.empty());
  EXPECT_EQ(got->Text, "found");
  EXPECT_EQ(gw.LastBody(), R"({"stream":false,"model":"baidu-web-search","provider":"baidu","context":"ctx",)"
                           R"("messages":[{"role":"user","content":"cats"}],"base_llm_arguments":{},)"
                           R"("extended_llm_arguments":{"baidu_baidu-web-search":{}},)"
                           R"("sec_text":{"from":"","scene":"","extra_text":null,"answer_flag":1}})");
  ASSERT_OK(imageSearch("doubao")->SearchImages(ctx, {}, {}));
  EXPECT_NE(gw.LastBody().find(R"("model":"pics")"), std::string::npos);
  EXPECT_NE(gw.LastBody().find(R"({"doubao_pics":{}})"), std::string::npos);
  if (backend) {
    EXPECT_EQ(observations(), (std::vector<std::string>{"pics-search-api,ok", "pics-search-api,ok"}));
  }
}

TEST_F(ImageSearchTest, BaiduReferencesMapToImages) {
  answer(
      R"({"code":"Success","choices":[{"text":"t","references":[)"
      R"({"id":7,"title":"A","url":"https://pages.example/a","website":"W","web_anchor":"anchor","date":"d",)"
      R"("image":{"url":"https://img/a","width":"640","height":"abc"}},)"
      R"({"id":8,"url":"https://pages.example:8080/b","web_anchor":"anchor"},)"
      R"({"id":9,"url":"https://pages.example/c"},)"
      R"({"id":10,"url":"::not a url"}]}]})");
  auto got = imageSearch("baidu")->SearchImages(ctx, {}, {});
  ASSERT_OK(got);
  ASSERT_EQ(got->Images.size(), 4u);
  EXPECT_EQ(
      imageJSON(got->Images[0]),
      R"({"id":"7","image_url":"https://img/a","url":"https://pages.example/a","title":"A","site_name":"W",)"
      R"("publish_time":"d","width":640})");
  EXPECT_EQ(got->Images[0].Height, 0);
  EXPECT_EQ(got->Images[1].SiteName, "anchor");
  EXPECT_EQ(got->Images[1].ImageURL, "");
  EXPECT_EQ(got->Images[2].SiteName, "pages.example");
  EXPECT_EQ(got->Images[3].SiteName, "");
}

TEST_F(ImageSearchTest, DoubaoReferencesMapToImages) {
  answer(
      R"({"code":"Success","choices":[{"text":"t","references":[)"
      R"({"Id":"a","Title":"T","SiteName":"S","PublishTime":"p","Url":"u",)"
      R"("Image":{"Url":"i","Width":10,"Height":20,"Watermark":"w","BlurDes":"b","Category":"c","Shape":"s"}},)"
      R"({"Id":"b","Url":"v"}]}]})");
  auto got = imageSearch("doubao")->SearchImages(ctx, {}, {});
  ASSERT_OK(got);
  ASSERT_EQ(got->Images.size(), 2u);
  EXPECT_EQ(
      imageJSON(got->Images[0]),
      R"({"id":"a","image_url":"i","url":"u","title":"T","site_name":"S","publish_time":"p","width":10,)"
      R"("height":20,"watermark":"w","blur_des":"b"})");
  EXPECT_EQ(imageJSON(got->Images[1]), R"({"id":"b","image_url":"","url":"v","title":""})");
}

TEST_F(ImageSearchTest, UnsupportedProvidersFailBeforeAnyRequest) {
  observations();
  auto plain = imageSearch("tencent")->SearchImages(ctx, {}, {});
  auto streamed = imageSearch("baidu", true)->SearchImages(ctx, {}, {});
  ASSERT_FALSE(plain || streamed);
  EXPECT_EQ(imageSearchFailure(plain.error()).Code, "UnsupportedProvider");
  EXPECT_EQ(imageSearchFailure(plain.error()).Message, R"(unsupported image search provider "tencent")");
  EXPECT_EQ(imageSearchFailure(streamed.error()).Message,
            R"(unsupported streaming image search provider "baidu")");
  auto tencentStream = imageSearch("tencent", true)->SearchImages(ctx, {}, {});
  ASSERT_FALSE(tencentStream);
  EXPECT_EQ(imageSearchFailure(tencentStream.error()).Code, "UnsupportedProvider");
  EXPECT_EQ(gw.Posts(), 0);
  auto recorded = spans.Spans();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].Name, "LLMGenerate");
  EXPECT_EQ(tracing::GetString(&recorded[0].Attributes, "llm.provider"), "tencent");
  EXPECT_EQ(recorded[0].Error.Text(), plain.error().Text());
  if (backend) {
    EXPECT_EQ(observations(), std::vector<std::string>(3, "pics-search-api,UnsupportedProvider"));
  }
}

TEST_F(ImageSearchTest, StreamedResultsAndTheirEnd) {
  const struct {
    std::string name;
    std::string events;
    std::string wantImage, wantText, code;
  } cases[] = {
      {"references",
       R"(data: {"code":"Success","choices":[{"text":"wait"}]})"
       "\n\n"
       R"(data: {"code":"Success","choices":[{"text":"here","references":[{"id":"1","url":"https://i","title":"T","site_name":"S"}]}]})"
       "\n\n",
       R"({"id":"1","image_url":"https://i","url":"https://i","title":"T","site_name":"S"})", "here", ""},
      {"stop without references",
       "data: {\"code\":\"Success\",\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n", "", "",
       "EmptyImageSearchResults"},
      {"end of stream", "data: {\"code\":\"Success\",\"choices\":[{\"text\":\"x\"}]}\n\n", "", "",
       "EmptyImageSearchResults"},
  };
  for (const auto& c : cases) {
    answer(c.events, "text/event-stream");
    auto got = imageSearch("doubao", true)->SearchImages(ctx, {}, {});
    EXPECT_NE(gw.LastBody().find(R"("stream":true)"), std::string::npos);
    if (!c.code.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(imageSearchFailure(got.error()).Code, c.code) << c.name;
      EXPECT_EQ(imageSearchFailure(got.error()).Message, "empty image search results") << c.name;
      continue;
    }
    ASSERT_OK(got);
    ASSERT_EQ(got->Images.size(), 1u);
    EXPECT_EQ(imageJSON(got->Images[0]), c.wantImage);
    EXPECT_EQ(got->Text, c.wantText);
  }
}

TEST(ImageSearchMetricCode, NamesTheModelErrorCode) {
  llm::Error coded;
  coded.Code = "Busy";
  llm::Error uncoded;
  const base::Error busy = llm::NewError(coded);
  EXPECT_EQ(internal::imageSearchMetricCode({}), "ok");
  EXPECT_EQ(internal::imageSearchMetricCode(busy), "Busy");
  EXPECT_EQ(internal::imageSearchMetricCode(base::Errorf("search: %w", busy)), "Busy");
  EXPECT_EQ(internal::imageSearchMetricCode(llm::NewError(uncoded)), "error");
  EXPECT_EQ(internal::imageSearchMetricCode(base::New("plain")), "error");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
