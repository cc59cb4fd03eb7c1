// The chat entries of the main registry.
#include "rer-over/ollmagent/llm/catalog/table_helpers.h"

namespace rer_over::ollmagent::llm::catalog::internal {

namespace {

constexpr std::string_view keepAll = "keep_all";
constexpr std::string_view discardAll = "discard_all";
constexpr std::string_view discardPrevious = "discard_previous_turns";
constexpr std::string_view v3 = "chat_api_v3";
constexpr std::string_view responses = "response_api";
constexpr int64_t k128 = 131072;
constexpr int64_t k256 = 262144;
constexpr int64_t m1 = 1048576;

Pricing seed20ProPrice() {
  return tieredPrice({tier(0, true, 32, true, 320, 1600, 64), tier(32, false, 128, true, 480, 2400, 96),
                      tier(128, false, 0, false, 960, 4800, 192)});
}

Pricing mimoPrice() {
  return tieredPrice({tier(0, true, 256, true, 700, 2100, 140), tier(256, false, 0, false, 1400, 4200, 280)});
}

Pricing glmTurboPrice() {
  return tieredPrice({tier(0, true, 32, false, 500, 2200, 120), tier(32, true, 0, false, 700, 2600, 180)});
}

}  // namespace

void addChatModels(registry& main) {
  const std::vector<chatRow> rows{
      {"Doubao-1.5-pro-32k-cache", "doubao", "", k128, 12288, "", discardAll, std::nullopt},
      {"Doubao-1.5-pro-32k", "doubao", "", k128, 12288, "", discardAll, std::nullopt},
      {"Doubao-Seed-1.8", "doubao", "", k256, 32768, "M", discardAll, std::nullopt},
      {"Doubao-Seed-1.6", "doubao", "", k256, 32768, "M", discardAll, std::nullopt},
      {"deepseek-chat", "deepseek", "", k128, 16384, "", discardAll, std::nullopt},
      {"deepseek-reasoner", "deepseek", "", m1, 16384, "R", "", std::nullopt},
      {"deepseek-v3.1", "deepseek", "", k128, 16384, "", discardAll, std::nullopt},
      {"deepseek-v3.2-ark", "deepseek", "", k128, 16384, "", discardAll, std::nullopt},
      {"deepseek-v4-flash", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(100, 200, 2)},
      {"deepseek-v4-flash-0731", "deepseek", v3, m1, 393216, "R", discardPrevious, flatPrice(100, 200, 2)},
      {"deepseek-v4-flash-cache", "deepseek", responses, m1, 393216, "R", discardPrevious, std::nullopt},
      {"deepseek-v4-pro", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(300, 600, 3)},
      {"deepseek-v4-pro-0813", "deepseek", v3, m1, 393216, "R", discardPrevious, flatPrice(300, 600, 3)},
      {"deepseek-v4.1-flash", "deepseek", v3, m1, 393216, "MR", discardPrevious, flatPrice(200, 800, 4)},
      {"deepseek-v4-flash-nubra", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(100, 200, 2)},
      {"deepseek-v4-flash-ali", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(100, 200, 2)},
      {"deepseek-v4-flash-ark", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(100, 200, 2)},
      {"deepseek-v4-pro-nubra", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(1200, 2400, 10)},
      {"deepseek-v4-pro-ali", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(1200, 2400, 10)},
      {"deepseek-v4-pro-ark", "deepseek", "", m1, 393216, "R", discardPrevious, flatPrice(1200, 2400, 10)},
      {"Doubao-Seed-2.0-pro-preview-260115", "doubao", "", k256, 32768, "M", discardAll, seed20ProPrice()},
      {"Doubao-Seed-2.0-pro", "doubao", responses, k256, k128, "M", discardAll, seed20ProPrice()},
      {"doubao-seed-2-1-pro-260628", "doubao", responses, k256, k256, "M", discardAll, flatPrice(600, 3000, 120)},
      {"Doubao-Seed-2.0-lite", "doubao", "", k256, 32768, "M", discardAll,
       tieredPrice({tier(0, true, 32, true, 60, 360, 12), tier(32, false, 128, true, 90, 540, 18),
                    tier(128, false, 0, false, 180, 1080, 36)})},
      {"Doubao-Seed-2.0-mini", "doubao", "", k256, k128, "M", discardAll,
       tieredPrice({tier(0, true, 32, true, 20, 200, 4), tier(32, false, 128, true, 40, 400, 8),
                    tier(128, false, 0, false, 80, 800, 16)})},
      {"doubao-seed-2.1-lite", "doubao", v3, m1, k256, "M", discardAll, flatPrice(80, 270, 16)},
      {"doubao-seed-2.1-lite-fast", "doubao", v3, m1, k256, "M", discardAll, flatPrice(160, 540, 32)},
      {"kimi-k2.5", "moonshot", "", k256, 32768, "MR", discardPrevious, flatPrice(400, 2100, 70)},
      {"kimi-k2.6", "moonshot", "", k256, 98304, "MR", discardPrevious, flatPrice(650, 2700, 110)},
      {"kimi-k3", "moonshot", v3, m1, m1, "M", keepAll, flatPrice(2000, 10000, 200)},
      {"kimi-k3.1-pro", "moonshot", v3, m1, m1, "M", keepAll, flatPrice(1300, 6800, 130)},
      {"MiniMax-M2.7", "minimax", "", 204800, k128, "", discardAll, flatPrice(210, 840, 42)},
      {"MiniMax-M3", "minimax", v3, m1, 524288, "MR", "",
       tieredPrice({tier(0, true, 512, true, 210, 840, 42), tier(512, false, 0, false, 420, 1680, 84)})},
      {"qwen-plus-latest", "ali", "", k128, 16384, "", discardAll, std::nullopt},
      {"qwen-flash", "ali", "", k128, 16384, "", discardAll,
       tieredPrice({tier(0, true, 128, true, 15, 150, 3), tier(128, false, 256, true, 60, 600, 12),
                    tier(256, false, 0, false, 120, 1200, 24)})},
      {"qwen3.6-max-preview", "ali", "", k256, 67584, "", discardAll,
       tieredPrice({tier(0, true, 256, true, 900, 5400, 90), tier(256, false, 0, false, 1500, 9000, 150)})},
      {"qwen3.8-flash", "ali", v3, m1, k128, "M", discardAll, flatPrice(80, 270, 10)},
      {"qwen3.8-max", "ali", v3, m1, k128, "M", discardAll, flatPrice(1200, 3600, 150)},
      {"Qwen3.6-35B-A3B", "custom", "", k128, 32768, "M", "", std::nullopt},
      {"glm-4.5", "zhipu", "", 204800, 32768, "", discardPrevious, std::nullopt},
      {"glm-4.5-air", "zhipu", "", 204800, 32768, "", discardPrevious,
       tieredPrice({tier(0, true, 32, false, 80, 600, 16), tier(32, true, 0, false, 120, 800, 24)})},
      {"glm-4.6", "zhipu", "", 204800, 32768, "", discardPrevious, std::nullopt},
      {"glm-4.7", "zhipu", "", 204800, 32768, "", discardPrevious,
       tieredPrice({tier(0, true, 32, false, 300, 1400, 60), tier(32, true, 200, false, 400, 1600, 80)})},
      {"glm-5", "zhipu", "", 204800, 32768, "", discardPrevious,
       tieredPrice({tier(0, true, 32, false, 400, 1800, 100), tier(32, true, 0, false, 600, 2200, 150)})},
      {"glm-5-turbo", "zhipu", "", 204800, 32768, "", discardPrevious, glmTurboPrice()},
      {"glm-5.1", "zhipu", "", 204800, 32768, "", discardPrevious,
       tieredPrice({tier(0, true, 32, false, 600, 2400, 130), tier(32, true, 0, false, 800, 2800, 200)})},
      {"glm-5.2", "zhipu", v3, m1, k128, "", discardPrevious, flatPrice(800, 2800, 200)},
      {"glm-5.3", "zhipu", v3, m1, k128, "", discardPrevious, flatPrice(800, 2800, 200)},
      {"glm-5.3-flash", "zhipu", v3, m1, k128, "M", discardPrevious, flatPrice(80, 280, 23)},
      {"glm-5.3-flashx", "zhipu", v3, m1, k128, "M", discardPrevious, flatPrice(300, 1050, 85)},
      {"glm-5v-turbo", "zhipu", "", 204800, 32768, "M", discardPrevious, glmTurboPrice()},
      {"deepseek-chat-velo", "deepseek-zone", "", k128, 16384, "", discardAll, std::nullopt},
      {"deepseek-v3.1-terminus-velo", "deepseek-zone", "", k128, 16384, "", discardAll, std::nullopt},
      {"gemini-2.5-flash", "google", "", m1, 57344, "M", discardAll, std::nullopt},
      {"gemini-3-flash-preview", "google", "", m1, 65536, "M", discardPrevious, flatPrice(49, 280, 0)},
      {"gemini-3.1-pro-preview", "google", "", m1, 65536, "M", discardPrevious, std::nullopt},
      {"gemini-3.1-flash-lite-preview", "google", "", m1, 65536, "M", discardPrevious, std::nullopt},
      {"claude-sonnet-4-6", "aws", "", 204800, 65536, "M", discardPrevious, std::nullopt},
      {"claude-opus-4-5", "aws", "", 204800, 65536, "M", discardPrevious,
       tieredPrice({tier(0, true, 128, true, 3500, 17500, 350), tier(128, false, 0, false, 7000, 26250, 0)})},
      {"claude-opus-4-6-v1", "aws", "", 204800, 65536, "M", discardPrevious, std::nullopt},
      {"gpt-4.1", "azure", "", m1, 32768, "M", discardAll, std::nullopt},
      {"gpt-5.4", "azure", "", m1, 128000, "M", discardAll, std::nullopt},
      {"mimo-v2-flash", "xiaomi", "", k256, k128, "R", discardPrevious, std::nullopt},
      {"mimo-v2-omni", "xiaomi", "", k256, k128, "MR", discardPrevious, std::nullopt},
      {"mimo-v2-pro", "xiaomi", "", m1, k128, "R", discardPrevious, mimoPrice()},
      {"mimo-v2.5", "xiaomi", "", m1, k128, "MR", discardPrevious, mimoPrice()},
      {"mimo-v2.5-pro", "xiaomi", "", m1, k128, "R", discardPrevious, mimoPrice()},
      {"mimo-v2.6-pro", "xiaomi", v3, m1, k128, "MR", discardPrevious, flatPrice(300, 600, 3)},
  };
  for (const auto& r : rows) add(main, r.key, chatFields(r));

  // The entries whose key is not their name, and the three with a version.
  ModelConfigFields seed16 = main.at("Doubao-Seed-1.6").Fields();
  seed16.version = "251015";
  add(main, "Doubao-Seed-1.6-251015", std::move(seed16));
  ModelConfigFields opus = main.at("claude-opus-4-5").Fields();
  opus.version = "20251101-v1:0";
  add(main, "claude-opus-4-5", std::move(opus));
  ModelConfigFields gpt41 = main.at("gpt-4.1").Fields();
  gpt41.version = "2025-04-14";
  add(main, "gpt-4.1", std::move(gpt41));
}

void addVendorModels(registries& r) {
  for (std::string_view key : {"mimo-v2-flash", "mimo-v2-omni", "mimo-v2-pro", "mimo-v2.5", "mimo-v2.5-pro"}) {
    add(r.xiaomi, key, r.main.at(std::string(key)).Fields());
  }
  ModelConfigFields mimo25Pro = r.xiaomi.at("mimo-v2.5-pro").Fields();
  mimo25Pro.pricing = flatPrice(300, 600, 3);
  add(r.xiaomi, "mimo-v2.5-pro", std::move(mimo25Pro));
  add(r.xiaomi, "clawl-alpha",
      chatFields({"clawl-alpha", "xiaomi", "", m1, k128, "R", discardPrevious, std::nullopt}));
  add(r.openRouter, "pony-alpha",
      chatFields({"pony-alpha", "openrouter", "", k256, 32768, "MR", discardPrevious, std::nullopt}));
}

}  // namespace rer_over::ollmagent::llm::catalog::internal
