#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

using ImageList = std::vector<std::shared_ptr<const llm::Image>>;

class ImageGenerationTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::ImageModel> model(std::string apiVersion = "", bool text = true, bool image = true,
                                         llm::BuildImageParametersFunc hook = nullptr) {
    return cli->ImageModel(testing::Entry({.kind = "image",
                                           .name = "img",
                                           .version = "v1",
                                           .provider = "prov",
                                           .apiVersion = std::move(apiVersion),
                                           .supportText2Image = text,
                                           .supportImage2Image = image,
                                           .buildImageParamsFunc = std::move(hook)}));
  }
  // answer makes the fake gateway answer every POST with a JSON body.
  void answer(std::string body, int status = 200, std::string contentType = "application/json") {
    std::lock_guard l(gw.mu);
    gw.status = status;
    gw.contentType = std::move(contentType);
    gw.body = std::move(body);
  }
  void answerHeader(std::string name, std::string value) {
    std::lock_guard l(gw.mu);
    gw.extraHeaders.emplace_back(std::move(name), std::move(value));
  }

  base::FakeClock clock;
  testing::RecordingGateway gw;
  std::shared_ptr<testing::RecordingMetricsSink> sink = std::make_shared<testing::RecordingMetricsSink>();
  std::shared_ptr<Client> cli = std::make_shared<Client>(
      ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok", .Tracer = sink, .Clock = &clock});
  testing::RecordingSpans spans;
  const base::Context ctx = base::Context::Background();
};

const llm::Error& modelError(const base::Error& err) {
  static const llm::Error none;
  const auto* e = base::As<llm::Error>(err);
  EXPECT_NE(e, nullptr) << err.Text();
  return e ? *e : none;
}

constexpr std::string_view kOneArtifact =
    R"({"code":"Success","task_id":"t1","artifacts":[{"code":"Success","url":"https://img/1","extra":{"seed":9}}],)"
    R"("usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5,"create_cache_tokens":4,"cached_tokens":1}})";

TEST_F(ImageGenerationTest, V2BodyCarriesOneProviderTheSeedAndNoAnswerFlag) {
  answer(std::string(kOneArtifact));
  llm::ImageParameters p;
  p.Prompt = "a cat";
  p.Width = 512;
  p.Height = 256;
  p.ImageNums = 1;
  p.AnswerFlag = 3;
  p.Seed = 7;
  p.LLMArguments = {{"seed", 1}, {"style", "ink"}};
  p.From = "f";
  p.Scene = "s";
  p.ExtraText = {"e"};
  auto got = model()->Text2Image(ctx, p);
  ASSERT_OK(got);
  EXPECT_EQ(gw.LastPath(), "/api/v2/aigc/text2images/create");
  EXPECT_EQ(gw.LastBody(),
            R"({"width":512,"height":256,"group_provider":[{"provider":"prov","model":"img",)"
            R"("llm_arguments":{"seed":7,"style":"ink"}}],"sync":true,"stream":false,)"
            R"("sec_text":{"from":"f","scene":"s","extra_text":["e"],"answer_flag":0},"prompt":["a cat"],)"
            R"("input_images":[]})");
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0)->URL, "https://img/1");
  EXPECT_EQ(got->at(0)->Seed, 9);
  EXPECT_EQ(gw.header("Authorization"), "Bearer tok");
}

TEST_F(ImageGenerationTest, V2ImageCountArgumentsAndTheModelHook) {
  answer(std::string(kOneArtifact));
  const struct {
    int nums;
    bool hook;
    std::string want;
  } cases[] = {
      {0, false, R"({"width":0,"height":0,"group_provider":[{"provider":"prov","model":"img"}],)"},
      {1, false, R"({"width":0,"height":0,"group_provider":[{"provider":"prov","model":"img"}],)"},
      {2, false,
       R"({"width":0,"height":0,"image_nums":2,"group_provider":[{"provider":"prov","model":"img"}],)"},
      {0, true,
       R"({"width":0,"height":0,"group_provider":[{"provider":"prov","model":"img","llm_arguments":{"size":"2K"}}],)"},
  };
  for (const auto& c : cases) {
    llm::BuildImageParametersFunc hook;
    if (c.hook) hook = [](llm::JSONMap& m, const llm::ImageParameters&) { m["size"] = "2K"; };
    llm::ImageParameters p;
    p.ImageNums = c.nums;
    ASSERT_OK(model("", true, true, hook)->Text2Image(ctx, p));
    const std::string body = gw.LastBody();
    EXPECT_EQ(body.substr(0, c.want.size()), c.want) << body;
    EXPECT_NE(body.find(R"("sec_text":{"from":"","scene":"","extra_text":null,"answer_flag":0})"),
              std::string::npos);
  }
}

