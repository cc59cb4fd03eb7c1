// ModelConfig describes one model as the whole system sees it: its kind, the name and provider it is
// called under, the gateway dialect it speaks, its limits and capabilities, how earlier reasoning is
// carried, its prices, and the vendor builders and parsers that turn neutral parameters into the
// provider's own arguments.
//
//   auto cfg = llm::NewChatModelConfigFromOptions({.Provider = "myco", .Name = "m1"});
//   auto served = cfg.WithVendor("quillo_custom_ab12");   // a changed copy; cfg stays as it was
//
// A configuration is a value: copies (and Clone) own their lists, maps and prices; builder functions
// and processors are shared, since they hold no per-call state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/parameters.h"

namespace rer_over::ollmagent::llm {

// The model kinds.
inline constexpr std::string_view KindChat = "chat";
inline constexpr std::string_view KindImage = "image";
inline constexpr std::string_view KindVideo = "video";
inline constexpr std::string_view KindTTS = "tts";
inline constexpr std::string_view KindASR = "asr";
inline constexpr std::string_view KindASRFile = "asr_file";
inline constexpr std::string_view KindEmbedding = "embedding";
inline constexpr std::string_view KindSearch = "search";
inline constexpr std::string_view KindImageSearch = "image_search";

// APIVersion is the dialect of the gateway API a model speaks.
using APIVersion = std::string;
inline constexpr std::string_view APIVersionChatAPI = "chat_api";
inline constexpr std::string_view APIVersionChatAPIV3 = "chat_api_v3";
inline constexpr std::string_view APIVersionResponseAPI = "response_api";
inline constexpr std::string_view APIVersionImageAPI = "image_api";
inline constexpr std::string_view APIVersionImageAPIV3 = "image_api_v3";

inline constexpr std::string_view ThinkingEnabled = "enabled";
inline constexpr std::string_view ThinkingDisabled = "disabled";
inline constexpr std::string_view ThinkingAdaptive = "adaptive";

// BuildParametersFunc writes a vendor's chat keys into the request's vendor argument map.
using BuildParametersFunc = std::function<void(ArgumentMap&, Parameters)>;

// PriceTier is a band of prompt sizes in thousands of tokens; the flags say whether each bound
// belongs to the band. MaxKTokens 0 means no upper bound.
struct PriceTier {
  int64_t MinKTokens = 0;
  int64_t MaxKTokens = 0;
  bool MinInclusive = false;
  bool MaxInclusive = false;
  int64_t InputPriceCents = 0;
  int64_t OutputPriceCents = 0;
  int64_t CachedPriceCents = 0;
  friend bool operator==(const PriceTier&, const PriceTier&) = default;
};

struct VideoPrice {
  std::string Size;
  bool InputHasVideo = false;
  int64_t PriceCentsPerMillionTokens = 0;
  friend bool operator==(const VideoPrice&, const VideoPrice&) = default;
};

// Pricing holds a model's prices in cents; flat token prices apply when Tiers is empty.
struct Pricing {
  std::vector<PriceTier> Tiers;
  int64_t InputPriceCents = 0;
  int64_t OutputPriceCents = 0;
  int64_t CachedPriceCents = 0;
  int64_t ImagePriceCents = 0;        // per image
  int64_t ImageSearchPriceCents = 0;  // per image search
  std::vector<VideoPrice> VideoPrices;
  int64_t TTSPriceCentsPer10KChars = 0;
  int64_t ASRFilePriceCentsPerHour = 0;

