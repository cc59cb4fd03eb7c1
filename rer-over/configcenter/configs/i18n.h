// Record of the languages offered, per deployment environment.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

// LanguageTag is a parsed, canonical BCP 47 language tag ("zh-CN", "en-US"); empty when unset.
struct LanguageTag {
  std::string Text;
  std::string String() const { return Text; }
  bool empty() const { return Text.empty(); }
  friend bool operator==(const LanguageTag&, const LanguageTag&) = default;
};

// ParseLanguageTag parses a BCP 47 tag with the usual canonicalisation: subtag case, deprecated
// language and region codes replaced by their preferred forms, "_" accepted as a separator.
base::Result<LanguageTag> ParseLanguageTag(std::string_view text);

struct LanguageConfig {
  std::string DefaultLanguage;
  std::vector<std::string> SupportedLanguages;

  static constexpr std::string_view kTypeName = "configs.LanguageConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("DefaultLanguage", "default_language").WithTOML("DefaultLanguage"), s.DefaultLanguage);
    v(F("SupportedLanguages", "supported_languages").WithTOML("SupportedLanguages"), s.SupportedLanguages);
  }
};

class I18NConfig : public DefaultValue, public ValidatedValue {
  CONFIG_RECORD(I18NConfig)
  std::map<std::string, LanguageConfig> ConfigMap;
  // Derived state, set by Default and Validate; no document sets them. Validate is const for the
  // sources' sake but applies the active entry: sources run it only on a record they have just
  // decoded and not yet published.
  mutable LanguageTag DefaultLanguage;
  mutable std::vector<LanguageTag> SupportedLanguages;

  static constexpr std::string_view kTypeName = "configs.I18NConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("ConfigMap", "config_map").WithTOML("ConfigMap"), s.ConfigMap);
    v(F("DefaultLanguage", "-").WithTOML("-").WithJSON("-"), s.DefaultLanguage);
    v(F("SupportedLanguages", "-").WithTOML("-").WithJSON("-"), s.SupportedLanguages);
  }

  // Validate checks every entry and applies the one of the deployment environment (SOLUTION_ENV),
  // else "default"; a failure leaves the parsed fields as they were.
  base::Error Validate() const override;
  LanguageTag GetDefaultLanguage() const { return DefaultLanguage; }
  std::vector<LanguageTag> GetSupportedLanguages() const { return SupportedLanguages; }
};

}  // namespace rer_over::configcenter::configs
