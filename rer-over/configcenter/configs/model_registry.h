// Model registry: models described by configuration in the terms of the model catalogue, and the
// validation that keeps entries unique, prices non-negative and token tiers gap-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

#define CONFIGS_SNAKE(name, key) F(name, key).WithTOML(key).WithJSON(key)

struct ModelPriceTierConfig {
  int64_t MinKTokens = 0;
  int64_t MaxKTokens = 0;
  bool MinInclusive = false;
  bool MaxInclusive = false;
  int64_t InputPriceCents = 0;
  int64_t OutputPriceCents = 0;
  int64_t CachedPriceCents = 0;

  static constexpr std::string_view kTypeName = "configs.ModelPriceTierConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("MinKTokens", "min_k_tokens"), s.MinKTokens);
    v(CONFIGS_SNAKE("MaxKTokens", "max_k_tokens"), s.MaxKTokens);
    v(CONFIGS_SNAKE("MinInclusive", "min_inclusive"), s.MinInclusive);
    v(CONFIGS_SNAKE("MaxInclusive", "max_inclusive"), s.MaxInclusive);
    v(CONFIGS_SNAKE("InputPriceCents", "input_price_cents"), s.InputPriceCents);
    v(CONFIGS_SNAKE("OutputPriceCents", "output_price_cents"), s.OutputPriceCents);
    v(CONFIGS_SNAKE("CachedPriceCents", "cached_price_cents"), s.CachedPriceCents);
  }
};

struct ModelVideoPriceConfig {
  std::string Size;
  bool InputHasVideo = false;
  int64_t PriceCentsPerMillionTokens = 0;

  static constexpr std::string_view kTypeName = "configs.ModelVideoPriceConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("Size", "size"), s.Size);
    v(CONFIGS_SNAKE("InputHasVideo", "input_has_video"), s.InputHasVideo);
    v(CONFIGS_SNAKE("PriceCentsPerMillionTokens", "price_cents_per_million_tokens"),
      s.PriceCentsPerMillionTokens);
  }
};

struct ModelPricingConfig {
  std::vector<ModelPriceTierConfig> Tiers;
  int64_t InputPriceCents = 0;
  int64_t OutputPriceCents = 0;
  int64_t CachedPriceCents = 0;
  int64_t ImagePriceCents = 0;
  int64_t ImageSearchPriceCents = 0;
  std::vector<ModelVideoPriceConfig> VideoPrices;
  int64_t TTSPriceCentsPer10KChars = 0;
  int64_t ASRFilePriceCentsPerHour = 0;

  static constexpr std::string_view kTypeName = "configs.ModelPricingConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("Tiers", "tiers"), s.Tiers);
    v(CONFIGS_SNAKE("InputPriceCents", "input_price_cents"), s.InputPriceCents);
    v(CONFIGS_SNAKE("OutputPriceCents", "output_price_cents"), s.OutputPriceCents);
    v(CONFIGS_SNAKE("CachedPriceCents", "cached_price_cents"), s.CachedPriceCents);
    v(CONFIGS_SNAKE("ImagePriceCents", "image_price_cents"), s.ImagePriceCents);
    v(CONFIGS_SNAKE("ImageSearchPriceCents", "image_search_price_cents"), s.ImageSearchPriceCents);
    v(CONFIGS_SNAKE("VideoPrices", "video_prices"), s.VideoPrices);
    v(CONFIGS_SNAKE("TTSPriceCentsPer10KChars", "tts_price_cents_per_10k_chars"), s.TTSPriceCentsPer10KChars);
    v(CONFIGS_SNAKE("ASRFilePriceCentsPerHour", "asr_file_price_cents_per_hour"), s.ASRFilePriceCentsPerHour);
  }
};

struct ModelImageSizeConfig {
  std::string Ratio;
  int64_t Width = 0;
  int64_t Height = 0;

  static constexpr std::string_view kTypeName = "configs.ModelImageSizeConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("Ratio", "ratio"), s.Ratio);
    v(CONFIGS_SNAKE("Width", "width"), s.Width);
    v(CONFIGS_SNAKE("Height", "height"), s.Height);
  }
};

struct ModelTTSParamRangeConfig {
  double Min = 0;
  double Max = 0;
  double Default = 0;

  static constexpr std::string_view kTypeName = "configs.ModelTTSParamRangeConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("Min", "min"), s.Min);
    v(CONFIGS_SNAKE("Max", "max"), s.Max);
    v(CONFIGS_SNAKE("Default", "default"), s.Default);
  }
};

struct ModelTTSParameterSpecConfig {
  ModelTTSParamRangeConfig Speed;
  ModelTTSParamRangeConfig Vol;
  ModelTTSParamRangeConfig Pitch;
  std::vector<int64_t> SampleRates;

  static constexpr std::string_view kTypeName = "configs.ModelTTSParameterSpecConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("Speed", "speed"), s.Speed);
    v(CONFIGS_SNAKE("Vol", "vol"), s.Vol);
    v(CONFIGS_SNAKE("Pitch", "pitch"), s.Pitch);
    v(CONFIGS_SNAKE("SampleRates", "sample_rates"), s.SampleRates);
  }
};

