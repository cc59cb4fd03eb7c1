// Credit pricing: what a model costs for each kind of use, found by a fixed order of lookups (the
// configured per-model price, the model catalogue's price, the configured fallback, a built-in
// constant), plus the grant parameters with their fallbacks. Every operation accepts an absent
// configuration (null) and then answers as if no field were set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/model_registry.h"

namespace rer_over::credit {

namespace configs = configcenter::configs;

// CatalogEntry is what pricing needs of a model catalogue entry: its kind and its prices.
struct CatalogEntry {
  std::string Kind;
  std::optional<configs::ModelPricingConfig> Pricing;
};

// ModelCatalog is the model layer's catalogue as pricing sees it.
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  // GetModelConfig looks a name up with its vendor prefix ("vendor/model"; none means the gateway).
  virtual std::optional<CatalogEntry> GetModelConfig(std::string_view name) const = 0;
  // GetAnyModelConfig searches every vendor for a model name without prefix.
  virtual std::optional<CatalogEntry> GetAnyModelConfig(std::string_view model) const = 0;
};

// SetModelCatalog installs the process-wide catalogue (the model layer does at start-up); null
// installs an empty one, in which every model is an unknown text model.
void SetModelCatalog(std::shared_ptr<const ModelCatalog> catalog);
std::shared_ptr<const ModelCatalog> CurrentModelCatalog();

using CreditConfigPtr = const configs::CreditConfig*;

// Simple settings with their fallbacks.
bool IsEnabled(CreditConfigPtr c);
int64_t GetCreditsPerYuan(CreditConfigPtr c);
int64_t GetSearchPriceCents(CreditConfigPtr c);
int64_t GetVideoFallbackPriceCentsPerMillionTokens(CreditConfigPtr c);
int64_t GetTTSFallbackPriceCentsPer10KChars(CreditConfigPtr c);
std::string GetVASCreditPrivilegeID(CreditConfigPtr c);
std::string GetVASBusinessType(CreditConfigPtr c);
std::string GetVASScene(CreditConfigPtr c);
int64_t GetGrantAmount(CreditConfigPtr c);
std::string GetGrantSKUKey(CreditConfigPtr c);
int64_t GetGrantDurationDays(CreditConfigPtr c);
std::string GetGrantChannel(CreditConfigPtr c);
std::string GetGrantSource(CreditConfigPtr c);
std::string GetGrantTradeNoPrefix(CreditConfigPtr c);
int64_t GetSubscribeGrantAmount(CreditConfigPtr c);
std::string GetSubscribeGrantSKUKey(CreditConfigPtr c);
int64_t GetSubscribeGrantDurationDays(CreditConfigPtr c);
std::string GetSubscribeGrantChannel(CreditConfigPtr c);
std::string GetSubscribeGrantSource(CreditConfigPtr c);
std::string GetSubscribeGrantTradeNoPrefix(CreditConfigPtr c);
std::vector<configs::ExtraGrantRound> GetExtraGrantRounds(CreditConfigPtr c);
std::string GetExtraGrantChannel(CreditConfigPtr c);
std::string GetExtraGrantSource(CreditConfigPtr c);
std::string GetExtraGrantTradeNoPrefix(CreditConfigPtr c);

// ResolveTier picks the tier holding totalTokens (the last tier when none does); without tiers, the
// flat prices.
configs::PriceTier ResolveTier(const configs::ModelPricing& p, int64_t totalTokens);
// HasPricing: tiers, or a positive input, output, image or image-search price.
bool HasPricing(const configs::ModelPricing& p);

configs::ModelPricing GetTextModelPricing(CreditConfigPtr c, std::string_view model);
int64_t GetImagePriceCents(CreditConfigPtr c, std::string_view model);
int64_t GetImageSearchPriceCents(CreditConfigPtr c, std::string_view model);
int64_t GetTTSPriceCentsPer10KChars(CreditConfigPtr c, std::string_view model);
int64_t GetASRFilePriceCentsPerHour(CreditConfigPtr c, std::string_view model);
int64_t GetVideoPriceCentsPerMillionTokens(CreditConfigPtr c, std::string_view model, std::string_view size,
                                           bool inputHasVideo);
// VideoUsageKey is model+size+flag with the size trimmed and lower-cased ("720p" when empty).
std::string VideoUsageKey(std::string_view model, std::string_view size, bool inputHasVideo);
bool IsTTSModel(std::string_view model);
bool IsVideoModel(std::string_view model);

struct Limits {
  int64_t MaxPerCall = 0;
  int64_t MaxPerRound = 0;
  bool Found = false;
  friend bool operator==(const Limits&, const Limits&) = default;
};
// EffectiveLimits of the first entry naming the skill and source (entry limits above 0, else the
// defaults).
Limits EffectiveLimits(const configs::SkillBillingConfig* b, std::string_view name, std::string_view source);

}  // namespace rer_over::credit
