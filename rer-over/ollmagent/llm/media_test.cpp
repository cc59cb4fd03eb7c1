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

}  // namespace
}  // namespace rer_over::ollmagent::llm