TEST_F(ImageGenerationTest, V2InputImagesAreDataURLsInOrderAndOtherTypesAreRefused) {
  answer(std::string(kOneArtifact));
  llm::ImageParameters p;
  p.Image = testing::PNGBytes();
  p.Images = {testing::JPEGBytes(), testing::GIFBytes(), testing::WebPBytes()};
  ASSERT_OK(model()->Image2Image(ctx, p));
  const std::string want =
      R"("input_images":[{"image_data":"data:image/png;base64,)" + pkg::encrypt::StdEncode(p.Image) +
      R"("},{"image_data":"data:image/jpeg;base64,)" + pkg::encrypt::StdEncode(p.Images[0]) +
      R"("},{"image_data":"data:image/gif;base64,)" + pkg::encrypt::StdEncode(p.Images[1]) +
      R"("},{"image_data":"data:image/webp;base64,)" + pkg::encrypt::StdEncode(p.Images[2]) + R"("}]})";
  const std::string body = gw.LastBody();
  ASSERT_GE(body.size(), want.size());
  EXPECT_EQ(body.substr(body.size() - want.size()), want);

  const int posts = gw.Posts();
  const struct {
    std::string bytes;
    std::string want;
  } refused[] = {
      {testing::BMPBytes(), "invalid image mime type: image/bmp"},
      {"just words", "invalid image mime type: text/plain; charset=utf-8"},
  };
  for (const auto& c : refused) {
    llm::ImageParameters bad;
    bad.Image = testing::PNGBytes();
    bad.Images = {c.bytes};
    auto got = model()->Image2Image(ctx, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(modelError(got.error()).Code, "InvalidImage");
    EXPECT_EQ(modelError(got.error()).Message, c.want);
  }
  EXPECT_EQ(gw.Posts(), posts);
}

TEST_F(ImageGenerationTest, EntryChecksComeBeforeAnyRequest) {
  llm::ImageParameters p;
  auto noText = model("", false, true)->Text2Image(ctx, p);
  auto noImage = model("", true, false)->Image2Image(ctx, p);
  auto noInput = model()->Image2Image(ctx, p);
  auto v3NoText = model("image_api_v3", false, true)->Text2Image(ctx, p);
  ASSERT_FALSE(noText || noImage || noInput || v3NoText);
  EXPECT_EQ(noText.error().Text(),
            "code:InvalidModel message:model does not support text to image: img taskid: requestid:");
  EXPECT_EQ(modelError(noImage.error()).Message, "model does not support image to image: img");
  EXPECT_EQ(modelError(noInput.error()).Code, "InvalidParameter");
  EXPECT_EQ(modelError(noInput.error()).Message, "image is required for image to image generation");
  EXPECT_EQ(modelError(v3NoText.error()).Code, "InvalidModel");
  EXPECT_EQ(gw.Posts(), 0);
  EXPECT_TRUE(spans.Spans().empty());
}

TEST_F(ImageGenerationTest, V2AnswersAndTheirErrors) {
  const struct {
    std::string name;
    std::string body;
    size_t images;
    std::string code, message, taskID;
    std::vector<std::string> logged;
  } cases[] = {
      {"all artifacts failed",
       R"({"code":"Success","task_id":"t","artifacts":[{"code":"Audit","message":"no"},{"code":"Busy","message":"later"}]})",
       0,
       "",
       "",
       "",
       {"failed to generate image: code=Audit message=no",
        "failed to generate image: code=Busy message=later"}},
      {"some failed",
       R"({"code":"Success","artifacts":[{"code":"Audit","message":"no"},{"code":"Success","url":"u"},null]})",
       1,
       "",
       "",
       "",
       {"failed to generate image: code=Audit message=no"}},
      {"no artifacts",
       R"({"code":"Success","task_id":"t2","artifacts":[]})",
       0,
       "NoChoices",
       "no artifacts",
       "t2",
       {"no artifacts response: "}},
      {"failed artifact names the error",
       R"({"code":"PartialFail","message":"m","task_id":"t3","artifacts":[{"code":"Success"},{"code":"Audit","message":"bad"}]})",
       0,
       "Audit",
       "bad",
       "t3",
       {"unsuccessful response: ", "failed to generate image:idx=1, code=Audit, message=bad"}},
      {"response code without failed artifacts",
       R"({"code":"Busy","message":"try later","task_id":"t4"})",
       0,
       "Busy",
       "try later",
       "t4",
       {"unsuccessful response: "}},
      {"undecodable",
       "oops",
       0,
       "GatewayError",
       "invalid character 'o' looking for beginning of value",
       "ht",
       {"json parse failed response: oops"}},
  };
  answerHeader("Aigc-Gateway-Taskid", "ht");
  answerHeader("X-Request-Id", "rq");
  for (const auto& c : cases) {
    answer(c.body);
    base::Result<ImageList> got;
    const std::string log = testsupport::CaptureLog([&] { got = model()->Text2Image(ctx, {}); });
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
    if (c.code.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->size(), c.images) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    const llm::Error& e = modelError(got.error());
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.TaskID, c.taskID) << c.name;
    EXPECT_EQ(e.RequestID, "rq") << c.name;
  }
}

