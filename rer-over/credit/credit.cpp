#include "rer-over/credit/credit.h"

#include <atomic>

#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::credit {
namespace {

class emptyCatalog : public ModelCatalog {
 public:
  std::optional<CatalogEntry> GetModelConfig(std::string_view) const override { return std::nullopt; }
  std::optional<CatalogEntry> GetAnyModelConfig(std::string_view) const override { return std::nullopt; }
};

std::atomic<std::shared_ptr<const ModelCatalog>>& catalogSlot() {
  static std::atomic<std::shared_ptr<const ModelCatalog>> slot{std::make_shared<emptyCatalog>()};
  return slot;
}

std::string orDefault(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

std::optional<CatalogEntry> byName(std::string_view name) {
  return CurrentModelCatalog()->GetModelConfig(name);
}

std::optional<CatalogEntry> resolved(std::string_view name) {
  if (auto e = byName(name)) return e;
  const auto slash = name.find('/');
  return CurrentModelCatalog()->GetAnyModelConfig(slash == std::string_view::npos ? name
                                                                                  : name.substr(slash + 1));
}

std::optional<configs::ModelPricing> catalogPrice(std::string_view name) {
  auto e = resolved(name);
  if (!e || !e->Pricing) return std::nullopt;
  const auto& p = *e->Pricing;
  const bool any = !p.Tiers.empty() || p.InputPriceCents > 0 || p.OutputPriceCents > 0 ||
                   p.ImagePriceCents > 0 || p.ImageSearchPriceCents > 0 || p.TTSPriceCentsPer10KChars > 0 ||
                   p.ASRFilePriceCentsPerHour > 0 || !p.VideoPrices.empty();
  if (!any) return std::nullopt;
  configs::ModelPricing out;
  for (const auto& t : p.Tiers) {
    out.Tiers.push_back({t.MinKTokens, t.MaxKTokens, t.MinInclusive, t.MaxInclusive, t.InputPriceCents,
                         t.OutputPriceCents, t.CachedPriceCents});
  }
  out.InputPriceCents = p.InputPriceCents;
  out.OutputPriceCents = p.OutputPriceCents;
  out.CachedPriceCents = p.CachedPriceCents;
  out.ImagePriceCents = p.ImagePriceCents;
  out.ImageSearchPriceCents = p.ImageSearchPriceCents;
  out.TTSPriceCentsPer10KChars = p.TTSPriceCentsPer10KChars;
  out.ASRFilePriceCentsPerHour = p.ASRFilePriceCentsPerHour;
  return out;
}

bool isTextModel(std::string_view name) {
  auto e = resolved(name);
  return !e || (e->Kind != "image" && e->Kind != "image_search");
}

bool qualifiesForText(std::string_view name) {
  return isTextModel(name) && !IsVideoModel(name) && !IsTTSModel(name);
}

const configs::ModelPricing* configured(CreditConfigPtr c, std::string_view model) {
  if (!c) return nullptr;
  auto it = c->ModelPricing.find(std::string(model));
  return it == c->ModelPricing.end() ? nullptr : &it->second;
}

std::string normalizeSize(std::string_view size) {
  std::string s = base::ToLower(base::TrimSpace(size));
  return s.empty() ? "720p" : s;
}

// unitPrice is the four-step lookup shared by image, image-search, speech and recognition prices.
template <class Field, class Fallback>
int64_t unitPrice(CreditConfigPtr c, std::string_view model, Field field, Fallback fallback, int64_t constant,
                  bool* fellBack = nullptr) {
  if (fellBack) *fellBack = false;
  if (auto p = configured(c, model); p && field(*p) > 0) return field(*p);
  if (auto p = catalogPrice(model); p && field(*p) > 0) return field(*p);
  if (fellBack) *fellBack = true;
  if (c && fallback(*c) > 0) return fallback(*c);
  return constant;
}

}  // namespace

void SetModelCatalog(std::shared_ptr<const ModelCatalog> catalog) {
  if (!catalog) catalog = std::make_shared<emptyCatalog>();
  catalogSlot().store(std::move(catalog));
}

std::shared_ptr<const ModelCatalog> CurrentModelCatalog() { return catalogSlot().load(); }

bool IsEnabled(CreditConfigPtr c) { return !c || !c->Disabled; }
int64_t GetCreditsPerYuan(CreditConfigPtr c) { return c && c->CreditsPerYuan > 0 ? c->CreditsPerYuan : 80; }
int64_t GetSearchPriceCents(CreditConfigPtr c) {
  return c && c->SearchPriceCents > 0 ? c->SearchPriceCents : 3;
}
int64_t GetVideoFallbackPriceCentsPerMillionTokens(CreditConfigPtr c) {
  return c && c->VideoFallbackPriceCentsPerMillionTokens > 0 ? c->VideoFallbackPriceCentsPerMillionTokens
                                                             : 1400;
}
int64_t GetTTSFallbackPriceCentsPer10KChars(CreditConfigPtr c) {
  return c && c->TTSFallbackPriceCentsPer10KChars > 0 ? c->TTSFallbackPriceCentsPer10KChars : 300;
}
std::string GetVASCreditPrivilegeID(CreditConfigPtr c) {
  return orDefault(c ? c->VASCreditPrivilegeID : "", "ai_credits");
}
std::string GetVASBusinessType(CreditConfigPtr c) {
  return orDefault(c ? c->VASBusinessType : "", "partner");
}
std::string GetVASScene(CreditConfigPtr c) { return orDefault(c ? c->VASScene : "", "ai_credits"); }
int64_t GetGrantAmount(CreditConfigPtr c) { return c ? c->GrantAmount : 0; }
std::string GetGrantSKUKey(CreditConfigPtr c) { return c ? c->GrantSKUKey : ""; }
int64_t GetGrantDurationDays(CreditConfigPtr c) { return c ? c->GrantDurationDays : 0; }
std::string GetGrantChannel(CreditConfigPtr c) {
  return orDefault(c ? c->GrantChannel : "", "expert_mode_grant");
}
std::string GetGrantSource(CreditConfigPtr c) { return orDefault(c ? c->GrantSource : "", "zfb_qrcode"); }
std::string GetGrantTradeNoPrefix(CreditConfigPtr c) {
  return orDefault(c ? c->GrantTradeNoPrefix : "", "GRANT_T");
}
int64_t GetSubscribeGrantAmount(CreditConfigPtr c) { return c ? c->SubscribeGrantAmount : 0; }
std::string GetSubscribeGrantSKUKey(CreditConfigPtr c) { return c ? c->SubscribeGrantSKUKey : ""; }
int64_t GetSubscribeGrantDurationDays(CreditConfigPtr c) { return c ? c->SubscribeGrantDurationDays : 0; }
std::string GetSubscribeGrantChannel(CreditConfigPtr c) {
  return orDefault(c ? c->SubscribeGrantChannel : "", "subscribe_grant");
}
std::string GetSubscribeGrantSource(CreditConfigPtr c) {
  return orDefault(c ? c->SubscribeGrantSource : "", "ai_credits_grant");
}
std::string GetSubscribeGrantTradeNoPrefix(CreditConfigPtr c) {
  return orDefault(c ? c->SubscribeGrantTradeNoPrefix : "", "GRANT_S");
}
std::vector<configs::ExtraGrantRound> GetExtraGrantRounds(CreditConfigPtr c) {
  return c ? c->ExtraGrant.Rounds : std::vector<configs::ExtraGrantRound>{};
}
std::string GetExtraGrantChannel(CreditConfigPtr c) {
  return orDefault(c ? c->ExtraGrant.Channel : "", "expert_mode_extra_grant");
}
std::string GetExtraGrantSource(CreditConfigPtr c) {
  return orDefault(c ? c->ExtraGrant.Source : "", "ai_credits_grant");
}
std::string GetExtraGrantTradeNoPrefix(CreditConfigPtr c) {
  return orDefault(c ? c->ExtraGrant.TradeNoPrefix : "", "GRANT_E");
}

configs::PriceTier ResolveTier(const configs::ModelPricing& p, int64_t totalTokens) {
  if (p.Tiers.empty()) {
    configs::PriceTier flat;
    flat.InputPriceCents = p.InputPriceCents;
    flat.OutputPriceCents = p.OutputPriceCents;
    flat.CachedPriceCents = p.CachedPriceCents;
    return flat;
  }
  for (const auto& t : p.Tiers) {
    const int64_t lo = t.MinKTokens * 1000;
    const int64_t hi = t.MaxKTokens * 1000;
    const bool aboveMin = t.MinInclusive ? totalTokens >= lo : totalTokens > lo;
    const bool belowMax = t.MaxKTokens == 0 || (t.MaxInclusive ? totalTokens <= hi : totalTokens < hi);
    if (aboveMin && belowMax) return t;
  }
  return p.Tiers.back();
}

bool HasPricing(const configs::ModelPricing& p) {
  return !p.Tiers.empty() || p.InputPriceCents > 0 || p.OutputPriceCents > 0 || p.ImagePriceCents > 0 ||
         p.ImageSearchPriceCents > 0;
}

configs::ModelPricing GetTextModelPricing(CreditConfigPtr c, std::string_view model) {
  if (auto p = configured(c, model); p && qualifiesForText(model) && HasPricing(*p)) return *p;
  if (auto p = catalogPrice(model); p && qualifiesForText(model) && HasPricing(*p)) return *p;
  if (c && HasPricing(c->TextFallbackPricing)) return c->TextFallbackPricing;
  configs::ModelPricing builtIn;
  builtIn.InputPriceCents = 320;
  builtIn.OutputPriceCents = 1600;
  builtIn.CachedPriceCents = 64;
  return builtIn;
}

int64_t GetImagePriceCents(CreditConfigPtr c, std::string_view model) {
  return unitPrice(
      c, model, [](const configs::ModelPricing& p) { return p.ImagePriceCents; },
      [](const configs::CreditConfig& cfg) { return cfg.ImageFallbackPriceCents; }, 8);
}

int64_t GetImageSearchPriceCents(CreditConfigPtr c, std::string_view model) {
  return unitPrice(
      c, model, [](const configs::ModelPricing& p) { return p.ImageSearchPriceCents; },
      [](const configs::CreditConfig& cfg) { return cfg.ImageSearchFallbackPriceCents; }, 1);
}

int64_t GetTTSPriceCentsPer10KChars(CreditConfigPtr c, std::string_view model) {
  bool fellBack = false;
  const int64_t price = unitPrice(
      c, model, [](const configs::ModelPricing& p) { return p.TTSPriceCentsPer10KChars; },
      [](const configs::CreditConfig& cfg) { return cfg.TTSFallbackPriceCentsPer10KChars; }, 300, &fellBack);
  if (fellBack) {
    pkg::logs::Warnf("tts price not found, using fallback: model=%s price_cents_per_10k_chars=%d",
                     std::string(model), price);
  }
  return price;
}

int64_t GetASRFilePriceCentsPerHour(CreditConfigPtr c, std::string_view model) {
  return unitPrice(
      c, model, [](const configs::ModelPricing& p) { return p.ASRFilePriceCentsPerHour; },
      [](const configs::CreditConfig& cfg) { return cfg.ASRFileFallbackPriceCentsPerHour; }, 80);
}

std::string VideoUsageKey(std::string_view model, std::string_view size, bool inputHasVideo) {
  return std::string(model) + "+" + normalizeSize(size) + "+" + (inputHasVideo ? "true" : "false");
}

int64_t GetVideoPriceCentsPerMillionTokens(CreditConfigPtr c, std::string_view model, std::string_view size,
                                           bool inputHasVideo) {
  const std::string key = VideoUsageKey(model, size, inputHasVideo);
  if (c) {
    if (auto it = c->VideoPricing.find(key); it != c->VideoPricing.end() && it->second > 0) return it->second;
  }
  if (auto e = byName(model); e && e->Pricing) {
    const std::string want = normalizeSize(size);
    for (const auto& vp : e->Pricing->VideoPrices) {
      if (normalizeSize(vp.Size) == want && vp.InputHasVideo == inputHasVideo) {
        if (vp.PriceCentsPerMillionTokens > 0) return vp.PriceCentsPerMillionTokens;
        break;
      }
    }
  }
  const int64_t price = c && c->VideoFallbackPriceCentsPerMillionTokens >= 1
                            ? c->VideoFallbackPriceCentsPerMillionTokens
                            : 1400;
  pkg::logs::Warnf(
      "video price not found, using fallback: key=%s model=%s size=%s input_has_video=%v "
      "price_cents_per_million_tokens=%d",
      key, std::string(model), std::string(size), inputHasVideo, price);
  return price;
}

bool IsTTSModel(std::string_view model) {
  auto e = byName(model);
  if (!e) {
    pkg::logs::Warnf("model %q not found in registry, treating as non-tts", std::string(model));
    return false;
  }
  return e->Kind == "tts";
}

bool IsVideoModel(std::string_view model) {
  auto e = byName(model);
  if (!e) {
    pkg::logs::Warnf("model %q not found in registry, treating as non-video", std::string(model));
    return false;
  }
  return e->Kind == "video";
}

Limits EffectiveLimits(const configs::SkillBillingConfig* b, std::string_view name, std::string_view source) {
  if (!b) return {};
  for (const auto& e : b->Entries) {
    if (e.Name == name && e.Source == source) {
      return {e.MaxPerCall > 0 ? e.MaxPerCall : b->DefaultMaxPerCall,
              e.MaxPerRound > 0 ? e.MaxPerRound : b->DefaultMaxPerRound, true};
    }
  }
  return {};
}

}  // namespace rer_over::credit
