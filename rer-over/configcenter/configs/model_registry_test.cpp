#include "rer-over/configcenter/configs/model_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testsupport/ok.h"

namespace rer_over::configcenter::configs {
namespace {

using Tier = ModelPriceTierConfig;

ModelEntryConfig entry(std::string name, std::string vendor = "") {
  ModelEntryConfig m;
  m.Name = std::move(name);
  m.Vendor = std::move(vendor);
  m.Kind = "text";
  m.Provider = "p";
  return m;
}

ModelEntryConfig withTiers(std::vector<Tier> tiers) {
  auto m = entry("m");
  m.Pricing.emplace();
  m.Pricing->Tiers = std::move(tiers);
  return m;
}

TEST(RegistryValidation, AcceptsWellFormedRegistries) {
  EXPECT_OK(ModelRegistryConfig::Defaults().Validate());
  ModelRegistryConfig r;
  r.Models = {entry("a"), entry("a", "openrouter"),
              // given out of order: valid after sorting by minimum
              withTiers({{32, 0, false, false, 1, 1, 1}, {0, 32, true, true, 1, 1, 1}})};
  auto tts = entry("t");
  tts.TTSParameterSpec.emplace();
  tts.TTSParameterSpec->Speed = {0.5, 2, 1};
  tts.TTSParameterSpec->SampleRates = {16000};
  r.Models.push_back(tts);
  EXPECT_OK(r.Validate());
}

TEST(RegistryValidation, ReportsTheFirstFaultWithItsMessage) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<ModelEntryConfig> models;
    std::string message;
  };
  auto noName = entry("");
  auto noKind = entry("k");
  noKind.Kind = "";
  auto noProvider = entry("p");
  noProvider.Provider = "";
  auto negative = entry("n");
  negative.Pricing.emplace();
  negative.Pricing->ImageSearchPriceCents = -1;
  negative.Pricing->TTSPriceCentsPer10KChars = -1;
  auto video = entry("v");
  video.Pricing.emplace();
  video.Pricing->VideoPrices = {{"720p", false, 1}, {"", false, 1}};
  auto videoNeg = entry("v");
  videoNeg.Pricing.emplace();
  videoNeg.Pricing->VideoPrices = {{"720p", true, -5}};
  auto tts = [](ModelTTSParamRangeConfig vol, std::vector<int64_t> rates = {}) {
    auto m = entry("t");
    m.TTSParameterSpec.emplace();
    m.TTSParameterSpec->Vol = vol;
    m.TTSParameterSpec->SampleRates = std::move(rates);
    return m;
  };
  const std::vector<Case> cases = {
      {{noName}, "models[0]: field 'name' is required"},
      {{entry("x"), noKind}, "models[1] (k): field 'kind' is required"},
      {{noProvider}, "models[0] (p): field 'provider' is required"},
      {{entry("a"), entry("a", "aigateway")},
       "models[1]: duplicate identity vendor=\"aigateway\" kind=\"text\" name=\"a\""},
      {{negative}, "models[0] (n): pricing.image_search_price_cents must not be negative"},
      {{withTiers({{0, -1, true, false, 0, 0, 0}})}, "models[0] (m): pricing.tiers[0] must not be negative"},
      {{withTiers({{0, 0, true, true, 0, 0, 0}})},
       "models[0] (m): pricing.tiers[0] max_k_tokens=0 with max_inclusive=true is a degenerate range; use "
       "max_inclusive=false for open-ended"},
      {{withTiers({{0, 32, true, true, 0, 0, 0}, {64, 48, false, false, 0, 0, 0}})},
       "models[0] (m): pricing.tiers[1] max_k_tokens (48) must be >= min_k_tokens (64)"},
      {{withTiers({{0, 32, true, true, 0, -1, 0}})},
       "models[0] (m): pricing.tiers[0] prices must not be negative"},
      {{withTiers({{1, 0, true, false, 0, 0, 0}})},
       "models[0] (m): pricing.tiers first tier must start at min_k_tokens=0 with min_inclusive=true"},
      {{withTiers({{0, 0, false, false, 0, 0, 0}})},
       "models[0] (m): pricing.tiers first tier must start at min_k_tokens=0 with min_inclusive=true"},
      {{withTiers({{0, 0, true, false, 0, 0, 0}, {32, 64, false, true, 0, 0, 0}})},
       "models[0] (m): pricing.tiers has open-ended tier (min=0) followed by more tiers"},
      {{withTiers({{0, 64, true, true, 0, 0, 0}, {32, 128, false, true, 0, 0, 0}})},
       "models[0] (m): pricing.tiers overlap: [0,64] and [32,128]"},
      {{withTiers({{0, 32, true, true, 0, 0, 0}, {64, 0, false, false, 0, 0, 0}})},
       "models[0] (m): pricing.tiers gap between 32 and 64"},
      {{withTiers({{0, 32, true, true, 0, 0, 0}, {32, 128, true, true, 0, 0, 0}})},
       "models[0] (m): pricing.tiers boundary at 32 must be inclusive on exactly one side"},
      {{withTiers({{0, 32, true, false, 0, 0, 0}, {32, 128, false, true, 0, 0, 0}})},
       "models[0] (m): pricing.tiers boundary at 32 must be inclusive on exactly one side"},
      {{video}, "models[0] (v): pricing.video_prices[1].size is required"},
      {{videoNeg}, "models[0] (v): pricing.video_prices[0] price must not be negative"},
      {{tts({0, inf, 0})}, "models[0] (t): tts_parameter_spec.vol min, max and default must be finite"},
      {{tts({0, 1, std::nan("")})},
       "models[0] (t): tts_parameter_spec.vol min, max and default must be finite"},
      {{tts({2, 1, 1})}, "models[0] (t): tts_parameter_spec.vol.min (2) must be <= max (1)"},
      {{tts({0.5, 1.5, 1.75})},
       "models[0] (t): tts_parameter_spec.vol.default (1.75) must be within [min, max]"},
      {{tts({0, 0, 0}, {16000, 0})}, "models[0] (t): tts_parameter_spec.sample_rates[1] must be positive"},
  };
  for (const auto& c : cases) {
    ModelRegistryConfig r;
    r.Models = c.models;
    base::Error err = r.Validate();
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Text(), c.message);
  }
  EXPECT_EQ(ValidateModelRegistry(nullptr).Text(), "model registry config is nil");
}

TEST(RegistryValidation, DoesNotReorderTheRecordsTiers) {
  ModelRegistryConfig r;
  r.Models = {withTiers({{32, 0, false, false, 0, 0, 0}, {0, 32, true, true, 0, 0, 0}})};
  ASSERT_OK(r.Validate());
  EXPECT_EQ(r.Models[0].Pricing->Tiers[0].MinKTokens, 32);
}

}  // namespace
}  // namespace rer_over::configcenter::configs