// One request count under the answer's provider, the duration, then the token kinds in order; the
// span names the provider and ends once.
TEST_F(ImageGenerationTest, V2ReportsMetricsAndOneSpan) {
  answer(std::string(kOneArtifact));
  answerHeader("Aigc-Gateway-Api-Provider", "volc");
  ASSERT_OK(model()->Text2Image(ctx, {}));
  const std::vector<std::string> want = {
      "requests volc  image_api ",  "duration img volc  ok image_api", "tokens total_tokens 5",
      "tokens completion_tokens 2", "tokens prompt_tokens 3",          "tokens create_cache_tokens 4",
      "tokens cached_tokens 1",
  };
  EXPECT_EQ(sink->Lines(), want);
  auto got = spans.Spans();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "LLMGenerate");
  EXPECT_EQ(got[0].Kind, "llm_generate");
  EXPECT_EQ(tracing::GetString(&got[0].Attributes, "llm.model"), "img");
  EXPECT_EQ(tracing::GetString(&got[0].Attributes, "llm.provider"), "prov");
  EXPECT_EQ(tracing::GetString(&got[0].Attributes, "llm.api_provider"), "volc");
  EXPECT_EQ(tracing::GetInt(&got[0].Attributes, "llm.input_tokens"), 3);
  EXPECT_EQ(tracing::GetInt(&got[0].Attributes, "llm.output_tokens"), 2);
  EXPECT_EQ(tracing::GetInt(&got[0].Attributes, "llm.cached_tokens"), 1);
  EXPECT_FALSE(got[0].Error);
}

TEST_F(ImageGenerationTest, WithoutAnAnswerTheProviderIsUnknownAndTheSpanHoldsTheError) {
  auto offline = std::make_shared<Client>(
      ClientOptions{.Endpoint = "http://127.0.0.1:1", .Token = "t", .Tracer = sink, .Clock = &clock});
  auto m = offline->ImageModel(testing::Entry({.kind = "image", .name = "img", .supportText2Image = true}));
  auto got = m->Text2Image(ctx, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(modelError(got.error()).Code, "GatewayError");
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("duration img unknown  code:GatewayError", 0), 0u) << lines[0];
  auto recorded = spans.Spans();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Error.Text(), got.error().Text());
  EXPECT_EQ(recorded[0].Attributes.count("llm.api_provider"), 0u);
}

