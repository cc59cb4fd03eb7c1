#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

constexpr std::string_view kEditModel = "Doubao-image-seedream-v5.0-pro";

class ImageEditTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::ImageEditModel> editModel(const std::string& endpoint) {
    auto c = std::make_shared<Client>(
        ClientOptions{.Endpoint = endpoint, .Token = "tok", .Tracer = sink, .Clock = &clock});
    return c->ImageEditModel(testing::Entry(
        {.kind = "image", .name = std::string(kEditModel), .version = "v5", .provider = "doubao"}));
  }
  std::shared_ptr<llm::ImageEditModel> editModel() { return editModel(gw.Endpoint()); }
  void answer(std::string body) {
    std::lock_guard l(gw.mu);
    gw.contentType = "application/json";
    gw.body = std::move(body);
  }
  static llm::ImageEditRequest request() {
    llm::ImageEditRequest r;
    r.Model = std::string(kEditModel);
    r.Operation = "inpaint";
    r.Prompt = "make it blue";
    r.Images = {"https://in/1.png", "data:image/png;base64,AAAA"};
    return r;
  }

  base::FakeClock clock;
  testing::RecordingGateway gw;
  std::shared_ptr<testing::RecordingMetricsSink> sink = std::make_shared<testing::RecordingMetricsSink>();
  testing::RecordingSpans spans;
  const base::Context ctx = base::Context::Background();
};

const llm::Error& editError(const base::Error& err) {
  static const llm::Error none;
  const auto* e = base::As<llm::Error>(err);
  EXPECT_NE(e, nullptr) << err.Text();
  return e ? *e : none;
}

constexpr std::string_view kEditAnswer =
    R"({"task_id":"t1","model":"seedream","data":[{"url":"https://out/1","seed":4,"name":"layer","description":"sky",)"
    R"("bounding_box":[10,20,300,400]}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

TEST_F(ImageEditTest, OneTrailingSlashOfTheEndpointIsDropped) {
  answer(std::string(kEditAnswer));
  const struct {
    std::string suffix, path;
  } cases[] = {{"", "/api/v3/images/edits"}, {"/", "/api/v3/images/edits"}, {"//", "//api/v3/images/edits"}};
  for (const auto& c : cases) {
    ASSERT_OK(editModel(gw.Endpoint() + c.suffix)->EditImage(ctx, request()));
    EXPECT_EQ(gw.LastPath(), c.path) << c.suffix;
  }
}

TEST_F(ImageEditTest, BodyAlwaysCarriesTheWatermarkAndOnlyTheArgumentsSet) {
  answer(std::string(kEditAnswer));
  const struct {
    std::string ratio;
    std::optional<int64_t> seed;
    int width, height;
    bool watermark;
    std::string wantSize, wantArgs;
  } cases[] = {
      {"", std::nullopt, 0, 0, false, "", R"({"watermark":false})"},
      {"   ", std::nullopt, 0, 0, false, "", R"({"watermark":false})"},
      {" 16:9 ", 0, 1024, 768, true, R"("size":"1024x768",)",
       R"({"aspect_ratio":" 16:9 ","seed":0,"watermark":true})"},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.AspectRatio = c.ratio;
    r.Seed = c.seed;
    r.Width = c.width;
    r.Height = c.height;
    r.Watermark = c.watermark;
    r.GatewayParameters.From = "f";
    r.GatewayParameters.ExtraText = {"x"};
    ASSERT_OK(editModel()->EditImage(ctx, r));
    EXPECT_EQ(gw.LastBody(),
              R"({"model":"doubao/Doubao-image-seedream-v5.0-pro/v5","prompt":"make it blue",)"
              R"("images":[{"image_url":"https://in/1.png"},{"image_url":"data:image/png;base64,AAAA"}],)" +
                  c.wantSize + R"("extended_llm_arguments":)" + c.wantArgs +
                  R"(,"sec_text":{"from":"f","scene":"","extra_text":["x"],"answer_flag":0}})");
  }
  auto layered = request();
  layered.Images.resize(1);
  layered.LayerDecomposition = true;
  ASSERT_OK(editModel()->EditImage(ctx, layered));
  EXPECT_NE(gw.LastBody().find(R"("extended_llm_arguments":{"layer_decomposition":true,"watermark":false})"),
            std::string::npos)
      << gw.LastBody();
}

TEST_F(ImageEditTest, AnInvalidRequestSendsAndReportsNothing) {
  auto r = request();
  r.Images.clear();
  auto got = editModel()->EditImage(ctx, r);
  ASSERT_FALSE(got);
  const llm::Error& e = editError(got.error());
  EXPECT_EQ(e.Code, "InvalidModel");
  EXPECT_EQ(e.Message, "image edit requires at least one input image");
  EXPECT_EQ(e.InnerErr.Text(), "image edit requires at least one input image");
  EXPECT_EQ(gw.Posts(), 0);
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_TRUE(spans.Spans().empty());
}

