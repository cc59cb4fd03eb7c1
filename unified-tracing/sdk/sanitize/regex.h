// The sanitizer's expression layer: two interchangeable regular-expression engines (RE2, and PCRE2
// in UTF mode as the built-in one) behind one compiler and matcher interface, the engine chosen by
// the environment, the fixed patterns compiled once per engine, the run-time expressions of
// context masking, and the one replacement primitive every rule uses.
//
// Both engines take the same RE2 syntax: (?i) case folding, non-capturing groups, \d \s \b as
// ASCII classes, counted repetition, leftmost-first matching.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace unified_tracing::sdk::sanitize {

// RegexEngine names an engine.
using RegexEngine = int;
inline constexpr RegexEngine RegexEngineRE2 = 0;     // the RE2 library (default)
inline constexpr RegexEngine RegexEngineStdlib = 1;  // the built-in engine: PCRE2

struct ParsedEngine {
  RegexEngine Engine = RegexEngineRE2;
  bool Ok = false;
};
// ParseRegexEngine reads an engine name, trimmed and in any letter case: "" and "re2" (and
// "libre2") are RE2; "std", "regexp", "stdlib" (and "pcre2") the built-in engine; anything else
// RE2, not ok.
ParsedEngine ParseRegexEngine(std::string_view text);

namespace internal {

// patternMatcher is one compiled expression, safe to use from many threads at once.
class patternMatcher {
 public:
  virtual ~patternMatcher() = default;
  // FindAllStringSubmatchIndex: for every non-overlapping match, leftmost first, the byte offsets
  // (start, end) of the whole match and of each group, -1 -1 for a group that took no part; a
  // negative n means all matches.
  std::vector<std::vector<ptrdiff_t>> FindAllStringSubmatchIndex(std::string_view text, int n) const;
  bool MatchString(std::string_view text) const;
  // ReplaceAllStringFunc replaces every non-overlapping match by fn of the matched text.
  std::string ReplaceAllStringFunc(std::string_view text, const std::function<std::string(std::string_view)>& fn) const;

  // match finds the leftmost match at or after pos, filling the offsets of every group (-1 when
  // unset); false when there is none.
  virtual bool match(std::string_view text, size_t pos, std::vector<ptrdiff_t>& groups) const = 0;
  virtual int groupCount() const = 0;
};
using MatcherPtr = std::shared_ptr<const patternMatcher>;

class patternCompiler {
 public:
  virtual ~patternCompiler() = default;
  virtual base::Result<MatcherPtr> Compile(std::string_view pattern) const = 0;
  // MustCompile stops the process on a pattern that does not compile (a programming error).
  MatcherPtr MustCompile(std::string_view pattern) const;
  // QuoteMeta backslashes every character of \.+*?()|[]{}^$ so that the text matches literally.
  std::string QuoteMeta(std::string_view text) const;
};

const patternCompiler& re2Compiler();
const patternCompiler& stdlibCompiler();
const patternCompiler& compilerFor(RegexEngine engine);

// patternSet is the compiled fixed patterns of one engine, shared by every sanitizer of it.
struct patternSet {
  RegexEngine engine = RegexEngineRE2;
  MatcherPtr secretKey, plainSecret, plainSecretSpace, chineseSecret, chineseSecretGlued, englishSecretGlued;
  MatcherPtr urlCred, phone, landline, idCard, chineseBankCardLabel, bankCard, email;
  MatcherPtr wechatID, qqID, socialHandle, socialAccountID, ipv4;
  // The value after "Bearer " and a JWT-shaped text (three base64url parts, the first "eyJ...").
  MatcherPtr bearerToken, jwt;
  const patternCompiler* compiler = nullptr;
};

std::shared_ptr<const patternSet> compilePatternSet(const patternCompiler& compiler, RegexEngine engine);
// patternSetFor builds the engine's set on first use, once per process.
std::shared_ptr<const patternSet> patternSetFor(RegexEngine engine);
// buildTriggerWordRegex: an alternation of the words, trimmed, lower-cased and quoted; none when no
// word is left. Cached per engine and word list.
MatcherPtr buildTriggerWordRegex(const patternSet& set, const std::vector<std::string>& words);
// buildNumberRunRegex: runs of at least minDigits ASCII digits (a minimum below 1 counts as 1).
// Cached per engine and minimum.
MatcherPtr buildNumberRunRegex(const patternSet& set, int minDigits);

// replaceGroup replaces, in every match of re, the text of group (0: the whole match) by fn of it;
// the text itself comes back when nothing matches.
std::string replaceGroup(const patternMatcher& re, std::string_view text, int group,
                         const std::function<std::string(std::string_view)>& fn);
// replaceGroupIfAny is replaceGroup that answers none, building nothing, when nothing matches.
std::optional<std::string> replaceGroupIfAny(const patternMatcher& re, std::string_view text, int group,
                                             const std::function<std::string(std::string_view)>& fn);

// sanitizeRegexEngineEnv is ZEB_SANITIZE_REGEX_ENGINE when set and not empty, else
// SANITIZE_REGEX_ENGINE; regexEngineFromEnv parses it, warning once per process about a value it
// does not know (RE2 then).
std::string sanitizeRegexEngineEnv();
RegexEngine regexEngineFromEnv();

}  // namespace internal
}  // namespace unified_tracing::sdk::sanitize
