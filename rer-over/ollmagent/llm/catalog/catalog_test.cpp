#include "rer-over/ollmagent/llm/catalog/catalog.h"

#include <gtest/gtest.h>

#include <map>

#include "rer-over/ollmagent/llm/params/behavior.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::catalog {
namespace catalog_test {

TEST(Catalog, BuildsAndChecksEveryEntry) {
  ASSERT_OK(InitModelCatalog());
  const auto& r = internal::builtRegistries();
  std::map<std::string, int> kinds;
  for (const auto& [key, cfg] : r.main) ++kinds[cfg.Kind()];
  EXPECT_EQ(r.main.size(), 98u);
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"chat", 69}, {"image", 12}, {"video", 4}, {"asr", 4}, {"asr_file", 1}, {"tts", 5}, {"embedding", 3}}));
  EXPECT_EQ(r.xiaomi.size(), 6u);
  EXPECT_EQ(r.openRouter.size(), 1u);
  EXPECT_EQ(r.search.size(), 3u);
  EXPECT_EQ(r.imageSearch.size(), 2u);

  for (const auto* reg : {&r.main, &r.xiaomi, &r.openRouter, &r.search, &r.imageSearch}) {
    for (const auto& [key, cfg] : *reg) {
      EXPECT_OK(cfg.Validate()) << key;
      EXPECT_FALSE(cfg.BuildEmbeddingParamsFunc()) << key;
      EXPECT_EQ(cfg.Vendor(), "") << key;
      EXPECT_EQ(cfg.MaxInputTokens(), 0) << key;
      const bool renamed = key == "Doubao-Seed-1.6-251015" || key.starts_with("minimax-speech-") ||
                           key == "azure-text-to-speech";
      if (!renamed) {
        EXPECT_EQ(cfg.Name(), key);
      }
      EXPECT_EQ(cfg.GatewayModel() != cfg.Name(), key == "baidu-web-search-image") << key;
      if (cfg.Kind() == "chat") {
        EXPECT_EQ(!cfg.BuildParamsFunc(), cfg.Provider() == "aws") << key;
        EXPECT_EQ(static_cast<bool>(cfg.GetMessageProcessor()), cfg.Provider() == "deepseek") << key;
      }
    }
  }
}

// builderFor names the chat builder of a catalogue entry by what it writes for a call that thinks
// and asks for "high".
std::string writes(const ModelConfig& cfg) {
  Parameters p;
  p.Thinking = "enabled";
  p.ReasoningEffort = "high";
  ArgumentMap m;
  if (auto f = cfg.BuildParamsFunc()) f(m, p);
  std::string keys;
  for (const auto& [k, v] : m) keys += (keys.empty() ? "" : ",") + k;
  auto it = m.find("reasoning_effort");
  if (it != m.end()) keys += "=" + it->second->get<std::string>();
  return keys;
}

TEST(Catalog, ChatEntriesCarryTheirVendorsBehaviour) {
  struct Case {
    std::string key, want;
    std::string processor;  // "", "id", "name"
  };
  const std::vector<Case> cases{
      {"mimo-v2.5", "thinking", ""},
      {"kimi-k2.6", "thinking", ""},
      {"kimi-k3", "reasoning_effort=high", ""},
      {"MiniMax-M2.7", "", ""},
      {"MiniMax-M3", "thinking", ""},
      {"deepseek-v4-flash-cache", "reasoning_effort,thinking=high", ""},
      {"deepseek-v3.1-terminus-velo", "", ""},
      {"Doubao-1.5-pro-32k", "reasoning_effort,thinking=high", ""},
      {"Doubao-Seed-2.0-pro", "reasoning_effort,thinking=high", "id"},
      {"doubao-seed-2-1-pro-260628", "reasoning_effort,thinking=medium", "id"},
      {"doubao-seed-2.1-lite-fast", "reasoning_effort,thinking=medium", ""},
      {"qwen3.6-max-preview", "parameters", ""},
      {"Qwen3.6-35B-A3B", "parameters", ""},
      {"qwen3.8-flash", "parameters,reasoning_effort=medium", ""},
      {"glm-5v-turbo", "chat_template_kwargs,do_sample,thinking,tool_stream,web_search", ""},
      {"glm-5.2", "chat_template_kwargs,do_sample,reasoning_effort,thinking,tool_stream,web_search=high", ""},
      {"glm-5.3-flash", "chat_template_kwargs,do_sample,reasoning_effort,thinking,tool_stream,web_search=high", ""},
      {"gemini-3-flash-preview", "thinkingConfig", "name"},
      {"claude-opus-4-5", "", ""},
      {"gpt-5.4", "reasoning_effort=high", ""},
  };
  for (const auto& c : cases) {
    auto cfg = GetModelConfig(c.key);
    ASSERT_TRUE(cfg) << c.key;
    EXPECT_EQ(writes(*cfg), c.want) << c.key;
    const auto p = cfg->ToolCallsProcessor();
    EXPECT_EQ(p, c.processor == "id" ? IDBasedToolCallsProcessor()
                 : c.processor == "name" ? NameBasedToolCallsProcessor()
                                         : nullptr)
        << c.key;
  }
  EXPECT_EQ(writes(*GetXiaomiModelConfig("clawl-alpha")), "thinking");
  EXPECT_EQ(writes(*GetOpenRouterModelConfig("pony-alpha")), "thinking");
}