TEST_F(ImageEditTest, BoundingBoxesInEitherFormOrNone) {
  const struct {
    std::string box;
    std::optional<std::vector<int>> want;
    bool warned;
  } cases[] = {
      {R"([10,20,300,400])", std::vector<int>{10, 20, 300, 400}, false},
      {R"({"normalized":[1,2,3,4]})", std::vector<int>{1, 2, 3, 4}, false},
      {R"([1,2,3])", std::nullopt, true},
      {R"([0.1,0.2,0.3,0.4])", std::nullopt, true},
      {"null", std::nullopt, true},
      {R"({"normalized":"1,2,3,4"})", std::nullopt, true},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string item = c.box.empty() ? R"({"url":"u"})" : R"({"url":"u","bounding_box":)" + c.box + "}";
    answer(R"({"task_id":"tb","data":[)" + item + "]}");
    base::Result<llm::ImageEditResult> got;
    const std::string log = testsupport::CaptureLog([&] { got = editModel()->EditImage(ctx, request()); });
    ASSERT_OK(got);
    ASSERT_EQ(got->Artifacts.size(), 1u);
    const auto& box = got->Artifacts[0].BoundingBox;
    EXPECT_EQ(box.has_value(), c.want.has_value()) << c.box;
    if (box && c.want) {
      EXPECT_EQ(box->Normalized, *c.want) << c.box;
    }
    EXPECT_EQ(log.find("drop unsupported v3 image edit bounding_box, task_id=tb") != std::string::npos,
              c.warned)
        << c.box << ": " << log;
  }
}

TEST_F(ImageEditTest, ResultArtifactsAndErrors) {
  answer(
      R"({"task_id":"t1","model":"seedream","data":[{"url":"  ","b64_json":" "},{"b64_json":"QUJD","seed":2}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":0}})");
  base::Result<llm::ImageEditResult> got;
  const std::string log = testsupport::CaptureLog([&] { got = editModel()->EditImage(ctx, request()); });
  ASSERT_OK(got);
  ASSERT_EQ(got->Artifacts.size(), 1u);
  EXPECT_EQ(got->Artifacts[0].URL, "");
  EXPECT_EQ(got->Artifacts[0].B64JSON, "QUJD");
  EXPECT_EQ(got->Artifacts[0].Seed, 2);
  EXPECT_EQ(got->TaskID, "t1");
  EXPECT_EQ(got->Model, "seedream");
  EXPECT_EQ(got->Usage.PromptTokens, 3);
  EXPECT_EQ(got->Usage.CompletionTokens, 2);
  EXPECT_NE(got->RawResponse.find(R"("b64_json":"QUJD")"), std::string::npos);
  EXPECT_NE(log.find("skip empty v3 image edit data, task_id=t1"), std::string::npos) << log;
  // A total of 0 tokens reports no token counts.
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"requests default  image_api_v3 ",
                                      "duration Doubao-image-seedream-v5.0-pro default  ok image_api_v3"}));

  {
    std::lock_guard l(gw.mu);
    gw.extraHeaders = {{"Aigc-Gateway-Taskid", "ht"}, {"X-Request-Id", "rq"}};
  }
  const struct {
    std::string body;
    std::string code, message, taskID;
  } failures[] = {
      {R"({"data":[{"url":" "}]})", "NoChoices", "no usable image edit artifact", "ht"},
      {R"({"task_id":"t2","data":[]})", "NoChoices", "no image edit data", "t2"},
      {R"({"error":{"code":"Audit","message":"no"}})", "Audit", "no", "ht"},
      {R"({"data":"x"})", "GatewayError",
       "decode imageEditResponseV3.data: want an array, got a string",
       "ht"},
  };
  for (const auto& f : failures) {
    answer(f.body);
    auto failed = editModel()->EditImage(ctx, request());
    ASSERT_FALSE(failed) << f.body;
    const llm::Error& e = editError(failed.error());
    EXPECT_EQ(e.Code, f.code) << f.body;
    EXPECT_EQ(e.Message, f.message) << f.body;
    EXPECT_EQ(e.TaskID, f.taskID) << f.body;
    EXPECT_EQ(e.RequestID, "rq") << f.body;
    EXPECT_EQ(e.HTTPCode, 200) << f.body;
  }
}

TEST_F(ImageEditTest, SpanNamesTheOperationAndCountsTokens) {
  answer(std::string(kEditAnswer));
  {
    std::lock_guard l(gw.mu);
    gw.extraHeaders = {{"Aigc-Gateway-Api-Provider", "volc"}};
  }
  ASSERT_OK(editModel()->EditImage(ctx, request()));
  EXPECT_EQ(
      sink->Lines(),
      (std::vector<std::string>{
          "requests volc  image_api_v3 ", "duration Doubao-image-seedream-v5.0-pro volc  ok image_api_v3",
          "tokens total_tokens 5", "tokens prompt_tokens 3", "tokens completion_tokens 2"}));
  auto recorded = spans.Spans();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Name, "LLMEditImage");
  EXPECT_EQ(recorded[0].Kind, "llm_generate");
  EXPECT_EQ(tracing::GetString(&recorded[0].Attributes, "llm.image_operation"), "inpaint");
  EXPECT_EQ(tracing::GetString(&recorded[0].Attributes, "llm.api_provider"), "volc");
  EXPECT_EQ(recorded[0].Attributes.count("llm.input_tokens"), 0u);
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
