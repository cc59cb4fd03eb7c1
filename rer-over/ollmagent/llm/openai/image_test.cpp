// The OpenAI-compatible image model over a real server on 127.0.0.1: the two requests, the answer
// forms and the failures.
#include "rer-over/ollmagent/llm/openai/image.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::openai {
namespace {

using adaptertesting::EventServer;
using adaptertesting::PlainSender;
using adaptertesting::RecordingTracer;
using adaptertesting::SpanRecorder;

class OpenAIImageTest : public ::testing::Test {
 protected:
  void answer(int status, std::string body) {
    gen.Push({.Status = status, .ContentType = "application/json", .Events = {body}});
    edit.Push({.Status = status, .ContentType = "application/json", .Events = {std::move(body)}});
  }
  ImageGeneration model(EventServer& s) {
    return ImageGeneration(s.URL("/v1"), "sk-1", "img-1", tracer, PlainSender());
  }

  EventServer gen{"/v1/images/generations"};
  EventServer edit{"/v1/images/edits"};
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  SpanRecorder spans;
  base::Context ctx = base::Context::Background();
};

TEST_F(OpenAIImageTest, TextToImageRequestAndAnswerForms) {
  answer(
      200,
      R"({"created":1,"data":[{"url":"https://img.test/a.png","b64_json":"QUJD"},{"b64_json":"REVG"},{}]})");
  ImageParameters p;
  p.Prompt = "a cat";
  p.Width = 1024;
  p.Height = 768;
  p.ProductName = "prod";
  auto images = model(gen).Text2Image(ctx, p);
  ASSERT_OK(images);
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0]->URL, "https://img.test/a.png");
  EXPECT_EQ((*images)[1]->URL, "data:image/png;base64,REVG");
  EXPECT_EQ((*images)[2]->URL, "");
  p.Height = 0;
  p.ImageNums = 4;
  ASSERT_OK(model(gen).Text2Image(ctx, p));
  auto seen = gen.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Body,
            R"({"model":"img-1","prompt":"a cat","n":1,"size":"1024x768","response_format":"b64_json"})");
  EXPECT_EQ(seen[1].Body, R"({"model":"img-1","prompt":"a cat","n":4,"response_format":"b64_json"})");
  EXPECT_EQ(seen[0].Headers["authorization"], "Bearer sk-1");
  EXPECT_EQ(tracer->Gauges(), (std::map<std::string, int>{{"img-1|openai|prod|", 0}}));
  ASSERT_EQ(spans.Ended().size(), 2u);
  EXPECT_FALSE(spans.Ended()[0].Error);
}

TEST_F(OpenAIImageTest, EditSendsEveryImageAsADataURLOfItsSniffedType) {
  answer(200, R"({"data":[{"url":"u"}]})");
  ImageParameters p;
  p.Prompt = "brighter";
  EXPECT_EQ(model(edit).Image2Image(ctx, p).error().Text(),
            "code:InvalidParameter message:image is required for image-to-image editing taskid: requestid:");
  EXPECT_TRUE(edit.Requests().empty());
  p.Image = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  p.Images = {"\xFF\xD8\xFF\xE0", "plain words"};
  ASSERT_OK(model(edit).Image2Image(ctx, p));
  ASSERT_EQ(edit.Requests().size(), 1u);
  EXPECT_EQ(
      edit.Requests()[0].Body,
      R"({"model":"img-1","prompt":"brighter","images":[{"image_url":"data:image/png;base64,iVBORw0KGgpyZXN0"},)"
      R"({"image_url":"data:image/jpeg;base64,/9j/4A=="},)"
      R"({"image_url":"data:text/plain; charset=utf-8;base64,cGxhaW4gd29yZHM="}],"n":1})");
}

TEST_F(OpenAIImageTest, Failures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
    std::string message;
    int httpCode;
  } cases[] = {
      {"status", 500, "boom", "OpenAIError", "boom", 500},
      {"error object", 200, R"({"error":{"message":"bad prompt","code":"policy"},"data":[{"url":"u"}]})",
       "policy", "bad prompt", 0},
      {"empty error code", 200, R"({"error":{"message":"odd"}})", "", "odd", 0},
      {"no data", 200, R"({"data":[]})", "NoImages", "no images returned", 0},
      {"not json", 200, "<html>", "OpenAIError", "invalid character '<' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    ImageParameters p;
    p.Prompt = "x";
    auto got = model(gen).Text2Image(ctx, p);
    ASSERT_FALSE(got.has_value()) << c.name;
    const auto* e = base::As<llm::Error>(got.error());
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->HTTPCode, c.httpCode) << c.name;
  }
  EXPECT_TRUE(tracer->GaugesAtZero());
  auto ended = spans.Ended();
  ASSERT_EQ(ended.size(), std::size(cases));
  EXPECT_EQ(ended[1].Error.Text(), "policy: bad prompt");
  for (const auto& s : ended) EXPECT_TRUE(s.Error);
}

TEST_F(OpenAIImageTest, TheUserEndpointGuardRefusesLinkLocal) {
  ImageGeneration m("http://169.254.169.254/v1", "sk-1", "img-1", tracer);
  ImageParameters p;
  p.Prompt = "x";
  auto got = m.Text2Image(ctx, p);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::As<llm::Error>(got.error())->Message,
            "endpoint resolved to a private IP address, request blocked");
  EXPECT_TRUE(gen.Requests().empty());
  EXPECT_TRUE(tracer->GaugesAtZero());
}

TEST(OpenAIImageClientTest, OnlyImageConfigurationsGetTheImageModel) {
  auto c = NewClient("acme", "https://img.test", "k");
  EXPECT_TRUE(std::dynamic_pointer_cast<ImageGeneration>(
      c->ImageModel(llm::ModelConfig(llm::ModelConfigFields{.kind = "image", .name = "i"}))));
  EXPECT_FALSE(std::dynamic_pointer_cast<ImageGeneration>(
      c->ImageModel(llm::ModelConfig(llm::ModelConfigFields{.kind = "chat", .name = "i"}))));
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::openai