  // HasPricing: tiers, video prices, or any positive price other than the cached one.
  bool HasPricing() const;
  friend bool operator==(const Pricing&, const Pricing&) = default;
};
// HasPricing of a pricing that may be absent: false for none.
bool HasPricing(const std::optional<Pricing>& p);

struct TTSParamRange {
  double Min = 0;
  double Max = 0;
  double Default = 0;
  friend bool operator==(const TTSParamRange&, const TTSParamRange&) = default;
};
struct TTSParameterSpec {
  TTSParamRange Speed;
  TTSParamRange Vol;
  TTSParamRange Pitch;
  std::vector<int64_t> SampleRates;
  friend bool operator==(const TTSParameterSpec&, const TTSParameterSpec&) = default;
};

struct ImageSize {
  int Width = 0;
  int Height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// ModelConfigFields is the whole record of a configuration. Only the constructors of configurations
// (the catalogue, NewChatModelConfigFromOptions, behaviour resolution) fill one; everyone else reads
// a ModelConfig through its accessors.
struct ModelConfigFields {
  std::string kind;
  std::string name;
  std::string gatewayModel;  // empty: name
  std::string version;
  std::string provider;
  std::string vendor;  // empty: the gateway client
  llm::APIVersion apiVersion;
  std::optional<llm::Pricing> pricing;
  int maxVideoReferenceImages = 0;
  int maxVideoInputVideos = 0;
  int maxVideoInputAudios = 0;
  std::vector<std::string> supportOutputVideoSizes;
  std::vector<std::string> supportOutputVideoRatios;
  int minVideoSeconds = 0;
  int maxVideoSeconds = 0;
  int64_t maxContextTokens = 0;
  int64_t maxNewTokens = 0;
  int64_t maxInputTokens = 0;
  bool supportMultimodal = false;
  bool supportReasoningInHistory = false;
  llm::ReasoningContentMode reasoningContentMode;
  BuildParametersFunc buildParamsFunc;
  ToolCallsProcessorPtr toolCallsProcessor;
  bool alwaysSendReasoningContent = false;
  MessageProcessorPtr messageProcessor;
  bool supportText2Image = false;
  bool supportImage2Image = false;
  std::map<std::string, ImageSize> supportOutputImageSize;
  BuildImageParametersFunc buildImageParamsFunc;
  llm::TTSParameterSpec ttsParameterSpec;
  BuildTTSParametersFunc buildTTSParamsFunc;
  BuildEmbeddingParametersFunc buildEmbeddingParamsFunc;
  BuildEmbeddingSourceFunc buildEmbeddingSourceFunc;
  int maxFrameSize = 0;
  BuildASRParametersFunc buildASRParametersFunc;
  ParseASRResultFactory parseASRResultFactory;
  BuildASRFileParametersFunc buildASRFileParametersFunc;
  ParseASRFileResultFunc parseASRFileResultFunc;
  std::string asrFileSubmitPath;
  std::string asrFileResultPath;
  bool supportStream = false;
};

// DefaultMaxFrameSize is the frame size of a streaming recognition model that names none.
inline constexpr int DefaultMaxFrameSize = 8192;

class ModelConfig {
 public:
  // Built, copied and read in model_config.cpp: the record has fifty members, and what returns
  // one of its lists, prices or builders copies it; inlined, that was compiled again in every unit
  // that names a model.
  ModelConfig();
  explicit ModelConfig(ModelConfigFields f);
  ModelConfig(const ModelConfig&);
  ModelConfig(ModelConfig&&) noexcept;
  ModelConfig& operator=(const ModelConfig&);
  ModelConfig& operator=(ModelConfig&&) noexcept;
  ~ModelConfig();

