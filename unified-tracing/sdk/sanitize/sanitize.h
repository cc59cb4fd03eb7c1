// Masks personal data and secrets in the texts that GenAI spans carry out of the process:
// passwords, tokens and keys (in JSON, key=value form, Chinese or glued to their label, and the
// value after "Bearer " or a JWT), credentials in URLs, mainland-China mobile and landline numbers,
// resident identity numbers, bank-card numbers, e-mail addresses, WeChat, QQ and social-platform
// accounts, IPv4 addresses, and, when the text speaks of payments, accounts or secrets, every long
// run of digits. JSON string literals holding escaped content are decoded, sanitized and encoded
// again, so secrets in JSON nested in JSON are found too.
//
//   auto s = sanitize::NewPIISanitizer();
//   s->Sanitize(R"({"Password":"hunter2"})");  // {"Password":"******"}
//
// A sanitizer is immutable once built and safe from any thread. The regular-expression engine
// comes from ZEB_SANITIZE_REGEX_ENGINE (or SANITIZE_REGEX_ENGINE), read when a sanitizer is built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unified-tracing/sdk/sanitize/regex.h"

namespace unified_tracing::sdk::sanitize {

// Sanitizer is what the processor, selective sanitizing and content capture mask through.
class Sanitizer {
 public:
  virtual ~Sanitizer() = default;
  virtual std::string Sanitize(std::string_view text) const = 0;
};
using SanitizerPtr = std::shared_ptr<const Sanitizer>;

// piiRule is one rule: a pattern, the group it rewrites (0: the whole match), the function that
// masks the group's text, and a cheap test on the whole current text that skips the rule.
struct piiRule {
  internal::MatcherPtr re;
  int group = 0;
  std::function<std::string(std::string_view)> maskFunc;
  std::function<bool(std::string_view)> quickReject;
};

// piiConfig is the build configuration; an option may change any field.
struct piiConfig {
  char32_t maskChar = U'*';
  std::vector<piiRule> extraRules;  // after the built-in rules
  bool contextNumberMaskEnabled = true;
  int contextMinDigits = 6;
  std::vector<std::string> contextTriggerWords;  // the built-in list, deduplicated
  bool disablePhone = false, disableLandline = false, disableIDCard = false, disableBankCard = false;
  bool disableEmail = false;
  bool disablePassword = false;  // also the URL credential, Bearer and JWT rules
  bool disableURLCred = false, disableIPv4 = false;
  std::optional<RegexEngine> regexEngine;  // none: from the environment
};
using PIIOption = std::function<void(piiConfig&)>;
PIIOption WithRegexEngine(RegexEngine engine);
PIIOption WithMaskChar(char32_t c);

class PIISanitizer final : public Sanitizer {
 public:
  std::string Sanitize(std::string_view text) const override;

  std::vector<piiRule> rules;
  char32_t maskChar = U'*';
  internal::MatcherPtr contextTriggerRe;
  internal::MatcherPtr contextNumberMaskRe;

 private:
  std::string applyRules(std::string text) const;
  std::string sanitizeJSONStrings(std::string_view text, int depth) const;
};

SanitizerPtr NewPIISanitizer(std::vector<PIIOption> opts = {});

namespace internal {
piiConfig newPIIConfig(const std::vector<PIIOption>& opts);
std::shared_ptr<PIISanitizer> buildPIISanitizer(const piiConfig& cfg, const patternSet& set);
// defaultContextTriggerWords is the built-in list (114 entries); dedupeTriggerWords trims each
// word, drops empty ones and keeps the first of words equal after lower-casing.
const std::vector<std::string>& defaultContextTriggerWords();
std::vector<std::string> dedupeTriggerWords(const std::vector<std::string>& words);
}  // namespace internal

}  // namespace unified_tracing::sdk::sanitize
