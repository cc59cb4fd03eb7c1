// Credit configuration: the exchange rate, prices per model and kind of use, fallbacks, and the
// parameters of credit grants. The pricing operations live in rer-over/credit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

struct PriceTier {
  int64_t MinKTokens = 0;
  int64_t MaxKTokens = 0;
  bool MinInclusive = false;
  bool MaxInclusive = false;
  int64_t InputPriceCents = 0;
  int64_t OutputPriceCents = 0;
  int64_t CachedPriceCents = 0;

  static constexpr std::string_view kTypeName = "configs.PriceTier";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("MinKTokens"), s.MinKTokens);
    v(F("MaxKTokens"), s.MaxKTokens);
    v(F("MinInclusive"), s.MinInclusive);
    v(F("MaxInclusive"), s.MaxInclusive);
    v(F("InputPriceCents"), s.InputPriceCents);
    v(F("OutputPriceCents"), s.OutputPriceCents);
    v(F("CachedPriceCents"), s.CachedPriceCents);
  }
  friend bool operator==(const PriceTier&, const PriceTier&) = default;
};

struct ModelPricing {
  std::vector<PriceTier> Tiers;
  int64_t InputPriceCents = 0;
  int64_t OutputPriceCents = 0;
  int64_t CachedPriceCents = 0;
  int64_t ImagePriceCents = 0;
  int64_t ImageSearchPriceCents = 0;
  int64_t VideoPriceCentsPerMillionTokens = 0;
  int64_t TTSPriceCentsPer10KChars = 0;
  int64_t ASRFilePriceCentsPerHour = 0;

  static constexpr std::string_view kTypeName = "configs.ModelPricing";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Tiers"), s.Tiers);
    v(F("InputPriceCents"), s.InputPriceCents);
    v(F("OutputPriceCents"), s.OutputPriceCents);
    v(F("CachedPriceCents"), s.CachedPriceCents);
    v(F("ImagePriceCents"), s.ImagePriceCents);
    v(F("ImageSearchPriceCents"), s.ImageSearchPriceCents);
    v(F("VideoPriceCentsPerMillionTokens"), s.VideoPriceCentsPerMillionTokens);
    v(F("TTSPriceCentsPer10KChars"), s.TTSPriceCentsPer10KChars);
    v(F("ASRFilePriceCentsPerHour"), s.ASRFilePriceCentsPerHour);
  }
  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

struct ExtraGrantRound {
  int64_t Amount = 0;
  std::string SKUKey;
  int64_t DurationDays = 0;

  static constexpr std::string_view kTypeName = "configs.ExtraGrantRound";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Amount"), s.Amount);
    v(F("SKUKey"), s.SKUKey);
    v(F("DurationDays"), s.DurationDays);
  }
  friend bool operator==(const ExtraGrantRound&, const ExtraGrantRound&) = default;
};

struct ExtraGrantConfig {
  std::vector<ExtraGrantRound> Rounds;
  std::string Channel;
  std::string Source;
  std::string TradeNoPrefix;

  static constexpr std::string_view kTypeName = "configs.ExtraGrantConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Rounds"), s.Rounds);
    v(F("Channel"), s.Channel);
    v(F("Source"), s.Source);
    v(F("TradeNoPrefix"), s.TradeNoPrefix);
  }
};

struct SkillBillingEntry {
  std::string Name;
  std::string Source;
  int64_t MaxPerCall = 0;
  int64_t MaxPerRound = 0;

  static constexpr std::string_view kTypeName = "configs.SkillBillingEntry";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Name").WithTOML("name"), s.Name);
    v(F("Source").WithTOML("source"), s.Source);
    v(F("MaxPerCall").WithTOML("max_per_call"), s.MaxPerCall);
    v(F("MaxPerRound").WithTOML("max_per_round"), s.MaxPerRound);
  }
};

struct SkillBillingConfig {
  int64_t DefaultMaxPerCall = 0;
  int64_t DefaultMaxPerRound = 0;
  std::vector<SkillBillingEntry> Entries;

  static constexpr std::string_view kTypeName = "configs.SkillBillingConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("DefaultMaxPerCall").WithTOML("default_max_per_call"), s.DefaultMaxPerCall);
    v(F("DefaultMaxPerRound").WithTOML("default_max_per_round"), s.DefaultMaxPerRound);
    v(F("Entries").WithTOML("entries"), s.Entries);
  }
};

