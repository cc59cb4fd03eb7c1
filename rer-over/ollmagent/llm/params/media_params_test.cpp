#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/params/behavior.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::params {
namespace media_params_test {

ModelConfig mediaConfig(std::string kind, std::string provider, std::string name) {
  ModelConfigFields f;
  f.kind = std::move(kind);
  f.name = std::move(name);
  f.provider = std::move(provider);
  ModelConfig cfg(std::move(f));
  EXPECT_OK(BuildModelBehavior(cfg));
  return cfg;
}

std::string mapJSON(const JSONMap& m) { return base::record::Marshal(m).value(); }

TEST(ImageBuilders, SeedreamAndGemini) {
  EXPECT_FALSE(mediaConfig("image", "doubao", "Doubao-image-general-v3.0").BuildImageParamsFunc());
  EXPECT_FALSE(mediaConfig("image", "ali", "qwen-image-3.0-pro").BuildImageParamsFunc());

  JSONMap m = JSONMap::object();
  m["size"] = "1x1";
  m["seed"] = 7;
  mediaConfig("image", "doubao", "Doubao-image-seedream-v4.5").BuildImageParamsFunc()(m, {.Width = 2048, .Height = 2048});
  EXPECT_EQ(mapJSON(m), R"({"size":"2048x2048","seed":7,"watermark":false})");

  JSONMap g = JSONMap::object();
  mediaConfig("image", "google", "gemini-2.5-flash-image").BuildImageParamsFunc()(g, {});
  EXPECT_EQ(mapJSON(g), R"({"ImageConfig":{"AspectRatio":"1:1"}})");
}

TEST(TTSBuilders, MiniMaxLevels) {
  struct Case {
    std::string volume, pitch, want;
  };
  for (const auto& c : std::vector<Case>{
           {"medium", "medium", R"({"rate":1.5,"pitch":1,"volume":0.6})"},
           {"x-soft", "x-low", R"({"rate":1.5,"pitch":-4,"volume":0.2})"},
           {"soft", "low", R"({"rate":1.5,"pitch":-2,"volume":0.4})"},
           {"loud", "high", R"({"rate":1.5,"pitch":2,"volume":0.8})"},
           {"x-loud", "x-high", R"({"rate":1.5,"pitch":4,"volume":1})"},
           {"__custom:2.5", "__custom:-3", R"({"rate":1.5,"pitch":-3,"volume":2.5})"},
           {"__custom:abc", "__custom:x", R"({"rate":1.5,"pitch":1,"volume":1})"},
           {"", "", R"({"rate":1.5,"pitch":1,"volume":1})"},
       }) {
    JSONMap m = JSONMap::object();
    TTSParameters p;
    p.Speed = 1.5;
    p.Volume = c.volume;
    p.Pitch = c.pitch;
    mediaConfig("tts", "minimax", "speech-02-pro").BuildTTSParamsFunc()(m, p);
    EXPECT_EQ(mapJSON(m), c.want) << c.volume << " " << c.pitch;
  }
}

TEST(TTSBuilders, AzureAndDoubao) {
  JSONMap azure = JSONMap::object();
  TTSParameters a;
  a.Speed = 1;
  a.Volume = "__custom:+10%";
  a.Pitch = "loud";
  mediaConfig("tts", "azure", "text-to-speech").BuildTTSParamsFunc()(azure, a);
  EXPECT_EQ(mapJSON(azure), R"({"rate":1,"volume":"+10%","pitch":"loud","output_format":""})");

  const auto doubao = mediaConfig("tts", "doubao", "seed-tts-2.0-standard").BuildTTSParamsFunc();
  JSONMap plain = JSONMap::object();
  doubao(plain, {});
  EXPECT_EQ(mapJSON(plain),
            R"({"format":"mp3","bit_rate":128000,"enable_subtitle":true,)"
            R"("additions":{"disable_markdown_filter":true,"cache_config":{"text_type":0,"use_cache":false}}})");
  TTSParameters full;
  full.OutputFormat = "pcm";
  full.Emotion = "happy";
  full.EmotionScale = 4;
  full.ExplicitLanguage = "zh";
  full.ExplicitDialect = "yue";
  full.PostProcessPitch = -2;
  full.ContextText = "calm";
  full.Speed = 9;
  JSONMap all = JSONMap::object();
  doubao(all, full);
  EXPECT_EQ(mapJSON(all),
            R"({"format":"pcm","bit_rate":128000,"enable_subtitle":true,"emotion":"happy","emotion_scale":4,)"
            R"("additions":{"disable_markdown_filter":true,"cache_config":{"text_type":0,"use_cache":false},)"
            R"("explicit_language":"zh","explicit_dialect":"yue","post_process":{"pitch":-2},"context_texts":["calm"]}})");
}

TEST(ASRBuilders, TencentAndAWS) {
  const auto tencent = mediaConfig("asr", "tencent", "16k_zh_large").BuildASRParametersFunc();
  for (auto [enc, code] : std::vector<std::pair<std::string, int>>{
           {"pcm", 1}, {"mp3", 8}, {"opus", 10}, {"wav", 12}, {"m4a", 14}, {"aac", 16}, {"", 4}, {"flac", 4}}) {
    JSONMap m = JSONMap::object();
    tencent(m, {.MediaEncoding = enc});
    EXPECT_EQ(mapJSON(m), base::Sprintf(R"({"voice_format":%d})", code)) << enc;
  }
  const auto aws = mediaConfig("asr", "aws", "Amazon-Transcribe-Streaming").BuildASRParametersFunc();
  JSONMap only = JSONMap::object();
  aws(only, {.MediaEncoding = "pcm", .Language = "en-US"});
  EXPECT_EQ(mapJSON(only), R"({"media_encoding":"pcm"})");
  JSONMap all = JSONMap::object();
  aws(all, {.MediaEncoding = "", .SampleRate = 16000, .IdentifyLanguage = true});
  EXPECT_EQ(mapJSON(all), R"({"sample_rate":16000,"identify_language":true,"language_options":"zh-CN,en-US"})");
}

TEST(ASRBuilders, DoubaoWritesAccelerationOnlyForTheAsyncModel) {
  ASRParameters p;
  p.UserID = "u1";
  p.Language = "cn";
  JSONMap async = JSONMap::object();
  mediaConfig("asr", "doubao", "seed-asr-2.0-bigmodel_async").BuildASRParametersFunc()(async, p);
  EXPECT_EQ(mapJSON(async),
            R"({"doubao_seed-asr-2.0-bigmodel_async":{"user":{"uid":"u1"},"audio":{"format":"pcm","language":"zh-CN"},)"
            R"("request":{"enable_punc":true,"enable_itn":true,"result_type":"single","show_utterances":true,)"
            R"("enable_ddc":true,"enable_nonstream":true,"enable_accelerate_text":true,"accelerate_score":10,)"
            R"("end_window_size":800,"force_to_speech_time":1000}}})");
  JSONMap plain = JSONMap::object();
  mediaConfig("asr", "doubao", "seed-asr-2.0").BuildASRParametersFunc()(plain, {.MediaEncoding = "ogg"});
  EXPECT_EQ(mapJSON(plain),
            R"({"doubao_seed-asr-2.0":{"user":{"uid":""},"audio":{"format":"ogg"},)"
            R"("request":{"enable_punc":true,"enable_itn":true,"result_type":"single","show_utterances":true,)"
            R"("enable_ddc":true}}})");
}

struct frame {
  std::string text;
  bool final;
  int64_t start, end;
  friend bool operator==(const frame&, const frame&) = default;
};
std::vector<frame> frames(const base::Result<std::vector<ASRFrameResultPtr>>& got) {
  std::vector<frame> out;
  if (!got) return {{"error: " + got.error().Text(), false, 0, 0}};
  for (const auto& f : *got) out.push_back({f->Text(), f->IsFinal(), f->StartTime(), f->EndTime()});
  return out;
}

TEST(ASRParsers, DoubaoDeliversEachFinalUtteranceOnce) {
  const auto cfg = mediaConfig("asr", "doubao", "seed-asr-2.0");
  auto parse = cfg.ParseASRResultFunc();
  EXPECT_EQ(frames(parse("")), std::vector<frame>{});
  const std::string msg =
      R"({"result":{"text":"hi there","utterances":[{"text":"hi","start_time":0,"end_time":500,"definite":true},)"
      R"({"text":"there","start_time":600,"end_time":900,"definite":false},{"text":"","start_time":1,"definite":true}]}})";
  EXPECT_EQ(frames(parse(msg)), (std::vector<frame>{{"hi", true, 0, 500}, {"there", false, 600, 900}}));
  EXPECT_EQ(frames(parse(msg)), (std::vector<frame>{{"there", false, 600, 900}}));
  EXPECT_FALSE(parse(R"({"result":{"utterances":"no list"}})"));
  EXPECT_FALSE(parse("{not json"));

  // A fresh parser for the next stream: a whole text is final once.
  auto next = cfg.ParseASRResultFunc();
  const std::string whole = R"({"audio_info":{"duration":1200},"result":{"text":"hi"}})";
  EXPECT_EQ(frames(next(whole)), (std::vector<frame>{{"hi", true, 0, 0}}));
  EXPECT_EQ(frames(next(whole)), std::vector<frame>{});
}

TEST(ASRParsers, TencentAndAWSGiveOnlyFinalTexts) {
  auto tencent = mediaConfig("asr", "tencent", "16k_zh_large").ParseASRResultFunc();
  EXPECT_EQ(frames(tencent(R"({"result":{"slice_type":2,"voice_text_str":"done"}})")),
            (std::vector<frame>{{"done", true, 0, 0}}));
  EXPECT_EQ(frames(tencent(R"({"result":{"slice_type":1,"voice_text_str":"partial"}})")), std::vector<frame>{});
  EXPECT_FALSE(tencent(""));

  auto aws = mediaConfig("asr", "aws", "Amazon-Transcribe-Streaming").ParseASRResultFunc();
  EXPECT_EQ(frames(aws(R"({"Transcript":{"Results":[{"Alternatives":[{"Transcript":"a"},{"Transcript":"b"}],)"
                       R"("IsPartial":false},{"Alternatives":[{"Transcript":"c"}]}]}})")),
            (std::vector<frame>{{"a", true, 0, 0}}));
  EXPECT_EQ(frames(aws(R"({"Transcript":{"Results":[{"Alternatives":[{"Transcript":"a"}],"IsPartial":true}]}})")),
            std::vector<frame>{});
  EXPECT_EQ(frames(aws(R"({"Transcript":{"Results":[]}})")), std::vector<frame>{});
  EXPECT_FALSE(aws("nope"));
}

TEST(ASRFile, DoubaoParametersByScene) {
  const auto cfg = mediaConfig("asr_file", "doubao", "seed-asr-auc-2.0");
  EXPECT_EQ(cfg.ASRFileSubmitPath(), "/api/v2/asr/audio2text");
  EXPECT_EQ(cfg.ASRFileResultPath(), "/api/v2/task/result/doubao-asr-filetrans");
  const auto buildFile = cfg.BuildASRFileParametersFunc();

  ASRFileParameters p;
  p.SourceURL = "https://a.test/x.mp3";
  p.Options = {.SpeakerScene = "short_audio", .SemanticSmoothing = false};
  p.Extended = {{"user", "extra"}, {"audio", "ignored"}, {"hotwords", 1}};
  JSONMap m = JSONMap::object();
  ASSERT_OK(buildFile(m, p));
  EXPECT_EQ(mapJSON(m),
            R"({"audio":{"url":"https://a.test/x.mp3"},"request":{"model_name":"bigmodel","enable_itn":true,)"
            R"("enable_lid":true,"enable_speaker_info":true,"show_utterances":true,"enable_ddc":false,)"
            R"("ssd_version":"200","ssd_mode":0},"hotwords":1,"user":"extra"})");

  struct Case {
    std::string scene, want;
  };
  for (const auto& c : std::vector<Case>{{"", R"("enable_ddc":true,"ssd_version":"300"})"},
                                         {"long_non_meeting", R"("enable_ddc":true,"ssd_version":"200","ssd_mode":1})"}}) {
    ASRFileParameters q;
    q.UserID = "u";
    q.MediaEncoding = "mp3";
    q.Options.SpeakerScene = c.scene;
    JSONMap out = JSONMap::object();
    ASSERT_OK(buildFile(out, q));
    const std::string json = mapJSON(out);
    EXPECT_NE(json.find(R"("audio":{"url":"","format":"mp3"},"user":{"uid":"u"})"), std::string::npos) << json;
    EXPECT_NE(json.find(c.want), std::string::npos) << json;
  }
  JSONMap untouched = JSONMap::object();
  ASRFileParameters bad;
  bad.Options.SpeakerScene = "party";
  EXPECT_EQ(buildFile(untouched, bad).Text(), R"(unsupported speaker scene "party")");
  EXPECT_TRUE(untouched.empty());
}

TEST(ASRFile, DoubaoResult) {
  const auto parse = mediaConfig("asr_file", "doubao", "seed-asr-auc-2.0").ParseASRFileResultFunc();
  auto empty = parse("");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Segments.empty());
  auto got = parse(R"({"audio_info":{"duration":5000},"result":{"text":"a b","additions":{"lid_lang":"en"},)"
                   R"("utterances":[{"text":"a","start_time":0,"end_time":10,"additions":{"speaker":"2"}},)"
                   R"({"text":"b","start_time":10,"end_time":20,"additions":{"speaker":3}}]}})");
  ASSERT_OK(got);
  EXPECT_EQ(got->Text, "a b");
  EXPECT_EQ(got->AudioTime, 5000);
  EXPECT_EQ(got->DetectedLanguage, "en");
  ASSERT_EQ(got->Segments.size(), 2u);
  EXPECT_EQ(got->Segments[0].SpeakerID, "2");
  EXPECT_EQ(got->Segments[1].SpeakerID, "");
  EXPECT_EQ(got->Segments[1].EndTimeMs, 20);
  EXPECT_FALSE(parse("[1,"));
}

