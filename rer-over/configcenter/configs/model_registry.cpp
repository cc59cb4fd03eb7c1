#include "rer-over/configcenter/configs/model_registry.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "base/fmt.h"
#include "rer-over/configcenter/configs/codec.h"

namespace rer_over::configcenter::configs {
namespace {

base::Error validateTiers(size_t i, const std::string& name, const std::vector<ModelPriceTierConfig>& tiers) {
  for (size_t t = 0; t < tiers.size(); ++t) {
    const auto& tier = tiers[t];
    if (tier.MinKTokens < 0 || tier.MaxKTokens < 0) {
      return base::Errorf("models[%d] (%s): pricing.tiers[%d] must not be negative", i, name, t);
    }
    if (tier.MaxKTokens == 0 && tier.MaxInclusive) {
      return base::Errorf(
          "models[%d] (%s): pricing.tiers[%d] max_k_tokens=0 with max_inclusive=true is a degenerate range; "
          "use "
          "max_inclusive=false for open-ended",
          i, name, t);
    }
    if (tier.MaxKTokens != 0 && tier.MaxKTokens < tier.MinKTokens) {
      return base::Errorf("models[%d] (%s): pricing.tiers[%d] max_k_tokens (%d) must be >= min_k_tokens (%d)",
                          i, name, t, tier.MaxKTokens, tier.MinKTokens);
    }
    if (tier.InputPriceCents < 0 || tier.OutputPriceCents < 0 || tier.CachedPriceCents < 0) {
      return base::Errorf("models[%d] (%s): pricing.tiers[%d] prices must not be negative", i, name, t);
    }
  }
  if (tiers.empty()) return {};
  std::vector<ModelPriceTierConfig> sorted = tiers;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.MinKTokens < b.MinKTokens; });
  if (sorted[0].MinKTokens != 0 || !sorted[0].MinInclusive) {
    return base::Errorf(
        "models[%d] (%s): pricing.tiers first tier must start at min_k_tokens=0 with min_inclusive=true", i,
        name);
  }
  for (size_t t = 1; t < sorted.size(); ++t) {
    const auto& prev = sorted[t - 1];
    const auto& cur = sorted[t];
    if (prev.MaxKTokens == 0) {
      return base::Errorf(
          "models[%d] (%s): pricing.tiers has open-ended tier (min=%d) followed by more tiers", i, name,
          prev.MinKTokens);
    }
    if (cur.MinKTokens < prev.MaxKTokens) {
      return base::Errorf("models[%d] (%s): pricing.tiers overlap: [%d,%d] and [%d,%d]", i, name,
                          prev.MinKTokens, prev.MaxKTokens, cur.MinKTokens, cur.MaxKTokens);
    }
    if (cur.MinKTokens > prev.MaxKTokens) {
      return base::Errorf("models[%d] (%s): pricing.tiers gap between %d and %d", i, name, prev.MaxKTokens,
                          cur.MinKTokens);
    }
    if (prev.MaxInclusive == cur.MinInclusive) {
      return base::Errorf(
          "models[%d] (%s): pricing.tiers boundary at %d must be inclusive on exactly one side", i, name,
          prev.MaxKTokens);
    }
  }
  return {};
}

base::Error validatePricing(size_t i, const std::string& name, const ModelPricingConfig& p) {
  const std::pair<const char*, int64_t> flat[] = {
      {"input_price_cents", p.InputPriceCents},
      {"output_price_cents", p.OutputPriceCents},
      {"cached_price_cents", p.CachedPriceCents},
      {"image_price_cents", p.ImagePriceCents},
      {"image_search_price_cents", p.ImageSearchPriceCents},
      {"tts_price_cents_per_10k_chars", p.TTSPriceCentsPer10KChars},
      {"asr_file_price_cents_per_hour", p.ASRFilePriceCentsPerHour}};
  for (const auto& [key, value] : flat) {
    if (value < 0) return base::Errorf("models[%d] (%s): pricing.%s must not be negative", i, name, key);
  }
  if (auto err = validateTiers(i, name, p.Tiers)) return err;
  for (size_t v = 0; v < p.VideoPrices.size(); ++v) {
    if (p.VideoPrices[v].Size.empty()) {
      return base::Errorf("models[%d] (%s): pricing.video_prices[%d].size is required", i, name, v);
    }
    if (p.VideoPrices[v].PriceCentsPerMillionTokens < 0) {
      return base::Errorf("models[%d] (%s): pricing.video_prices[%d] price must not be negative", i, name, v);
    }
  }
  return {};
}

base::Error validateTTS(size_t i, const std::string& name, const ModelTTSParameterSpecConfig& spec) {
  const std::pair<const char*, const ModelTTSParamRangeConfig*> params[] = {
      {"speed", &spec.Speed}, {"vol", &spec.Vol}, {"pitch", &spec.Pitch}};
  for (const auto& [key, r] : params) {
    if (!std::isfinite(r->Min) || !std::isfinite(r->Max) || !std::isfinite(r->Default)) {
      return base::Errorf("models[%d] (%s): tts_parameter_spec.%s min, max and default must be finite", i,
                          name, key);
    }
    if (r->Min > r->Max) {
      return base::Errorf("models[%d] (%s): tts_parameter_spec.%s.min (%g) must be <= max (%g)", i, name, key,
                          r->Min, r->Max);
    }
    if (r->Default < r->Min || r->Default > r->Max) {
      return base::Errorf("models[%d] (%s): tts_parameter_spec.%s.default (%g) must be within [min, max]", i,
                          name, key, r->Default);
    }
  }
  for (size_t s = 0; s < spec.SampleRates.size(); ++s) {
    if (spec.SampleRates[s] < 1) {
      return base::Errorf("models[%d] (%s): tts_parameter_spec.sample_rates[%d] must be positive", i, name,
                          s);
    }
  }
  return {};
}

}  // namespace

base::Error ValidateModelRegistry(const ModelRegistryConfig* cfg) {
  if (!cfg) return base::New("model registry config is nil");
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (size_t i = 0; i < cfg->Models.size(); ++i) {
    const auto& m = cfg->Models[i];
    if (m.Name.empty()) return base::Errorf("models[%d]: field 'name' is required", i);
    if (m.Kind.empty()) return base::Errorf("models[%d] (%s): field 'kind' is required", i, m.Name);
    if (m.Provider.empty()) return base::Errorf("models[%d] (%s): field 'provider' is required", i, m.Name);
    const std::string vendor = m.Vendor.empty() ? "aigateway" : m.Vendor;
    if (!seen.emplace(vendor, m.Kind, m.Name).second) {
      return base::Errorf("models[%d]: duplicate identity vendor=%q kind=%q name=%q", i, vendor, m.Kind,
                          m.Name);
    }
    if (m.Pricing) {
      if (auto err = validatePricing(i, m.Name, *m.Pricing)) return err;
    }
    if (m.TTSParameterSpec) {
      if (auto err = validateTTS(i, m.Name, *m.TTSParameterSpec)) return err;
    }
  }
  return {};
}

base::Error ModelRegistryConfig::Validate() const { return ValidateModelRegistry(this); }

}  // namespace rer_over::configcenter::configs
