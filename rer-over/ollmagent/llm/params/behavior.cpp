#include "rer-over/ollmagent/llm/params/behavior.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/ollmagent/dsml_scrub.h"

namespace rer_over::ollmagent::llm::params {

namespace {

constexpr std::array<std::string_view, 7> effortOrder{"none", "minimal", "low", "medium", "high", "xhigh", "max"};

bool isAllowed(const std::vector<ThinkingType>& allowed, std::string_view t) {
  return std::find(allowed.begin(), allowed.end(), t) != allowed.end();
}

// allowedOrDisabled is the thinking type itself when allowed, else "disabled".
std::string allowedOrDisabled(const std::vector<ThinkingType>& allowed, std::string_view t) {
  return isAllowed(allowed, t) ? std::string(t) : std::string(ThinkingDisabled);
}

nlohmann::ordered_json object(std::initializer_list<std::pair<std::string_view, nlohmann::ordered_json>> members) {
  auto m = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members) m[std::string(k)] = v;
  return m;
}

void writeThinking(ArgumentMap& m, std::string_view type) { m["thinking"] = object({{"type", type}}); }

void writeEnableThinking(ArgumentMap& m, bool on) { m["parameters"] = object({{"enable_thinking", on}}); }

// writeThinkingAndEffort is the deepseek form: the resolved thinking, then the effort only when
// thinking is on.
void writeThinkingAndEffort(ArgumentMap& m, const Parameters& p, const std::vector<ThinkingType>& allowed,
                            const std::vector<ReasoningEffortType>& efforts) {
  const std::string thinking = allowedOrDisabled(allowed, p.Thinking);
  writeThinking(m, thinking);
  if (thinking != ThinkingEnabled) return;
  if (auto effort = NormalizeReasoningEffort(p.ReasoningEffort, efforts); !effort.empty()) {
    m["reasoning_effort"] = std::move(effort);
  }
}

const std::vector<ThinkingType>& bothThinkingTypes() {
  static const std::vector<ThinkingType> v{std::string(ThinkingEnabled), std::string(ThinkingDisabled)};
  return v;
}

}  // namespace

std::optional<int> ReasoningEffortRank(std::string_view effort) {
  for (size_t i = 0; i < effortOrder.size(); ++i) {
    if (effortOrder[i] == effort) return static_cast<int>(i);
  }
  return std::nullopt;
}

ReasoningEffortType NormalizeReasoningEffort(std::string_view requested,
                                             const std::vector<ReasoningEffortType>& supported) {
  if (supported.empty()) return {};
  const auto want = ReasoningEffortRank(requested);
  if (!want) return {};
  const ReasoningEffortType* best = nullptr;
  int bestRank = -1;
  for (const auto& s : supported) {
    const auto rank = ReasoningEffortRank(s);
    if (!rank || *rank > *want || *rank <= bestRank) continue;
    best = &s;
    bestRank = *rank;
  }
  return best ? *best : ReasoningEffortType{};
}

ThinkingType MapMinimaxM3Thinking(std::string_view thinking) {
  if (thinking == ThinkingEnabled) return std::string(ThinkingAdaptive);
  return std::string(thinking);
}