// CreditFields holds the fields of the credit configuration; CreditConfig and CreditConfigReg are
// both records over the same table.
struct CreditFields {
  bool Disabled = false;
  int64_t CreditsPerYuan = 0;
  int64_t SearchPriceCents = 0;
  std::map<std::string, configs::ModelPricing> ModelPricing;
  configs::ModelPricing TextFallbackPricing;
  int64_t ImageFallbackPriceCents = 0;
  int64_t ImageSearchFallbackPriceCents = 0;
  std::map<std::string, int64_t> VideoPricing;
  int64_t VideoFallbackPriceCentsPerMillionTokens = 0;
  int64_t TTSFallbackPriceCentsPer10KChars = 0;
  int64_t ASRFileFallbackPriceCentsPerHour = 0;
  std::string VASCreditPrivilegeID;
  std::string VASBusinessType;
  std::string VASScene;
  std::string DMCAccessKey;
  std::string DMCSecretKey;
  std::string DMCEncryptedSecretKey;
  int64_t GrantAmount = 0;
  std::string GrantSKUKey;
  int64_t GrantDurationDays = 0;
  std::string GrantChannel;
  std::string GrantSource;
  std::string GrantTradeNoPrefix;
  int64_t SubscribeGrantAmount = 0;
  std::string SubscribeGrantSKUKey;
  int64_t SubscribeGrantDurationDays = 0;
  std::string SubscribeGrantChannel;
  std::string SubscribeGrantSource;
  std::string SubscribeGrantTradeNoPrefix;
  ExtraGrantConfig ExtraGrant;
  std::vector<std::string> InternalAPIKeys;
  bool SimulateVASError = false;
  std::optional<SkillBillingConfig> SkillBilling;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Disabled"), s.Disabled);
    v(F("CreditsPerYuan"), s.CreditsPerYuan);
    v(F("SearchPriceCents"), s.SearchPriceCents);
    v(F("ModelPricing"), s.ModelPricing);
    v(F("TextFallbackPricing"), s.TextFallbackPricing);
    v(F("ImageFallbackPriceCents"), s.ImageFallbackPriceCents);
    v(F("ImageSearchFallbackPriceCents"), s.ImageSearchFallbackPriceCents);
    v(F("VideoPricing"), s.VideoPricing);
    v(F("VideoFallbackPriceCentsPerMillionTokens"), s.VideoFallbackPriceCentsPerMillionTokens);
    v(F("TTSFallbackPriceCentsPer10KChars"), s.TTSFallbackPriceCentsPer10KChars);
    v(F("ASRFileFallbackPriceCentsPerHour"), s.ASRFileFallbackPriceCentsPerHour);
    v(F("VASCreditPrivilegeID"), s.VASCreditPrivilegeID);
    v(F("VASBusinessType"), s.VASBusinessType);
    v(F("VASScene"), s.VASScene);
    v(F("DMCAccessKey"), s.DMCAccessKey);
    v(F("DMCSecretKey"), s.DMCSecretKey);
    v(F("DMCEncryptedSecretKey").Decrypt("DMCSecretKey"), s.DMCEncryptedSecretKey);
    v(F("GrantAmount"), s.GrantAmount);
    v(F("GrantSKUKey"), s.GrantSKUKey);
    v(F("GrantDurationDays"), s.GrantDurationDays);
    v(F("GrantChannel"), s.GrantChannel);
    v(F("GrantSource"), s.GrantSource);
    v(F("GrantTradeNoPrefix"), s.GrantTradeNoPrefix);
    v(F("SubscribeGrantAmount"), s.SubscribeGrantAmount);
    v(F("SubscribeGrantSKUKey"), s.SubscribeGrantSKUKey);
    v(F("SubscribeGrantDurationDays"), s.SubscribeGrantDurationDays);
    v(F("SubscribeGrantChannel"), s.SubscribeGrantChannel);
    v(F("SubscribeGrantSource"), s.SubscribeGrantSource);
    v(F("SubscribeGrantTradeNoPrefix"), s.SubscribeGrantTradeNoPrefix);
    v(F("ExtraGrant"), s.ExtraGrant);
    v(F("InternalAPIKeys"), s.InternalAPIKeys);
    v(F("SimulateVASError"), s.SimulateVASError);
    v(F("SkillBilling").WithTOML("skill_billing"), s.SkillBilling);
  }
};

class CreditConfig : public DefaultValue, public CreditFields {
  CONFIG_RECORD(CreditConfig)
  static constexpr std::string_view kTypeName = "configs.CreditConfig";
  using CreditFields::Fields;
};

// CreditConfigReg is the record the file source reads for credits; its document keys are those of
// CreditConfig at the top level.
class CreditConfigReg : public DefaultValue {
  CONFIG_RECORD(CreditConfigReg)
  configs::CreditConfig CreditConfig;

  static constexpr std::string_view kTypeName = "configs.CreditConfigReg";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("CreditConfig").Embed(), s.CreditConfig);
  }
};

// DefaultCreditConfig returns a new credit configuration with the built-in defaults.
CreditConfig DefaultCreditConfig();

}  // namespace rer_over::configcenter::configs