// An HTTP date in "Retry-After" is read against the client's clock.
TEST_F(ImageGenerationTest, RetryAfterDateBecomesADelay) {
  answerHeader("Retry-After", testing::HTTPDate(clock.Now() + std::chrono::seconds(10)));
  for (std::string api : {"", "image_api_v3"}) {
    answer(R"({"code":"Busy","message":"later","error":{"code":"Busy","message":"later"}})");
    auto got = model(api)->Text2Image(ctx, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(modelError(got.error()).Code, "Busy") << api;
    EXPECT_EQ(modelError(got.error()).RetryAfterMs, 10000) << api;
  }
}

constexpr std::string_view kV3Answer =
    R"({"task_id":"t9","data":[{"url":"https://img/a","seed":3},{"b64_json":"AAAA"},{"url":"https://img/b"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,)"
    R"("prompt_tokens_details":{"cached_tokens":1,"create_cache_tokens":4},"completion_tokens_details":{"reasoning_tokens":6}}})";

TEST_F(ImageGenerationTest, V3BodySendsOnlyWhatHasAValue) {
  answer(std::string(kV3Answer));
  const struct {
    int width, height, nums;
    std::optional<int64_t> seed;
    bool args;
    std::string want;
  } cases[] = {
      {0, 0, 0, std::nullopt, false,
       R"({"model":"prov/img/v1","prompt":"p","sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":2}})"},
      {1024, 0, 1, 0, false,
       R"({"model":"prov/img/v1","prompt":"p","n":1,"seed":0,"sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":2}})"},
      {1024, 768, 4, 7, true,
       R"({"model":"prov/img/v1","prompt":"p","n":4,"size":"1024x768","seed":7,"extended_llm_arguments":{"seed":1},)"
       R"("sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":2}})"},
  };
  for (const auto& c : cases) {
    llm::ImageParameters p;
    p.Prompt = "p";
    p.From = "f";
    p.AnswerFlag = 2;
    p.Width = c.width;
    p.Height = c.height;
    p.ImageNums = c.nums;
    p.Seed = c.seed;
    if (c.args) p.LLMArguments = {{"seed", 1}};  // left as given: the seed travels on its own
    ASSERT_OK(model("image_api_v3")->Text2Image(ctx, p));
    EXPECT_EQ(gw.LastPath(), "/api/v3/images/generations");
    EXPECT_EQ(gw.LastBody(), c.want);
  }
}

TEST_F(ImageGenerationTest, V3SkipsItemsWithoutURLAndReportsItsTokens) {
  answer(std::string(kV3Answer));
  answerHeader("Aigc-Gateway-Api-Provider", "");
  base::Result<ImageList> got;
  const std::string log = testsupport::CaptureLog([&] { got = model("image_api_v3")->Text2Image(ctx, {}); });
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0)->URL, "https://img/a");
  EXPECT_EQ(got->at(0)->Seed, 3);
  EXPECT_EQ(got->at(1)->URL, "https://img/b");
  EXPECT_NE(log.find("skip empty v3 image data, task_id=t9"), std::string::npos) << log;
  const std::vector<std::string> want = {
      "requests default  image_api_v3 ", "duration img default  ok image_api_v3",
      "tokens total_tokens 5",           "tokens completion_tokens 2",
      "tokens prompt_tokens 3",          "tokens reasoning_tokens 6",
      "tokens cached_tokens 1",          "tokens create_cache_tokens 4",
  };
  EXPECT_EQ(sink->Lines(), want);
  auto recorded = spans.Spans();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(tracing::GetString(&recorded[0].Attributes, "llm.api_provider"), "original");
  EXPECT_EQ(tracing::GetInt(&recorded[0].Attributes, "llm.cached_tokens"), 1);
}

TEST_F(ImageGenerationTest, V3ErrorsFromTheBodyAndFromTheStatus) {
  answerHeader("X-Request-Id", "rq");
  const struct {
    std::string body;
    int status;
    std::string contentType;
    std::string code, message, taskID;
  } cases[] = {
      {R"({"task_id":"t1","error":{"code":"Audit","message":"blocked"}})", 200, "application/json", "Audit",
       "blocked", "t1"},
      {R"({"task_id":"t2","data":[]})", 200, "application/json", "NoChoices", "no image data", "t2"},
      {R"({"task_id":"t3","error":{"code":"Overload","message":"busy"}})", 503, "text/html", "Overload",
       "busy", "t3"},
      {"upstream down", 502, "text/html", "GatewayError", "upstream down", ""},
  };
  for (const auto& c : cases) {
    answer(c.body, c.status, c.contentType);
    auto got = model("image_api_v3")->Text2Image(ctx, {});
    ASSERT_FALSE(got) << c.body;
    const llm::Error& e = modelError(got.error());
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.TaskID, c.taskID) << c.body;
    EXPECT_EQ(e.RequestID, "rq") << c.body;
  }
  // Without usage there are no token counts.
  answer(R"({"data":[{"url":"u"}]})");
  ASSERT_OK(model("image_api_v3")->Text2Image(ctx, {}));
  EXPECT_EQ(sink->Lines().back(), "duration img default  ok image_api_v3");
}

TEST_F(ImageGenerationTest, V3ImageToImageIsTheV2Service) {
  answer(std::string(kOneArtifact));
  llm::ImageParameters p;
  p.Image = testing::JPEGBytes();
  ASSERT_OK(model("image_api_v3")->Image2Image(ctx, p));
  EXPECT_EQ(gw.LastPath(), "/api/v2/aigc/text2images/create");
  EXPECT_EQ(sink->Lines().front(), "requests default  image_api ");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
