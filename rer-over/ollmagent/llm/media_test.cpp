#include "rer-over/ollmagent/llm/media.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm {
namespace {

TEST(NormalizeASRFileOptions, DefaultsKeepsAndRefuses) {
  auto d = NormalizeASRFileOptions({});
  ASSERT_OK(d);
  EXPECT_EQ(d->SpeakerScene, "long_meeting");
  EXPECT_EQ(d->SemanticSmoothing, std::optional<bool>(true));

  const ASRFileOptions given{.SpeakerScene = "short_audio", .SemanticSmoothing = false};
  auto kept = NormalizeASRFileOptions(given);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->SpeakerScene, "short_audio");
  EXPECT_EQ(kept->SemanticSmoothing, std::optional<bool>(false));

  auto bad = NormalizeASRFileOptions({.SpeakerScene = "Long_Meeting", .SemanticSmoothing = std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(unsupported speaker scene "Long_Meeting")");
}

std::string invalidMessage(const base::Error& err) {
  const auto* e = base::As<Error>(err);
  if (!e) return "not an llm error: " + err.Text();
  EXPECT_EQ(e->Code, "InvalidModel");
  return e->Message;
}

TEST(InvalidMediaModels, FailWithInvalidModelAndTheirMessages) {
  const auto ctx = base::Context::Background();
  EXPECT_EQ(invalidMessage(NewInvalidImageModel("i")->Text2Image(ctx, {}).error()), "invalid image model:i");
  EXPECT_EQ(invalidMessage(NewInvalidImageModel("i")->Image2Image(ctx, {}).error()), "invalid image model:i");
  EXPECT_EQ(invalidMessage(NewInvalidImageEditModel("e")->EditImage(ctx, {}).error()),
            "invalid image edit model:e");
  EXPECT_EQ(invalidMessage(NewInvalidSearchModel("s")->SearchReferences(ctx, {}, {}).error()),
            "invalid search model: s");
  EXPECT_EQ(invalidMessage(NewInvalidImageSearchModel("s")->SearchImages(ctx, {}, {}).error()),
            "invalid image search model: s");
  EXPECT_EQ(invalidMessage(NewInvalidVideoModel("v")->GetTask(ctx, "t", {}).error()),
            "invalid video model: v");
  EXPECT_EQ(invalidMessage(NewInvalidASRFileModel("a")->CreateTask(ctx, {}).error()),
            "invalid asr file model: a");
  EXPECT_EQ(invalidMessage(NewInvalidEmbeddingModel("m")->Embed(ctx, {}).error()),
            "invalid embedding model:m");
  EXPECT_EQ(invalidMessage(NewInvalidASRModel()->RecognizeStream(ctx, {}).error()), "invalid model");
  auto tts = NewInvalidTTSModel("t");
  EXPECT_EQ(invalidMessage(tts->Generate(ctx, "hi", {}).error()), "invalid tts model:t");
  auto stream = tts->GenerateStream(ctx, "hi", {});
  auto chunk = stream->Delta();
  EXPECT_EQ(chunk.Audio, "");
  EXPECT_EQ(invalidMessage(chunk.Err), "invalid tts model:t");
  EXPECT_OK(stream->Close());
  EXPECT_EQ(NewInvalidVideoModel("")->Name(), "");
}

TEST(MediaRecords, JSONForms) {
  auto json = [](const auto& record) {
    std::string out;
    record.AppendJSON(out);
    return out;
  };
  EXPECT_EQ(json(TTSResult{.AudioURL = "a"}), R"({"audio_url":"a"})");
  EXPECT_EQ(
      json(TTSResult{.AudioURL = "a", .Usage = {.TotalTokens = 2}}),
      R"({"audio_url":"a","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":2,"cache_tokens":null}})");
  EXPECT_EQ(json(ASRFileSegment{.StartTimeMs = 1, .EndTimeMs = 2, .Text = "t"}),
            R"({"start_time_ms":1,"end_time_ms":2,"text":"t"})");
  EXPECT_EQ(json(ASRFileSegment{.StartTimeMs = 1, .EndTimeMs = 2, .Text = "t", .SpeakerID = "s"}),
            R"({"start_time_ms":1,"end_time_ms":2,"text":"t","speaker_id":"s"})");
  EXPECT_EQ(
      json(SearchReference{}),
      R"({"id":"","source_type":"","site_name":"","title":"","summary":"","publish_time":"","url":""})");
  EXPECT_EQ(json(ImageSearchImage{}), R"({"id":"","image_url":"","title":""})");
  EXPECT_EQ(json(ImageSearchImage{.ID = "1",
                                  .ImageURL = "i",
                                  .URL = "u",
                                  .Title = "t",
                                  .SiteName = "s",
                                  .PublishTime = "p",
                                  .Width = 3,
                                  .Height = 4,
                                  .Watermark = "w",
                                  .BlurDes = "b"}),
            R"({"id":"1","image_url":"i","url":"u","title":"t","site_name":"s","publish_time":"p","width":3,)"
            R"("height":4,"watermark":"w","blur_des":"b"})");
  auto frame = NewASRFrameResult("hi", true, 10, 20);
  EXPECT_EQ(frame->Text(), "hi");
  EXPECT_TRUE(frame->IsFinal());
  EXPECT_EQ(frame->StartTime(), 10);
  EXPECT_EQ(frame->EndTime(), 20);
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
