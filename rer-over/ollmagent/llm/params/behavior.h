// Model behaviours: the vendor-specific functions a model configuration carries. A chat model gets
// the builder that writes its vendor's request keys (thinking switch, reasoning effort, token limit
// names, vendor flags) and the processors of its stream and messages; a media model gets the
// builders and result parsers of its vendor's media protocol.
//
//   llm::ModelConfig cfg = ...;                    // kind, provider, API version and name set
//   if (auto err = params::BuildModelBehavior(cfg)) ...;
//   cfg.BuildParamsFunc()(args, callParams);       // writes e.g. thinking, reasoning_effort
//
// The choice depends only on kind, provider, API version and name, and is made once per catalogue
// entry at start-up. Builders keep no state between calls and may run in any number of tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rer-over/ollmagent/llm/model_config.h"

namespace rer_over::ollmagent::llm::params {

// BuildModelBehavior resolves cfg's behaviour and replaces cfg's builders, processors and
// file-recognition paths with it (a field the behaviour leaves unset becomes unset). On error cfg is
// unchanged.
base::Error BuildModelBehavior(ModelConfig& cfg);

// ReasoningEffortRank is the fixed rank of an effort: "none" 0, "minimal" 1, "low" 2, "medium" 3,
// "high" 4, "xhigh" 5, "max" 6; none for any other text.
std::optional<int> ReasoningEffortRank(std::string_view effort);

// NormalizeReasoningEffort picks, of the supported efforts, the highest-ranked one not above the
// requested effort (of equal ranks the first); empty when there is none or the request has no rank.
ReasoningEffortType NormalizeReasoningEffort(std::string_view requested,
                                             const std::vector<ReasoningEffortType>& supported);

// MapMinimaxM3Thinking maps "enabled" to "adaptive" and keeps every other value.
ThinkingType MapMinimaxM3Thinking(std::string_view thinking);

namespace internal {

// modelBehavior holds the configuration fields a behaviour overwrites.
struct modelBehavior {
  BuildParametersFunc buildParamsFunc;
  ToolCallsProcessorPtr toolCallsProcessor;
  MessageProcessorPtr messageProcessor;
  BuildImageParametersFunc buildImageParamsFunc;
  BuildTTSParametersFunc buildTTSParamsFunc;
  BuildASRParametersFunc buildASRParametersFunc;
  ParseASRResultFactory parseASRResultFactory;
  BuildASRFileParametersFunc buildASRFileParametersFunc;
  ParseASRFileResultFunc parseASRFileResultFunc;
  std::string asrFileSubmitPath;
  std::string asrFileResultPath;
  BuildEmbeddingSourceFunc buildEmbeddingSourceFunc;
};

base::Result<modelBehavior> resolveModelBehavior(const ModelConfig& cfg);
base::Result<modelBehavior> chatBehavior(const ModelConfig& cfg);
modelBehavior doubaoChatBehavior(const ModelConfig& cfg, std::string_view normalizedName);
modelBehavior zhipuChatBehavior(const ModelConfig& cfg, std::string_view normalizedName);

// The media behaviours, by kind.
base::Result<modelBehavior> imageBehavior(const ModelConfig& cfg);
base::Result<modelBehavior> ttsBehavior(const ModelConfig& cfg);
base::Result<modelBehavior> asrBehavior(const ModelConfig& cfg);
base::Result<modelBehavior> asrFileBehavior(const ModelConfig& cfg);
base::Result<modelBehavior> embeddingBehavior(const ModelConfig& cfg);

// normalizeModelName lower-cases a name and replaces every "." with "-".
std::string normalizeModelName(std::string_view name);

// The chat parameter builders, each with the configuration it is built with.
BuildParametersFunc buildThinkingParameters(std::vector<ThinkingType> allowed);
BuildParametersFunc buildMinimaxM3Parameters(std::vector<ThinkingType> allowed);
BuildParametersFunc buildOpenAIParameters(std::vector<ReasoningEffortType> efforts);
BuildParametersFunc buildKimiParameters(std::vector<ReasoningEffortType> efforts);
BuildParametersFunc buildDeepseekParameters(std::vector<ThinkingType> allowed,
                                            std::vector<ReasoningEffortType> efforts);
BuildParametersFunc buildDoubaoParameters(std::vector<ThinkingType> allowed,
                                          std::vector<ReasoningEffortType> efforts);
BuildParametersFunc buildDoubaoSeed21Parameters(BuildParametersFunc wrapped);
BuildParametersFunc buildAliThinkingParameters(std::vector<ReasoningEffortType> efforts);
BuildParametersFunc buildEnableThinking();
BuildParametersFunc buildGeminiParameters();
BuildParametersFunc buildZhipuParametersWithThinking(std::vector<ThinkingType> allowed,
                                                     std::vector<ReasoningEffortType> efforts);
BuildParametersFunc unsupported();

// The media builders and parsers.
void buildDoubaoSeedreamImageParameters(JSONMap& m, const ImageParameters& p);
void buildGeminiImageParameters(JSONMap& m, const ImageParameters& p);
void buildMiniMaxTTSParameters(JSONMap& m, const TTSParameters& p);
void buildAzureTTSParameters(JSONMap& m, const TTSParameters& p);
void buildDoubaoTTSParameters(JSONMap& m, const TTSParameters& p);
void buildTencentASRParameters(JSONMap& m, const ASRParameters& p);
void buildAWSASRParameters(JSONMap& m, const ASRParameters& p);
BuildASRParametersFunc buildDoubaoASRParameters(std::string modelName);
ParseASRResultFunc parseDoubaoASRResult();
ParseASRResultFunc parseTencentASRResult();
ParseASRResultFunc parseAWSASRResult();
base::Error buildDoubaoASRFileParameters(JSONMap& m, const ASRFileParameters& p);
base::Result<ASRFileResultData> parseDoubaoASRFileResult(std::string_view raw);
nlohmann::ordered_json buildGoogleEmbeddingSource(const std::vector<std::string>& texts);
// isDoubaoAsyncASRModel: exactly "seed-asr-2.0-bigmodel_async".
bool isDoubaoAsyncASRModel(std::string_view name);
// tencentVoiceFormat is the code of an audio encoding (4 for any other).
int tencentVoiceFormat(std::string_view encoding);

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::params