namespace internal {

std::string normalizeModelName(std::string_view name) { return base::ReplaceAll(base::ToLower(name), ".", "-"); }

BuildParametersFunc buildThinkingParameters(std::vector<ThinkingType> allowed) {
  return [allowed = std::move(allowed)](ArgumentMap& m, Parameters p) {
    writeThinking(m, allowedOrDisabled(allowed, p.Thinking));
  };
}

BuildParametersFunc buildMinimaxM3Parameters(std::vector<ThinkingType> allowed) {
  return [allowed = std::move(allowed)](ArgumentMap& m, Parameters p) {
    writeThinking(m, MapMinimaxM3Thinking(allowedOrDisabled(allowed, p.Thinking)));
  };
}

BuildParametersFunc buildOpenAIParameters(std::vector<ReasoningEffortType> efforts) {
  return [efforts = std::move(efforts)](ArgumentMap& m, Parameters p) {
    if (auto effort = NormalizeReasoningEffort(p.ReasoningEffort, efforts); !effort.empty()) {
      m["reasoning_effort"] = std::move(effort);
    }
    if (p.MaxTokens > 0) m["max_completion_tokens"] = p.MaxTokens;
  };
}

BuildParametersFunc buildKimiParameters(std::vector<ReasoningEffortType> efforts) {
  return [efforts = std::move(efforts)](ArgumentMap& m, Parameters p) {
    if (auto effort = NormalizeReasoningEffort(p.ReasoningEffort, efforts); !effort.empty()) {
      m["reasoning_effort"] = std::move(effort);
    }
  };
}

BuildParametersFunc buildDeepseekParameters(std::vector<ThinkingType> allowed,
                                            std::vector<ReasoningEffortType> efforts) {
  return [allowed = std::move(allowed), efforts = std::move(efforts)](ArgumentMap& m, Parameters p) {
    writeThinkingAndEffort(m, p, allowed, efforts);
  };
}

BuildParametersFunc buildDoubaoParameters(std::vector<ThinkingType> allowed,
                                          std::vector<ReasoningEffortType> efforts) {
  return [allowed = std::move(allowed), efforts = std::move(efforts)](ArgumentMap& m, Parameters p) {
    if (!p.ContextID.empty()) m["context_id"] = p.ContextID;
    writeThinkingAndEffort(m, p, allowed, efforts);
  };
}

BuildParametersFunc buildDoubaoSeed21Parameters(BuildParametersFunc wrapped) {
  return [wrapped = std::move(wrapped)](ArgumentMap& m, Parameters p) {
    if (p.ReasoningEffort == "high") p.ReasoningEffort = "medium";
    wrapped(m, std::move(p));
  };
}

BuildParametersFunc buildAliThinkingParameters(std::vector<ReasoningEffortType> efforts) {
  return [efforts = std::move(efforts)](ArgumentMap& m, Parameters p) {
    const bool on = p.Thinking == ThinkingEnabled;
    writeEnableThinking(m, on);
    if (!on) return;
    std::string requested = p.ReasoningEffort == "high" ? std::string("medium") : p.ReasoningEffort;
    if (auto effort = NormalizeReasoningEffort(requested, efforts); !effort.empty()) {
      m["reasoning_effort"] = std::move(effort);
    }
  };
}

BuildParametersFunc buildEnableThinking() {
  return [](ArgumentMap& m, Parameters p) { writeEnableThinking(m, p.Thinking == ThinkingEnabled); };
}

BuildParametersFunc buildGeminiParameters() {
  return [](ArgumentMap& m, Parameters p) {
    int64_t budget = -1;
    if (p.Thinking == ThinkingEnabled) {
      budget = 2048;
    } else if (p.Thinking == ThinkingDisabled) {
      budget = (p.MaxTokens >= 1 && p.MaxTokens <= 6552) ? 0 : 200;
    }
    m["thinkingConfig"] = object({{"includeThoughts", p.Thinking == ThinkingEnabled}, {"thinkingBudget", budget}});
  };
}

BuildParametersFunc buildZhipuParametersWithThinking(std::vector<ThinkingType> allowed,
                                                     std::vector<ReasoningEffortType> efforts) {
  return [allowed = std::move(allowed), efforts = std::move(efforts)](ArgumentMap& m, Parameters p) {
    std::string thinking(p.Thinking == ThinkingEnabled ? ThinkingEnabled : ThinkingDisabled);
    if (!isAllowed(allowed, thinking)) {
      thinking = std::string(isAllowed(allowed, ThinkingEnabled) ? ThinkingEnabled : ThinkingDisabled);
    }
    const bool on = thinking == ThinkingEnabled;
    writeThinking(m, thinking);
    m["chat_template_kwargs"] = object({{"enable_thinking", on}});
    m["do_sample"] = p.DoSample;
    if (on) {
      if (auto effort = NormalizeReasoningEffort(p.ReasoningEffort, efforts); !effort.empty()) {
        m["reasoning_effort"] = std::move(effort);
      }
    }
    if (p.Tools.empty()) m["web_search"] = object({{"enable", false}});
    m["tool_stream"] = true;
  };
}

BuildParametersFunc unsupported() {
  return [](ArgumentMap&, Parameters) {};
}

modelBehavior doubaoChatBehavior(const ModelConfig& cfg, std::string_view normalizedName) {
  modelBehavior b;
  BuildParametersFunc doubao = buildDoubaoParameters(bothThinkingTypes(), {"minimal", "low", "medium", "high"});
  b.buildParamsFunc = normalizedName.starts_with("doubao-seed-2-1") ? buildDoubaoSeed21Parameters(std::move(doubao))
                                                                     : std::move(doubao);
  if (cfg.APIVersion() == APIVersionResponseAPI) b.toolCallsProcessor = IDBasedToolCallsProcessor();
  return b;
}

modelBehavior zhipuChatBehavior(const ModelConfig& cfg, std::string_view normalizedName) {
  modelBehavior b;
  const bool v3 = cfg.APIVersion() == APIVersionChatAPIV3;
  if (v3 && normalizedName.starts_with("glm-5-3")) {
    b.buildParamsFunc = buildZhipuParametersWithThinking({std::string(ThinkingEnabled)}, {"low", "high", "max"});
  } else if (v3 && normalizedName.starts_with("glm-5-2")) {
    b.buildParamsFunc = buildZhipuParametersWithThinking(bothThinkingTypes(), {"high", "max"});
  } else {
    b.buildParamsFunc = buildZhipuParametersWithThinking(bothThinkingTypes(), {});
  }
  return b;
}

base::Result<modelBehavior> chatBehavior(const ModelConfig& cfg) {
  const std::string provider = cfg.Provider();
  const std::string api = cfg.APIVersion();
  const bool v3 = api == APIVersionChatAPIV3;
  modelBehavior b;
  if (provider == "ali") {
    b.buildParamsFunc = v3 ? buildAliThinkingParameters({"low", "medium", "xhigh"}) : buildEnableThinking();
  } else if (provider == "aws") {
    // No vendor keys.
  } else if (provider == "azure") {
    b.buildParamsFunc = buildOpenAIParameters({"low", "medium", "high", "xhigh"});
  } else if (provider == "google") {
    b.buildParamsFunc = buildGeminiParameters();
    b.toolCallsProcessor = NameBasedToolCallsProcessor();
  } else if (provider == "xiaomi" || provider == "openrouter") {
    b.buildParamsFunc = buildThinkingParameters(bothThinkingTypes());
  } else if (provider == "moonshot") {
    b.buildParamsFunc = v3 ? buildKimiParameters({"low", "high", "max"}) : buildThinkingParameters(bothThinkingTypes());
  } else if (provider == "minimax") {
    b.buildParamsFunc = v3 ? buildMinimaxM3Parameters(bothThinkingTypes()) : unsupported();
  } else if (provider == "deepseek") {
    b.buildParamsFunc = buildDeepseekParameters(bothThinkingTypes(), {"low", "high", "max"});
    b.messageProcessor = NewDSMLScrubMessageProcessor(cfg.Name());
  } else if (provider == "deepseek-zone") {
    b.buildParamsFunc = unsupported();
  } else if (provider == "custom") {
    if (cfg.Name() != "Qwen3.6-35B-A3B") {
      return std::unexpected(base::Errorf("no behavior for custom model %q", cfg.Name()));
    }
    b.buildParamsFunc = buildEnableThinking();
  } else if (provider == "doubao") {
    return doubaoChatBehavior(cfg, normalizeModelName(cfg.Name()));
  } else if (provider == "zhipu") {
    return zhipuChatBehavior(cfg, normalizeModelName(cfg.Name()));
  } else {
    return std::unexpected(base::Errorf(
        "no behavior for kind=chat provider=%q api_version=%q; add a branch in llm/params", provider, api));
  }
  return b;
}

base::Result<modelBehavior> resolveModelBehavior(const ModelConfig& cfg) {
  const std::string kind = cfg.Kind();
  if (kind == KindChat) return chatBehavior(cfg);
  if (kind == KindImage) return imageBehavior(cfg);
  if (kind == KindTTS) return ttsBehavior(cfg);
  if (kind == KindASR) return asrBehavior(cfg);
  if (kind == KindASRFile) return asrFileBehavior(cfg);
  if (kind == KindEmbedding) return embeddingBehavior(cfg);
  if (kind == KindVideo || kind == KindSearch || kind == KindImageSearch) return modelBehavior{};
  return std::unexpected(base::Errorf("no behavior for unknown kind %q", kind));
}

}  // namespace internal

base::Error BuildModelBehavior(ModelConfig& cfg) {
  auto b = internal::resolveModelBehavior(cfg);
  if (!b) return b.error();
  ModelConfigFields f = cfg.Fields();
  f.buildParamsFunc = std::move(b->buildParamsFunc);
  f.toolCallsProcessor = std::move(b->toolCallsProcessor);
  f.messageProcessor = std::move(b->messageProcessor);
  f.buildImageParamsFunc = std::move(b->buildImageParamsFunc);
  f.buildTTSParamsFunc = std::move(b->buildTTSParamsFunc);
  f.buildASRParametersFunc = std::move(b->buildASRParametersFunc);
  f.parseASRResultFactory = std::move(b->parseASRResultFactory);
  f.buildASRFileParametersFunc = std::move(b->buildASRFileParametersFunc);
  f.parseASRFileResultFunc = std::move(b->parseASRFileResultFunc);
  f.asrFileSubmitPath = std::move(b->asrFileSubmitPath);
  f.asrFileResultPath = std::move(b->asrFileResultPath);
  f.buildEmbeddingSourceFunc = std::move(b->buildEmbeddingSourceFunc);
  cfg = ModelConfig(std::move(f));
  return {};
}

}  // namespace rer_over::ollmagent::llm::params