TEST(MediaBehaviours, EmbeddingAndUnknownProviders) {
  const auto source = mediaConfig("embedding", "google", "textembedding-gecko").BuildEmbeddingSourceFunc();
  JSONMap holder = JSONMap::object();
  holder["source"] = source({"a", "b"});
  EXPECT_EQ(mapJSON(holder), R"({"source":[{"content":"a"},{"content":"b"}]})");
  EXPECT_FALSE(mediaConfig("embedding", "zhipu", "embedding-2").BuildEmbeddingSourceFunc());

  for (auto [kind, want] : std::vector<std::pair<std::string, std::string>>{
           {"image", R"(no behavior for kind=image provider="x"; add a branch in llm/params)"},
           {"tts", R"(no behavior for kind=tts provider="x"; add a branch in llm/params)"},
           {"asr", R"(no behavior for kind=asr provider="x"; add a branch in llm/params)"},
           {"asr_file", R"(no behavior for kind=asr_file provider="x"; add a branch in llm/params)"},
           {"embedding", R"(no behavior for kind=embedding provider="x"; add a branch in llm/params)"}}) {
    ModelConfigFields f;
    f.kind = kind;
    f.name = "n";
    f.provider = "x";
    ModelConfig cfg(f);
    EXPECT_EQ(BuildModelBehavior(cfg).Text(), want);
  }
}

}  // namespace media_params_test
}  // namespace rer_over::ollmagent::llm::params
