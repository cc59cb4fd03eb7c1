// The media behaviours: which builder and parser each media model gets, and what they write.
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/params/behavior.h"

namespace rer_over::ollmagent::llm::params::internal {

namespace {

nlohmann::ordered_json newObject() { return nlohmann::ordered_json::object(); }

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
  m["size"] = base::Sprintf("%dx%d", p.Width, p.Height);
  m["watermark"] = false;
}

void buildGeminiImageParameters(JSONMap& m, const ImageParameters& p) {
  auto config = newObject();
  config["AspectRatio"] = p.Ratio.empty() ? std::string("1:1") : p.Ratio;
  m["ImageConfig"] = std::move(config);
}

void buildMiniMaxTTSParameters(JSONMap& m, const TTSParameters& p) {
  m["rate"] = p.Speed;
  m["pitch"] = miniMaxPitch(p.Pitch);
  m["volume"] = miniMaxVolume(p.Volume);
}

void buildAzureTTSParameters(JSONMap& m, const TTSParameters& p) {
  m["rate"] = p.Speed;
  m["volume"] = withoutCustomPrefix(p.Volume);
  m["pitch"] = withoutCustomPrefix(p.Pitch);
  m["output_format"] = p.OutputFormat;
}

void buildDoubaoTTSParameters(JSONMap& m, const TTSParameters& p) {
  m["format"] = p.OutputFormat.empty() ? std::string("mp3") : p.OutputFormat;
  m["bit_rate"] = int64_t{128000};
  m["enable_subtitle"] = true;
  if (!p.Emotion.empty()) m["emotion"] = p.Emotion;
  if (p.EmotionScale) m["emotion_scale"] = *p.EmotionScale;
  auto additions = newObject();
  additions["disable_markdown_filter"] = true;
  auto cache = newObject();
  cache["text_type"] = int64_t{0};
  cache["use_cache"] = false;
  additions["cache_config"] = std::move(cache);
  if (!p.ExplicitLanguage.empty()) additions["explicit_language"] = p.ExplicitLanguage;
  if (!p.ExplicitDialect.empty()) additions["explicit_dialect"] = p.ExplicitDialect;
  if (p.PostProcessPitch) {
    auto post = newObject();
    post["pitch"] = *p.PostProcessPitch;
    additions["post_process"] = std::move(post);
  }
  if (!p.ContextText.empty()) additions["context_texts"] = nlohmann::ordered_json::array({p.ContextText});
  m["additions"] = std::move(additions);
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
  m["voice_format"] = tencentVoiceFormat(p.MediaEncoding);
}

void buildAWSASRParameters(JSONMap& m, const ASRParameters& p) {
  if (!p.MediaEncoding.empty()) m["media_encoding"] = p.MediaEncoding;
  if (p.SampleRate > 0) m["sample_rate"] = p.SampleRate;
  if (p.IdentifyLanguage) {
    m["identify_language"] = true;
    m["language_options"] = "zh-CN,en-US";
  }
}

bool isDoubaoAsyncASRModel(std::string_view name) { return name == "seed-asr-2.0-bigmodel_async"; }

BuildASRParametersFunc buildDoubaoASRParameters(std::string modelName) {
  return [modelName = std::move(modelName)](JSONMap& m, const ASRParameters& p) {
    auto user = newObject();
    user["uid"] = p.UserID;
    auto audio = newObject();
    audio["format"] = p.MediaEncoding.empty() ? std::string("pcm") : p.MediaEncoding;
    const std::string language = p.Language == "cn" ? std::string("zh-CN") : p.Language;
    if (!language.empty()) audio["language"] = language;
    auto request = newObject();
    request["enable_punc"] = true;
    request["enable_itn"] = true;
    request["result_type"] = "single";
    request["show_utterances"] = true;
    request["enable_ddc"] = true;
    if (isDoubaoAsyncASRModel(modelName)) {
      request["enable_nonstream"] = true;
      request["enable_accelerate_text"] = true;
      request["accelerate_score"] = 10.0;
      request["end_window_size"] = int64_t{800};
      request["force_to_speech_time"] = int64_t{1000};
    }
    auto args = newObject();
    args["user"] = std::move(user);
    args["audio"] = std::move(audio);
    args["request"] = std::move(request);
    m["doubao_" + modelName] = std::move(args);
  };
}

base::Error buildDoubaoASRFileParameters(JSONMap& m, const ASRFileParameters& p) {
  auto opts = NormalizeASRFileOptions(p.Options);
  if (!opts) return opts.error();
  auto audio = newObject();
  audio["url"] = p.SourceURL;
  if (!p.MediaEncoding.empty()) audio["format"] = p.MediaEncoding;
  m["audio"] = std::move(audio);
  if (!p.UserID.empty()) {
    auto user = newObject();
    user["uid"] = p.UserID;
    m["user"] = std::move(user);
  }
  auto request = newObject();
  request["model_name"] = "bigmodel";
  request["enable_itn"] = true;
  request["enable_lid"] = true;
  request["enable_speaker_info"] = true;
  request["show_utterances"] = true;
  request["enable_ddc"] = opts->SemanticSmoothing.value_or(false);
  if (opts->SpeakerScene == "long_meeting") {
    request["ssd_version"] = "300";
  } else if (opts->SpeakerScene == "long_non_meeting") {
    request["ssd_version"] = "200";
    request["ssd_mode"] = int64_t{1};
  } else if (opts->SpeakerScene == "short_audio") {
    request["ssd_version"] = "200";
    request["ssd_mode"] = int64_t{0};
  }
  m["request"] = std::move(request);
  for (const auto& [key, value] : p.Extended) {
    if (!m.contains(key)) m[key] = value;
  }
  return {};
}

nlohmann::ordered_json buildGoogleEmbeddingSource(const std::vector<std::string>& texts) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : texts) {
    auto o = newObject();
    o["content"] = t;
    out.push_back(std::move(o));
  }
  return out;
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