struct ModelEntryConfig {
  std::string Vendor;
  std::string Kind;
  std::string Name;
  std::string GatewayModel;
  std::string Version;
  std::string Provider;
  std::string APIVersion;
  std::optional<ModelPricingConfig> Pricing;
  int64_t MaxContextTokens = 0;
  int64_t MaxNewTokens = 0;
  int64_t MaxInputTokens = 0;
  bool SupportMultimodal = false;
  std::string ReasoningContentMode;
  std::optional<bool> SupportReasoningInHistory;
  int64_t MaxVideoReferenceImages = 0;
  int64_t MaxVideoInputVideos = 0;
  int64_t MaxVideoInputAudios = 0;
  std::vector<std::string> SupportOutputVideoSizes;
  std::vector<std::string> SupportOutputVideoRatios;
  int64_t MinVideoSeconds = 0;
  int64_t MaxVideoSeconds = 0;
  bool SupportText2Image = false;
  bool SupportImage2Image = false;
  std::vector<ModelImageSizeConfig> SupportOutputImageSizes;
  std::optional<ModelTTSParameterSpecConfig> TTSParameterSpec;
  int64_t MaxFrameSize = 0;
  bool SupportStream = false;

  static constexpr std::string_view kTypeName = "configs.ModelEntryConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("Vendor", "vendor"), s.Vendor);
    v(CONFIGS_SNAKE("Kind", "kind"), s.Kind);
    v(CONFIGS_SNAKE("Name", "name"), s.Name);
    v(CONFIGS_SNAKE("GatewayModel", "gateway_model"), s.GatewayModel);
    v(CONFIGS_SNAKE("Version", "version"), s.Version);
    v(CONFIGS_SNAKE("Provider", "provider"), s.Provider);
    v(CONFIGS_SNAKE("APIVersion", "api_version"), s.APIVersion);
    v(CONFIGS_SNAKE("Pricing", "pricing"), s.Pricing);
    v(CONFIGS_SNAKE("MaxContextTokens", "max_context_tokens"), s.MaxContextTokens);
    v(CONFIGS_SNAKE("MaxNewTokens", "max_new_tokens"), s.MaxNewTokens);
    v(CONFIGS_SNAKE("MaxInputTokens", "max_input_tokens"), s.MaxInputTokens);
    v(CONFIGS_SNAKE("SupportMultimodal", "support_multimodal"), s.SupportMultimodal);
    v(CONFIGS_SNAKE("ReasoningContentMode", "reasoning_content_mode"), s.ReasoningContentMode);
    v(CONFIGS_SNAKE("SupportReasoningInHistory", "support_reasoning_in_history"),
      s.SupportReasoningInHistory);
    v(CONFIGS_SNAKE("MaxVideoReferenceImages", "max_video_reference_images"), s.MaxVideoReferenceImages);
    v(CONFIGS_SNAKE("MaxVideoInputVideos", "max_video_input_videos"), s.MaxVideoInputVideos);
    v(CONFIGS_SNAKE("MaxVideoInputAudios", "max_video_input_audios"), s.MaxVideoInputAudios);
    v(CONFIGS_SNAKE("SupportOutputVideoSizes", "support_output_video_sizes"), s.SupportOutputVideoSizes);
    v(CONFIGS_SNAKE("SupportOutputVideoRatios", "support_output_video_ratios"), s.SupportOutputVideoRatios);
    v(CONFIGS_SNAKE("MinVideoSeconds", "min_video_seconds"), s.MinVideoSeconds);
    v(CONFIGS_SNAKE("MaxVideoSeconds", "max_video_seconds"), s.MaxVideoSeconds);
    v(CONFIGS_SNAKE("SupportText2Image", "support_text2image"), s.SupportText2Image);
    v(CONFIGS_SNAKE("SupportImage2Image", "support_image2image"), s.SupportImage2Image);
    v(CONFIGS_SNAKE("SupportOutputImageSizes", "support_output_image_sizes"), s.SupportOutputImageSizes);
    v(CONFIGS_SNAKE("TTSParameterSpec", "tts_parameter_spec"), s.TTSParameterSpec);
    v(CONFIGS_SNAKE("MaxFrameSize", "max_frame_size"), s.MaxFrameSize);
    v(CONFIGS_SNAKE("SupportStream", "support_stream"), s.SupportStream);
  }
};

class ModelRegistryConfig : public DefaultValue, public ValidatedValue {
  CONFIG_RECORD(ModelRegistryConfig)
  std::string Revision;
  std::vector<ModelEntryConfig> Models;

  static constexpr std::string_view kTypeName = "configs.ModelRegistryConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(CONFIGS_SNAKE("Revision", "revision"), s.Revision);
    v(CONFIGS_SNAKE("Models", "models"), s.Models);
  }
  base::Error Validate() const override;
};

// ValidateModelRegistry validates a registry that may be absent.
base::Error ValidateModelRegistry(const ModelRegistryConfig* cfg);

#undef CONFIGS_SNAKE

}  // namespace rer_over::configcenter::configs
