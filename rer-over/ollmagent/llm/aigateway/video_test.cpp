#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

class VideoModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::VideoModel> videoModel() {
    llm::ModelConfigFields f{.kind = "video", .name = "seedance", .provider = "volc"};
    f.supportOutputVideoSizes = {"720p", "1080p"};
    f.minVideoSeconds = 5;
    f.maxVideoSeconds = 10;
    f.maxVideoReferenceImages = 2;
    f.maxVideoInputVideos = 1;
    f.maxVideoInputAudios = 1;
    return cli->VideoModel(llm::ModelConfig(std::move(f)));
  }
  void answer(std::string body, int status = 200) {
    std::lock_guard l(gw.mu);
    gw.status = status;
    gw.contentType = "application/json";
    gw.body = std::move(body);
    gw.extraHeaders = {{"X-Request-Id", "rq"}, {"Aigc-Gateway-Taskid", "ht"}};
  }
  static const llm::Error& videoFailure(const base::Error& err) {
    static const llm::Error none;
    const auto* e = base::As<llm::Error>(err);
    EXPECT_NE(e, nullptr) << err.Text();
    return e ? *e : none;
  }

  testing::RecordingGateway gw;
  std::shared_ptr<Client> cli =
      std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok"});
  const base::Context ctx = base::Context::Background();
};

TEST_F(VideoModelTest, ValidationInOrder) {
  const struct {
    std::string name;
    llm::VideoParameters p;
    std::string want;  // empty: valid
  } cases[] = {
      {"size trimmed and lowered", {.Prompt = "p", .Size = " 1080P "}, ""},
      {"empty size is 720p", {.Prompt = "p", .Size = ""}, ""},
      {"unknown size", {.Prompt = "p", .Size = "4k"}, R"(size "4k" is not supported by model seedance)"},
      {"seconds not a number", {.Prompt = "p", .Seconds = "x"}, "seconds must be an number"},
      {"seconds -1 passes", {.Prompt = "p", .Seconds = "-1"}, ""},
      {"seconds below", {.Prompt = "p", .Seconds = "4"}, "seconds must be between 5 and 10: got 4"},
      {"seconds at the top", {.Prompt = "p", .Seconds = " 10 "}, ""},
      {"too many images",
       {.Prompt = "p", .ReferenceImages = {"a", "b", "c"}},
       "reference_images exceeds the model limit: got 3, max 2"},
      {"too many videos",
       {.Prompt = "p", .InputVideos = {"a", "b"}},
       "input_videos exceeds the model limit: got 2, max 1"},
      {"too many audios",
       {.InputReference = "i", .AudioURLs = {"a", "b"}},
       "audios exceeds the model limit: got 2, max 1"},
      {"last frame first", {.LastFrame = "l", .AudioURLs = {"a"}}, "last_frame requires input_reference"},
      {"audio needs a picture",
       {.Prompt = "p", .AudioURLs = {"a"}},
       "audios requires at least one reference image or input video"},
      {"audio with a reference", {.InputReference = "i", .AudioURLs = {"a"}}, ""},
      {"nothing to work from", {}, "at least one of prompt, reference image, or input video is required"},
  };
  answer(R"({"code":"Success","task_id":"t1"})");
  for (const auto& c : cases) {
    const int before = gw.Posts();
    auto got = videoModel()->CreateTask(ctx, c.p);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().Text());
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(videoFailure(got.error()).Code, "InvalidVideoParameter") << c.name;
    EXPECT_EQ(videoFailure(got.error()).Message, c.want) << c.name;
    EXPECT_EQ(gw.Posts(), before) << c.name;
  }
}