  llm::APIVersion APIVersion() const;
  std::string ASRFileResultPath() const;
  std::string ASRFileSubmitPath() const;
  bool AlwaysSendReasoningContent() const { return f_.alwaysSendReasoningContent; }
  llm::BuildASRFileParametersFunc BuildASRFileParametersFunc() const;
  llm::BuildASRParametersFunc BuildASRParametersFunc() const;
  BuildEmbeddingParametersFunc BuildEmbeddingParamsFunc() const;
  llm::BuildEmbeddingSourceFunc BuildEmbeddingSourceFunc() const;
  BuildImageParametersFunc BuildImageParamsFunc() const;
  BuildParametersFunc BuildParamsFunc() const;
  BuildTTSParametersFunc BuildTTSParamsFunc() const;
  // GatewayModel is the name sent to the gateway: gatewayModel, else name.
  std::string GatewayModel() const;
  MessageProcessorPtr GetMessageProcessor() const;
  std::string Kind() const;
  int64_t MaxContextTokens() const { return f_.maxContextTokens; }
  // MaxFrameSize is the configured frame size when above 0, else DefaultMaxFrameSize.
  int MaxFrameSize() const { return f_.maxFrameSize > 0 ? f_.maxFrameSize : DefaultMaxFrameSize; }
  int64_t MaxInputTokens() const { return f_.maxInputTokens; }
  int64_t MaxNewTokens() const { return f_.maxNewTokens; }
  int MaxVideoInputAudios() const { return f_.maxVideoInputAudios; }
  int MaxVideoInputVideos() const { return f_.maxVideoInputVideos; }
  int MaxVideoReferenceImages() const { return f_.maxVideoReferenceImages; }
  int MaxVideoSeconds() const { return f_.maxVideoSeconds; }
  int MinVideoSeconds() const { return f_.minVideoSeconds; }
  std::string Name() const;
  llm::ParseASRFileResultFunc ParseASRFileResultFunc() const;
  // ParseASRResultFunc makes a fresh parser for one recognition stream; none without a factory.
  llm::ParseASRResultFunc ParseASRResultFunc() const;
  std::optional<llm::Pricing> Pricing() const;
  std::string Provider() const;
  // ReasoningContentMode is the configured mode; when empty "discard_previous_turns" if reasoning
  // may stay in history, else "discard_all".
  llm::ReasoningContentMode ReasoningContentMode() const;
  bool SupportImage2Image() const { return f_.supportImage2Image; }
  bool SupportMultimodal() const { return f_.supportMultimodal; }
  std::map<std::string, ImageSize> SupportOutputImageSize() const;
  std::vector<std::string> SupportOutputVideoRatios() const;
  std::vector<std::string> SupportOutputVideoSizes() const;
  // SupportReasoningInHistory is true unless the effective mode is "discard_all".
  bool SupportReasoningInHistory() const;
  bool SupportStream() const { return f_.supportStream; }
  bool SupportText2Image() const { return f_.supportText2Image; }
  llm::TTSParameterSpec TTSParameterSpec() const;
  ToolCallsProcessorPtr ToolCallsProcessor() const;
  std::string Vendor() const;
  std::string Version() const;

  // Clone is an independent copy; functions and processors are shared.
  ModelConfig Clone() const { return *this; }
  // WithAPIVersion is a clone speaking v (also when empty).
  ModelConfig WithAPIVersion(llm::APIVersion v) const;
  // WithVendor is a clone served by vendor; an empty vendor keeps the old one.
  ModelConfig WithVendor(std::string_view vendor) const;
  // Validate checks the record for its kind; the first failure is returned.
  base::Error Validate() const;

  // Fields is the whole record, for constructors that derive a changed configuration from it.
  const ModelConfigFields& Fields() const { return f_; }

 private:
  ModelConfigFields f_;
};

// AlwaysSendReasoningContent of a configuration that may be absent: false for none.
bool AlwaysSendReasoningContent(const ModelConfig* c);

// ChatModelOptions describe a user-defined or backend chat model. A limit below 1 means the default.
struct ChatModelOptions {
  std::string Provider;
  std::string Name;
  bool SupportMultimodal = false;
  bool SupportReasoningInHistory = false;
  llm::ReasoningContentMode ReasoningContentMode;
  int64_t MaxContextTokens = 0;
  int64_t MaxInputTokens = 0;
  int64_t MaxNewTokens = 0;
  bool AlwaysSendReasoningContent = false;
};

inline constexpr int64_t DefaultMaxContextTokens = 262144;
inline constexpr int64_t DefaultMaxInputTokens = 262144;
inline constexpr int64_t DefaultMaxNewTokens = 32768;

// NewChatModelConfigFromOptions makes a chat configuration without builders, vendor, API version or
// prices: limits below 1 become 262144 (context, input) and 32768 (new tokens); an empty mode with
// reasoning kept in history becomes "discard_previous_turns".
ModelConfig NewChatModelConfigFromOptions(const ChatModelOptions& o);

// The two API formats of user endpoints.
inline constexpr std::string_view APIFormatChatCompletions = "chat_completions";
inline constexpr std::string_view APIFormatAnthropic = "anthropic";
// NormalizeAPIFormat trims and lower-cases a format; empty means chat completions.
base::Result<std::string> NormalizeAPIFormat(std::string_view format);

}  // namespace rer_over::ollmagent::llm
