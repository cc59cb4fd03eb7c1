#include "rer-over/configcenter/configs/i18n.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "base/fmt.h"
#include "rer-over/configcenter/configs/codec.h"

namespace rer_over::configcenter::configs {
namespace {

const base::Error ErrNotWellFormed = base::New("language: tag is not well-formed");

bool allOf(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Deprecated codes and their preferred replacements.
const std::map<std::string, std::string, std::less<>> kLanguageAliases = {
    {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"tl", "fil"}};
const std::map<std::string, std::string, std::less<>> kRegionAliases = {
    {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};

std::string currentEnv() {
  const char* v = std::getenv("SOLUTION_ENV");
  return v ? v : "";
}

}  // namespace

base::Result<LanguageTag> ParseLanguageTag(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '-' || c == '_') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 8 || !allOf(p, std::isalnum)) return std::unexpected(ErrNotWellFormed);
  }
  size_t i = 0;
  std::string out;
  const std::string& lang = parts[0];
  if (!allOf(lang, std::isalpha) || lang.size() == 4 || lang.size() < 2)
    return std::unexpected(ErrNotWellFormed);
  std::string l = lower(lang);
  if (auto it = kLanguageAliases.find(l); it != kLanguageAliases.end()) l = it->second;
  out = l;
  ++i;
  // Extended language subtags (three letters) are folded away: "zh-yue" keeps only the primary.
  while (i < parts.size() && parts[i].size() == 3 && allOf(parts[i], std::isalpha)) ++i;
  if (i < parts.size() && parts[i].size() == 4 && allOf(parts[i], std::isalpha)) {
    std::string s = lower(parts[i]);
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    out += "-" + s;
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && allOf(parts[i], std::isalpha)) ||
                           (parts[i].size() == 3 && allOf(parts[i], std::isdigit)))) {
    std::string r = upper(parts[i]);
    if (auto it = kRegionAliases.find(r); it != kRegionAliases.end()) r = it->second;
    out += "-" + r;
    ++i;
  }
  while (i < parts.size()) {
    const std::string& p = parts[i];
    const bool variant = p.size() >= 5 || (p.size() == 4 && std::isdigit(static_cast<unsigned char>(p[0])));
    if (variant) {
      out += "-" + lower(p);
      ++i;
      continue;
    }
    if (p.size() == 1) {  // extension or private use: the rest of the tag
      const bool priv = p == "x" || p == "X";
      if (i + 1 >= parts.size()) return std::unexpected(ErrNotWellFormed);
      for (; i < parts.size(); ++i) {
        if (!priv && parts[i].size() == 1 && i + 1 >= parts.size()) return std::unexpected(ErrNotWellFormed);
        out += "-" + lower(parts[i]);
      }
      break;
    }
    return std::unexpected(ErrNotWellFormed);
  }
  return LanguageTag{out};
}

I18NConfig I18NConfig::Defaults() {
  I18NConfig c;
  LanguageConfig entry;
  entry.DefaultLanguage = currentEnv() == "international" ? "en-US" : "zh-CN";
  entry.SupportedLanguages = {"zh-CN", "zh-HK", "zh-TW", "en-US", "ja-JP"};
  c.ConfigMap["default"] = entry;
  (void)c.Validate();
  return c;
}

base::Error I18NConfig::Validate() const {
  const std::string env = currentEnv();
  struct Parsed {
    LanguageTag def;
    std::vector<LanguageTag> supported;
  };
  std::map<std::string, Parsed> parsed;
  for (const auto& [name, entry] : ConfigMap) {
    auto def = ParseLanguageTag(entry.DefaultLanguage);
    if (!def) return base::Errorf("i18n config invalid default language for %q: %w", name, def.error());
    Parsed p{*def, {}};
    for (const auto& s : entry.SupportedLanguages) {
      auto tag = ParseLanguageTag(s);
      if (!tag) return base::Errorf("i18n config invalid supported language for %q: %w", name, tag.error());
      p.supported.push_back(*tag);
    }
    parsed[name] = std::move(p);
  }
  auto apply = [&](const Parsed& p) {
    DefaultLanguage = p.def;
    SupportedLanguages = p.supported;
  };
  if (auto it = parsed.find(env); it != parsed.end()) {
    apply(it->second);
    return {};
  }
  if (auto it = parsed.find("default"); it != parsed.end()) {
    apply(it->second);
    return {};
  }
  return base::New("i18n config missing default entry");
}

CONFIG_RECORD_IMPL(I18NConfig)

}  // namespace rer_over::configcenter::configs