TEST_F(VideoModelTest, CreateTaskBodyHeaderAndAnswers) {
  answer(R"({"code":"Success","message":"ok","task_id":"t1"})");
  llm::VideoParameters p{.Prompt = "a cat",
                         .InputReference = "https://i/1.png",
                         .InputVideos = {"https://v/1.mp4"},
                         .Size = " 1080P ",
                         .Seconds = " 5 ",
                         .Ratio = "16:9",
                         .RetryStrategy = llm::VideoRetryStrategy{.RetryCount = 2, .Timeout = 30},
                         .ExtendedLLMArguments = {{"watermark", false}}};
  p.From = "f";
  auto task = videoModel()->CreateTask(ctx, p);
  ASSERT_OK(task);
  EXPECT_EQ(task->TaskID, "t1");
  EXPECT_EQ(gw.LastPath(), "/api/v2/llm/video");
  EXPECT_EQ(gw.header("Ai-Gateway-Async"), "1");
  EXPECT_EQ(
      gw.LastBody(),
      R"({"stream":false,"provider":"volc","model":"seedance","prompt":"a cat","input_reference":"https://i/1.png",)"
      R"("input_videos":[{"video_url":"https://v/1.mp4"}],"size":"1080p","seconds":"5","ratio":"16:9",)"
      R"("sec_text":{"from":"f","scene":""},"retry_strategy":{"retry_count":2,"timeout":30},)"
      R"("extended_llm_arguments":{"watermark":false}})");

  const struct {
    std::string body;
    int status;
    std::string code, message, taskID;
  } failures[] = {
      {R"({"code":"Success","task_id":""})", 200, "GatewayError", "网关返回了空的task_id", ""},
      {R"({"code":"Audit","message":"no","task_id":"t2"})", 200, "Audit", "no", "t2"},
      {R"({"code":"Busy","message":"later"})", 429, "Busy", "later", "ht"},
      {"oops", 200, "GatewayError", "invalid character 'o' looking for beginning of value", "ht"},
  };
  for (const auto& f : failures) {
    answer(f.body, f.status);
    auto got = videoModel()->CreateTask(ctx, {.Prompt = "p"});
    ASSERT_FALSE(got) << f.body;
    const llm::Error& e = videoFailure(got.error());
    EXPECT_EQ(e.Code, f.code) << f.body;
    EXPECT_EQ(e.Message, f.message) << f.body;
    EXPECT_EQ(e.TaskID, f.taskID) << f.body;
    EXPECT_EQ(e.RequestID, "rq") << f.body;
    EXPECT_EQ(e.HTTPCode, f.status) << f.body;
  }
}

TEST_F(VideoModelTest, GetTaskPollsTheResult) {
  answer(R"({"code":"TaskNotCompleted","status":"running"})", 202);
  auto pending = videoModel()->GetTask(ctx, "t/1", {});
  ASSERT_OK(pending);
  EXPECT_EQ(pending->Code, "TaskNotCompleted");
  EXPECT_EQ(pending->TaskID, "t/1");
  EXPECT_EQ(gw.LastMethod(), "GET");
  EXPECT_EQ(gw.LastTarget(), "/api/v2/task/result?task_id=t%2F1");

  answer(
      R"({"code":"Success","status":"succeeded","model":"m","created_at":1,"completed_at":2,"size":"720p","seconds":5,)"
      R"("choice":[{"video_id":"v1","video_url":"https://v/1.mp4","last_frame_url":"https://v/1.png"}],)"
      R"("usage":{"total_tokens":9,"cache_tokens":{"cached_tokens":3}},"task_id":"real"})");
  auto done = videoModel()->GetTask(ctx, "t1", {});
  ASSERT_OK(done);
  EXPECT_EQ(done->TaskID, "real");
  ASSERT_EQ(done->Choices.size(), 1u);
  EXPECT_EQ(done->Choices[0]->URL, "https://v/1.mp4");
  EXPECT_EQ(done->Choices[0]->LastFrameURL, "https://v/1.png");
  EXPECT_EQ(done->Usage.TotalTokens, 9);
  ASSERT_TRUE(done->Usage.CacheTokens);
  EXPECT_EQ(done->Usage.CacheTokens->CachedTokens, 3);

  const struct {
    std::string body;
    int status;
    std::string code, message;
  } failures[] = {
      {R"({"code":"Success","message":"not yet","external_id":"x"})", 202, "Success", "not yet"},
      {R"({"code":"Failed","message":"audit"})", 200, "Failed", "audit"},
      {"upstream down", 502, "GatewayError", "upstream down"},
      {"oops", 200, "GatewayError", "invalid character 'o' looking for beginning of value"},
  };
  for (const auto& f : failures) {
    answer(f.body, f.status);
    auto got = videoModel()->GetTask(ctx, "t1", {});
    ASSERT_FALSE(got) << f.body;
    EXPECT_EQ(videoFailure(got.error()).Code, f.code) << f.body;
    EXPECT_EQ(videoFailure(got.error()).Message, f.message) << f.body;
    EXPECT_EQ(videoFailure(got.error()).HTTPCode, f.status) << f.body;
  }
  auto noID = videoModel()->GetTask(ctx, "", {});
  ASSERT_FALSE(noID);
  EXPECT_EQ(videoFailure(noID.error()).Message, "task_id is required");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
