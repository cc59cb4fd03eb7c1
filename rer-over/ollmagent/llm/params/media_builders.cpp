// The media behaviours: which builder and parser each media model gets, and what they write.
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/params/behavior.h"

namespace rer_over::ollmagent::llm::params::internal {

namespace {

using pkg::collections::Any;
using pkg::collections::AnyMap;

std::shared_ptr<AnyMap> newObject() { return std::make_shared<AnyMap>(); }

base::Error unknownMediaProvider(std::string_view kind, std::string_view provider) {
  return base::Errorf("no behavior for kind=%s provider=%q; add a branch in llm/params", kind, provider);
}

constexpr std::string_view customPrefix = "__custom:";

// customValue is the text after "__custom:", or none.
std::optional<std::string_view> customValue(std::string_view v) {
  if (!v.starts_with(customPrefix)) return std::nullopt;
  return v.substr(customPrefix.size());
}

int64_t miniMaxPitch(std::string_view pitch) {
  if (pitch == "x-low") return -4;
  if (pitch == "low") return -2;
  if (pitch == "medium") return 1;
  if (pitch == "high") return 2;
  if (pitch == "x-high") return 4;
  if (auto c = customValue(pitch)) {
    if (auto n = base::ParseInt(*c)) return *n;
  }
  return 1;
}

double miniMaxVolume(std::string_view volume) {
  if (volume == "x-soft") return 0.2;
  if (volume == "soft") return 0.4;
  if (volume == "medium") return 0.6;
  if (volume == "loud") return 0.8;
  if (volume == "x-loud") return 1.0;
  if (auto c = customValue(volume)) {
    if (auto n = base::ParseFloat(*c)) return *n;
  }
  return 1.0;
}

std::string withoutCustomPrefix(std::string_view v) {
  if (auto c = customValue(v)) return std::string(*c);
  return std::string(v);
}

}  // namespace

void buildDoubaoSeedreamImageParameters(JSONMap& m, const ImageParameters& p) {
  m.Set("size", base::Sprintf("%dx%d", p.Width, p.Height));
  m.Set("watermark", false);
}

void buildGeminiImageParameters(JSONMap& m, const ImageParameters& p) {
  auto config = newObject();
  config->Set("AspectRatio", p.Ratio.empty() ? std::string("1:1") : p.Ratio);
  m.Set("ImageConfig", Any(std::move(config)));
}

void buildMiniMaxTTSParameters(JSONMap& m, const TTSParameters& p) {
  m.Set("rate", p.Speed);
  m.Set("pitch", miniMaxPitch(p.Pitch));
  m.Set("volume", miniMaxVolume(p.Volume));
}

void buildAzureTTSParameters(JSONMap& m, const TTSParameters& p) {
  m.Set("rate", p.Speed);
  m.Set("volume", withoutCustomPrefix(p.Volume));
  m.Set("pitch", withoutCustomPrefix(p.Pitch));
  m.Set("output_format", p.OutputFormat);
}

void buildDoubaoTTSParameters(JSONMap& m, const TTSParameters& p) {
  m.Set("format", p.OutputFormat.empty() ? std::string("mp3") : p.OutputFormat);
  m.Set("bit_rate", int64_t{128000});
  m.Set("enable_subtitle", true);
  if (!p.Emotion.empty()) m.Set("emotion", p.Emotion);
  if (p.EmotionScale) m.Set("emotion_scale", *p.EmotionScale);
  auto additions = newObject();
  additions->Set("disable_markdown_filter", true);
  auto cache = newObject();
  cache->Set("text_type", int64_t{0});
  cache->Set("use_cache", false);
  additions->Set("cache_config", Any(std::move(cache)));
  if (!p.ExplicitLanguage.empty()) additions->Set("explicit_language", p.ExplicitLanguage);
  if (!p.ExplicitDialect.empty()) additions->Set("explicit_dialect", p.ExplicitDialect);
  if (p.PostProcessPitch) {
    auto post = newObject();
    post->Set("pitch", *p.PostProcessPitch);
    additions->Set("post_process", Any(std::move(post)));
  }
  if (!p.ContextText.empty()) additions->Set("context_texts", Any(Any::List{Any(p.ContextText)}));
  m.Set("additions", Any(std::move(additions)));
}

int tencentVoiceFormat(std::string_view encoding) {
  if (encoding == "pcm") return 1;
  if (encoding == "mp3") return 8;
  if (encoding == "opus") return 10;
  if (encoding == "wav") return 12;
  if (encoding == "m4a") return 14;
  if (encoding == "aac") return 16;
  return 4;
}

void buildTencentASRParameters(JSONMap& m, const ASRParameters& p) {
  m.Set("voice_format", tencentVoiceFormat(p.MediaEncoding));
}

void buildAWSASRParameters(JSONMap& m, const ASRParameters& p) {
  if (!p.MediaEncoding.empty()) m.Set("media_encoding", p.MediaEncoding);
  if (p.SampleRate > 0) m.Set("sample_rate", p.SampleRate);
  if (p.IdentifyLanguage) {
    m.Set("identify_language", true);
    m.Set("language_options", "zh-CN,en-US");
  }
}

bool isDoubaoAsyncASRModel(std::string_view name) { return name == "seed-asr-2.0-bigmodel_async"; }

BuildASRParametersFunc buildDoubaoASRParameters(std::string modelName) {
  return [modelName = std::move(modelName)](JSONMap& m, const ASRParameters& p) {
    auto user = newObject();
    user->Set("uid", p.UserID);
    auto audio = newObject();
    audio->Set("format", p.MediaEncoding.empty() ? std::string("pcm") : p.MediaEncoding);
    const std::string language = p.Language == "cn" ? std::string("zh-CN") : p.Language;
    if (!language.empty()) audio->Set("language", language);
    auto request = newObject();
    request->Set("enable_punc", true);
    request->Set("enable_itn", true);
    request->Set("result_type", "single");
    request->Set("show_utterances", true);
    request->Set("enable_ddc", true);
    if (isDoubaoAsyncASRModel(modelName)) {
      request->Set("enable_nonstream", true);
      request->Set("enable_accelerate_text", true);
      request->Set("accelerate_score", 10.0);
      request->Set("end_window_size", int64_t{800});
      request->Set("force_to_speech_time", int64_t{1000});
    }
    auto args = newObject();
    args->Set("user", Any(std::move(user)));
    args->Set("audio", Any(std::move(audio)));
    args->Set("request", Any(std::move(request)));
    m.Set("doubao_" + modelName, Any(std::move(args)));
  };
}

base::Error buildDoubaoASRFileParameters(JSONMap& m, const ASRFileParameters& p) {
  auto opts = NormalizeASRFileOptions(p.Options);
  if (!opts) return opts.error();
  auto audio = newObject();
  audio->Set("url", p.SourceURL);
  if (!p.MediaEncoding.empty()) audio->Set("format", p.MediaEncoding);
  m.Set("audio", Any(std::move(audio)));
  if (!p.UserID.empty()) {
    auto user = newObject();
    user->Set("uid", p.UserID);
    m.Set("user", Any(std::move(user)));
  }
  auto request = newObject();
  request->Set("model_name", "bigmodel");
  request->Set("enable_itn", true);
  request->Set("enable_lid", true);
  request->Set("enable_speaker_info", true);
  request->Set("show_utterances", true);
  request->Set("enable_ddc", opts->SemanticSmoothing.value_or(false));
  if (opts->SpeakerScene == "long_meeting") {
    request->Set("ssd_version", "300");
  } else if (opts->SpeakerScene == "long_non_meeting") {
    request->Set("ssd_version", "200");
    request->Set("ssd_mode", int64_t{1});
  } else if (opts->SpeakerScene == "short_audio") {
    request->Set("ssd_version", "200");
    request->Set("ssd_mode", int64_t{0});
  }
  m.Set("request", Any(std::move(request)));
  for (const auto& [key, value] : p.Extended) {
    if (!m.Contains(key)) m.Set(key, value);
  }
  return {};
}

Any buildGoogleEmbeddingSource(const std::vector<std::string>& texts) {
  Any::List out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto o = newObject();
    o->Set("content", t);
    out.emplace_back(std::move(o));
  }
  return Any(std::move(out));
}