TEST(Catalog, MediaEntriesCarryTheirBuilders) {
  EXPECT_FALSE(GetModelConfig("Doubao-image-general-v3.0")->BuildImageParamsFunc());
  EXPECT_TRUE(GetModelConfig("Doubao-image-seedream-v4.5")->BuildImageParamsFunc());
  EXPECT_EQ(GetModelConfig("Doubao-image-seedream-v5.0-pro")->SupportOutputImageSize().at("16:9"),
            (ImageSize{2048, 1152}));
  EXPECT_TRUE(GetModelConfig("seed-asr-2.0")->ParseASRResultFunc());
  EXPECT_EQ(GetModelConfig("16k_zh_large")->MaxFrameSize(), 65536);
  EXPECT_EQ(GetModelConfig("seed-asr-auc-2.0")->ASRFileSubmitPath(), "/api/v2/asr/audio2text");
  EXPECT_TRUE(GetModelConfig("textembedding-gecko")->BuildEmbeddingSourceFunc());
  EXPECT_TRUE(GetModelConfig("azure-text-to-speech")->BuildTTSParamsFunc());

  const auto speech01 = GetModelConfig("minimax-speech-01-pro");
  EXPECT_EQ(speech01->Name(), "speech-01-pro");
  EXPECT_EQ(speech01->TTSParameterSpec(), TTSParameterSpec{});
  EXPECT_EQ(GetModelConfig("seed-tts-2.0-expressive")->TTSParameterSpec().SampleRates.size(), 7u);

  const auto video = GetModelConfig("doubao-seedance-2-0-260128");
  EXPECT_EQ(video->SupportOutputVideoSizes(), (std::vector<std::string>{"480p", "720p", "1080p", "4k"}));
  EXPECT_EQ(video->Pricing()->VideoPrices[1], (VideoPrice{"480p", true, 2800}));
  EXPECT_FALSE(video->BuildParamsFunc());
}

TEST(Catalog, LookupsHandOutIndependentCopies) {
  auto main = GetModelConfig("mimo-v2.5-pro");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->Pricing()->Tiers.size(), 2u);
  auto xiaomi = GetXiaomiModelConfig("mimo-v2.5-pro");
  ASSERT_TRUE(xiaomi);
  EXPECT_TRUE(xiaomi->Pricing()->Tiers.empty());
  EXPECT_EQ(xiaomi->Pricing()->InputPriceCents, 300);
  EXPECT_EQ(xiaomi->Pricing()->OutputPriceCents, 600);
  EXPECT_EQ(xiaomi->Pricing()->CachedPriceCents, 3);

  EXPECT_EQ(GetModelConfig("deepseek-reasoner")->ReasoningContentMode(), "discard_previous_turns");
  EXPECT_EQ(GetModelConfig("Qwen3.6-35B-A3B")->ReasoningContentMode(), "discard_all");
  EXPECT_EQ(GetModelConfig("Doubao-Seed-1.6-251015")->Version(), "251015");
  EXPECT_EQ(GetModelConfig("Doubao-Seed-1.6-251015")->Name(), "Doubao-Seed-1.6");
  EXPECT_EQ(GetModelConfig("claude-opus-4-5")->Version(), "20251101-v1:0");
  EXPECT_EQ(GetModelConfig("gpt-5.4")->MaxNewTokens(), 128000);

  EXPECT_FALSE(GetModelConfig("clawl-alpha"));
  EXPECT_EQ(GetAnyModelConfig("clawl-alpha")->Provider(), "xiaomi");
  EXPECT_EQ(GetAnyModelConfig("doubao-web-search")->Kind(), "search");
  EXPECT_EQ(GetAnyModelConfig("baidu-web-search-image")->GatewayModel(), "baidu-web-search");
  EXPECT_FALSE(GetAnyModelConfig("Deepseek-chat"));
  EXPECT_FALSE(GetAnyModelConfig(" deepseek-chat"));

  // A changed copy leaves the catalogue as it was.
  ModelConfigFields f = main->Fields();
  f.pricing->Tiers.clear();
  f.name = "changed";
  EXPECT_EQ(GetModelConfig("mimo-v2.5-pro")->Pricing()->Tiers.size(), 2u);
  EXPECT_EQ(GetModelConfig("mimo-v2.5-pro")->Name(), "mimo-v2.5-pro");
}

TEST(Catalog, AWronglyEditedTableIsRefusedWithItsKey) {
  auto broken = internal::builtinRegistries();
  ModelConfigFields chat = broken.main.at("glm-5").Fields();
  chat.maxNewTokens = 0;
  broken.main.insert_or_assign("glm-5", ModelConfig(chat));
  EXPECT_EQ(internal::prepareRegistries(broken).Text(),
            "invalid model config: glm-5, error: kind chat requires 'maxNewTokens' > 0");

  auto unknown = internal::builtinRegistries();
  ModelConfigFields custom = unknown.openRouter.at("pony-alpha").Fields();
  custom.provider = "custom";
  unknown.openRouter.insert_or_assign("pony-alpha", ModelConfig(custom));
  EXPECT_EQ(internal::prepareRegistries(unknown).Text(),
            R"(invalid model behavior: pony-alpha, error: no behavior for custom model "pony-alpha")");
}

}  // namespace catalog_test
}  // namespace rer_over::ollmagent::llm::catalog
