#include "rer-over/ollmagent/llm/model_config.h"

#include <set>

#include "base/fmt.h"
#include "base/strings.h"

namespace rer_over::ollmagent::llm {

bool Pricing::HasPricing() const {
  return !Tiers.empty() || !VideoPrices.empty() || InputPriceCents > 0 || OutputPriceCents > 0 ||
         ImagePriceCents > 0 || ImageSearchPriceCents > 0 || TTSPriceCentsPer10KChars > 0 ||
         ASRFilePriceCentsPerHour > 0;
}

bool HasPricing(const std::optional<Pricing>& p) { return p && p->HasPricing(); }

llm::ParseASRResultFunc ModelConfig::ParseASRResultFunc() const {
  if (!f_.parseASRResultFactory) return nullptr;
  return f_.parseASRResultFactory();
}

llm::ReasoningContentMode ModelConfig::ReasoningContentMode() const {
  if (!f_.reasoningContentMode.empty()) return f_.reasoningContentMode;
  if (f_.supportReasoningInHistory) return std::string(ReasoningContentModeDiscardPreviousTurns);
  return std::string(ReasoningContentModeDiscardAll);
}

bool ModelConfig::SupportReasoningInHistory() const {
  return ReasoningContentMode() != ReasoningContentModeDiscardAll;
}

ModelConfig::ModelConfig() = default;
ModelConfig::ModelConfig(ModelConfigFields f) : f_(std::move(f)) {}
ModelConfig::ModelConfig(const ModelConfig&) = default;
ModelConfig::ModelConfig(ModelConfig&&) noexcept = default;
ModelConfig& ModelConfig::operator=(const ModelConfig&) = default;
ModelConfig& ModelConfig::operator=(ModelConfig&&) noexcept = default;
ModelConfig::~ModelConfig() = default;

llm::APIVersion ModelConfig::APIVersion() const { return f_.apiVersion; }
std::string ModelConfig::ASRFileResultPath() const { return f_.asrFileResultPath; }
std::string ModelConfig::ASRFileSubmitPath() const { return f_.asrFileSubmitPath; }
llm::BuildASRFileParametersFunc ModelConfig::BuildASRFileParametersFunc() const {
  return f_.buildASRFileParametersFunc;
}
llm::BuildASRParametersFunc ModelConfig::BuildASRParametersFunc() const { return f_.buildASRParametersFunc; }
BuildEmbeddingParametersFunc ModelConfig::BuildEmbeddingParamsFunc() const {
  return f_.buildEmbeddingParamsFunc;
}
llm::BuildEmbeddingSourceFunc ModelConfig::BuildEmbeddingSourceFunc() const {
  return f_.buildEmbeddingSourceFunc;
}
BuildImageParametersFunc ModelConfig::BuildImageParamsFunc() const { return f_.buildImageParamsFunc; }
BuildParametersFunc ModelConfig::BuildParamsFunc() const { return f_.buildParamsFunc; }
BuildTTSParametersFunc ModelConfig::BuildTTSParamsFunc() const { return f_.buildTTSParamsFunc; }
std::string ModelConfig::GatewayModel() const { return f_.gatewayModel.empty() ? f_.name : f_.gatewayModel; }
MessageProcessorPtr ModelConfig::GetMessageProcessor() const { return f_.messageProcessor; }
std::string ModelConfig::Kind() const { return f_.kind; }
std::string ModelConfig::Name() const { return f_.name; }
llm::ParseASRFileResultFunc ModelConfig::ParseASRFileResultFunc() const { return f_.parseASRFileResultFunc; }
std::optional<llm::Pricing> ModelConfig::Pricing() const { return f_.pricing; }
std::string ModelConfig::Provider() const { return f_.provider; }
std::map<std::string, ImageSize> ModelConfig::SupportOutputImageSize() const {
  return f_.supportOutputImageSize;
}
std::vector<std::string> ModelConfig::SupportOutputVideoRatios() const { return f_.supportOutputVideoRatios; }
std::vector<std::string> ModelConfig::SupportOutputVideoSizes() const { return f_.supportOutputVideoSizes; }
llm::TTSParameterSpec ModelConfig::TTSParameterSpec() const { return f_.ttsParameterSpec; }
ToolCallsProcessorPtr ModelConfig::ToolCallsProcessor() const { return f_.toolCallsProcessor; }
std::string ModelConfig::Vendor() const { return f_.vendor; }
std::string ModelConfig::Version() const { return f_.version; }

ModelConfig ModelConfig::WithAPIVersion(llm::APIVersion v) const {
  ModelConfig c = Clone();
  c.f_.apiVersion = std::move(v);
  return c;
}

ModelConfig ModelConfig::WithVendor(std::string_view vendor) const {
  ModelConfig c = Clone();
  if (!vendor.empty()) c.f_.vendor = std::string(vendor);
  return c;
}

bool AlwaysSendReasoningContent(const ModelConfig* c) { return c && c->AlwaysSendReasoningContent(); }

namespace {

// checkVideoValues checks one list of video values: canonical (trimmed, lower case), not empty, no
// value twice. The values are added to seen.
base::Error checkVideoValues(const std::vector<std::string>& values, std::string_view field,
                             std::set<std::string, std::less<>>& seen) {
  for (const auto& v : values) {
    const std::string canonical = base::ToLower(base::TrimSpace(v));
    if (canonical.empty()) return base::Errorf("field '%s' must not contain empty values", field);
    if (canonical != v) return base::Errorf("field '%s' contains non-canonical value %q", field, v);
    if (!seen.insert(canonical).second) return base::Errorf("field '%s' contains duplicate value %q", field, v);
  }
  return {};
}

base::Error validateVideo(const ModelConfigFields& f) {
  if (f.maxVideoReferenceImages < 0) return base::New("field 'maxVideoReferenceImages' must not be negative");
  if (f.maxVideoInputVideos < 0) return base::New("field 'maxVideoInputVideos' must not be negative");
  if (f.maxVideoInputAudios < 0) return base::New("field 'maxVideoInputAudios' must not be negative");
  if (f.supportOutputVideoSizes.empty()) return base::New("kind video requires 'supportOutputVideoSizes'");
  std::set<std::string, std::less<>> sizes;
  if (base::Error err = checkVideoValues(f.supportOutputVideoSizes, "supportOutputVideoSizes", sizes)) return err;
  if (f.supportOutputVideoRatios.empty()) return base::New("kind video requires 'supportOutputVideoRatios'");
  std::set<std::string, std::less<>> ratios;
  if (base::Error err = checkVideoValues(f.supportOutputVideoRatios, "supportOutputVideoRatios", ratios)) return err;
  if (f.minVideoSeconds <= 0) return base::New("kind video requires 'minVideoSeconds' > 0");
  if (f.maxVideoSeconds < f.minVideoSeconds) return base::New("field 'maxVideoSeconds' must be >= minVideoSeconds");
  if (f.pricing) {
    for (const auto& p : f.pricing->VideoPrices) {
      if (!sizes.contains(p.Size)) return base::Errorf("video pricing size %q is not supported", p.Size);
    }
  }
  return {};
}

}  // namespace

base::Error ModelConfig::Validate() const {
  if (f_.name.empty()) return base::New("field 'name' is required");
  if (f_.provider.empty()) return base::New("field 'provider' is required");
  const std::string_view kind = f_.kind;
  if (kind == KindASR || kind == KindTTS || kind == KindSearch || kind == KindASRFile || kind == KindEmbedding ||
      kind == KindImageSearch) {
    return {};
  }
  if (kind == KindChat) {
    if (f_.maxContextTokens <= 0) return base::New("kind chat requires 'maxContextTokens' > 0");
    if (f_.maxNewTokens <= 0) return base::New("kind chat requires 'maxNewTokens' > 0");
    return {};
  }
  if (kind == KindImage) {
    if (!f_.supportText2Image && !f_.supportImage2Image) {
      return base::New("kind image must support at least one capability");
    }
    return {};
  }
  if (kind == KindVideo) return validateVideo(f_);
  return base::Errorf("unknown kind: %s", kind);
}

ModelConfig NewChatModelConfigFromOptions(const ChatModelOptions& o) {
  ModelConfigFields f;
  f.kind = std::string(KindChat);
  f.name = o.Name;
  f.provider = o.Provider;
  f.supportMultimodal = o.SupportMultimodal;
  f.supportReasoningInHistory = o.SupportReasoningInHistory;
  f.alwaysSendReasoningContent = o.AlwaysSendReasoningContent;
  f.maxContextTokens = o.MaxContextTokens < 1 ? DefaultMaxContextTokens : o.MaxContextTokens;
  f.maxInputTokens = o.MaxInputTokens < 1 ? DefaultMaxInputTokens : o.MaxInputTokens;
  f.maxNewTokens = o.MaxNewTokens < 1 ? DefaultMaxNewTokens : o.MaxNewTokens;
  if (!o.ReasoningContentMode.empty()) {
    f.reasoningContentMode = o.ReasoningContentMode;
  } else if (o.SupportReasoningInHistory) {
    f.reasoningContentMode = std::string(ReasoningContentModeDiscardPreviousTurns);
  }
  return ModelConfig(std::move(f));
}

base::Result<std::string> NormalizeAPIFormat(std::string_view format) {
  const std::string f = base::ToLower(base::TrimSpace(format));
  if (f.empty()) return std::string(APIFormatChatCompletions);
  if (f == APIFormatChatCompletions || f == APIFormatAnthropic) return f;
  return std::unexpected(base::Errorf("invalid api_format %q (want chat_completions or anthropic)", format));
}

}  // namespace rer_over::ollmagent::llm