base::Result<modelBehavior> imageBehavior(const ModelConfig& cfg) {
  const std::string provider = cfg.Provider();
  modelBehavior b;
  if (provider == "ali" || provider == "velo" || provider == "liblib") return b;
  if (provider == "doubao") {
    if (!normalizeModelName(cfg.Name()).starts_with("doubao-image-general")) {
      b.buildImageParamsFunc = buildDoubaoSeedreamImageParameters;
    }
    return b;
  }
  if (provider == "google") {
    b.buildImageParamsFunc = buildGeminiImageParameters;
    return b;
  }
  return std::unexpected(unknownMediaProvider(KindImage, provider));
}

base::Result<modelBehavior> ttsBehavior(const ModelConfig& cfg) {
  const std::string provider = cfg.Provider();
  modelBehavior b;
  if (provider == "doubao") {
    b.buildTTSParamsFunc = buildDoubaoTTSParameters;
  } else if (provider == "minimax") {
    b.buildTTSParamsFunc = buildMiniMaxTTSParameters;
  } else if (provider == "azure") {
    b.buildTTSParamsFunc = buildAzureTTSParameters;
  } else {
    return std::unexpected(unknownMediaProvider(KindTTS, provider));
  }
  return b;
}

base::Result<modelBehavior> asrBehavior(const ModelConfig& cfg) {
  const std::string provider = cfg.Provider();
  modelBehavior b;
  if (provider == "doubao") {
    b.buildASRParametersFunc = buildDoubaoASRParameters(cfg.Name());
    b.parseASRResultFactory = parseDoubaoASRResult;
  } else if (provider == "tencent") {
    b.buildASRParametersFunc = buildTencentASRParameters;
    b.parseASRResultFactory = parseTencentASRResult;
  } else if (provider == "aws") {
    b.buildASRParametersFunc = buildAWSASRParameters;
    b.parseASRResultFactory = parseAWSASRResult;
  } else {
    return std::unexpected(unknownMediaProvider(KindASR, provider));
  }
  return b;
}

base::Result<modelBehavior> asrFileBehavior(const ModelConfig& cfg) {
  const std::string provider = cfg.Provider();
  if (provider != "doubao") return std::unexpected(unknownMediaProvider(KindASRFile, provider));
  modelBehavior b;
  b.buildASRFileParametersFunc = buildDoubaoASRFileParameters;
  b.parseASRFileResultFunc = parseDoubaoASRFileResult;
  b.asrFileSubmitPath = "/api/v2/asr/audio2text";
  b.asrFileResultPath = "/api/v2/task/result/doubao-asr-filetrans";
  return b;
}

base::Result<modelBehavior> embeddingBehavior(const ModelConfig& cfg) {
  const std::string provider = cfg.Provider();
  modelBehavior b;
  if (provider == "zhipu" || provider == "velo") return b;
  if (provider == "google") {
    b.buildEmbeddingSourceFunc = buildGoogleEmbeddingSource;
    return b;
  }
  return std::unexpected(unknownMediaProvider(KindEmbedding, provider));
}

}  // namespace rer_over::ollmagent::llm::params::internal
