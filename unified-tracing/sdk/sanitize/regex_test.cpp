#include "unified-tracing/sdk/sanitize/regex.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::sanitize {
namespace {

using internal::compilerFor;
using internal::patternSetFor;

constexpr RegexEngine kRegexEngines[] = {RegexEngineRE2, RegexEngineStdlib};

internal::MatcherPtr compiled(RegexEngine e, std::string_view pattern) {
  auto m = compilerFor(e).Compile(pattern);
  EXPECT_OK(m);
  return m ? *m : nullptr;
}

TEST(SanitizeRegexEngineTest, ParseNames) {
  struct Case {
    std::string text;
    RegexEngine engine;
    bool ok;
  } cases[] = {{"", RegexEngineRE2, true},          {"re2", RegexEngineRE2, true},
               {" STD ", RegexEngineStdlib, true},  {"regexp", RegexEngineStdlib, true},
               {"Stdlib", RegexEngineStdlib, true}, {"libre2", RegexEngineRE2, true},
               {"PCRE2", RegexEngineStdlib, true},  {"pcre", RegexEngineRE2, false},
               {"go", RegexEngineRE2, false}};
  for (const auto& c : cases) {
    ParsedEngine p = ParseRegexEngine(c.text);
    EXPECT_EQ(p.Engine, c.engine) << c.text;
    EXPECT_EQ(p.Ok, c.ok) << c.text;
  }
}

TEST(SanitizeRegexEngineTest, EngineFromTheEnvironment) {
  {
    testsupport::ScopedEnv a("ZEB_SANITIZE_REGEX_ENGINE", "");
    testsupport::ScopedEnv b("SANITIZE_REGEX_ENGINE", "stdlib");
    EXPECT_EQ(internal::regexEngineFromEnv(), RegexEngineStdlib);
  }
  {
    testsupport::ScopedEnv a("ZEB_SANITIZE_REGEX_ENGINE", "re2");
    testsupport::ScopedEnv b("SANITIZE_REGEX_ENGINE", "stdlib");
    EXPECT_EQ(internal::regexEngineFromEnv(), RegexEngineRE2);
  }
  testsupport::ScopedEnv a("ZEB_SANITIZE_REGEX_ENGINE", nullptr);
  testsupport::ScopedEnv b("SANITIZE_REGEX_ENGINE", "   ");
  EXPECT_EQ(internal::regexEngineFromEnv(), RegexEngineRE2);
}

TEST(SanitizeRegexEngineTest, AnInvalidEngineWarnsOncePerProcess) {
  auto sink = std::make_shared<log::testing::RecordingHandler>();
  log::SetLogger(log::NewSlogLogger({log::WithHandler(sink)}));
  testsupport::ScopedEnv a("ZEB_SANITIZE_REGEX_ENGINE", "pcre");
  EXPECT_EQ(internal::regexEngineFromEnv(), RegexEngineRE2);
  const size_t first = sink->Messages().size();
  testsupport::ScopedEnv b("ZEB_SANITIZE_REGEX_ENGINE", "other");
  EXPECT_EQ(internal::regexEngineFromEnv(), RegexEngineRE2);
  log::SetLogger(nullptr);
  const auto messages = sink->Messages();
  // The first invalid value of the process warns (unless this test ran before in the process).
  EXPECT_LE(first, 1u);
  EXPECT_EQ(messages.size(), first);
  if (first == 1) {
    EXPECT_EQ(messages[0],
              R"(sanitize: invalid ZEB_SANITIZE_REGEX_ENGINE/SANITIZE_REGEX_ENGINE value "pcre", falling back to re2)");
  }
}

// Both engines read the same syntax the same way: ASCII \d \s \b, Unicode case folding.
TEST(SanitizeRegexEngineTest, BothEnginesAgreeOnClassesAndFolding) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  } cases[] = {
      {R"(a\sb)", "a\tb", true},
      {R"(a\sb)", "a\vb", false},  // RE2's \s has no vertical tab
      {R"(a[-\s]b)", "a\vb", false},
      {R"(a[-\s]b)", "a b", true},
      {R"(^\d$)", "\u0663", false},  // an Arabic-Indic digit is no \d
      {R"(\bok\b)", "éok", true},    // é is no word character for \b
      {R"((?i)straße)", "STRASSE", false},
      {R"((?i)é)", "É", true},
      {R"((?i)k)", "\u212A", true},  // the Kelvin sign folds to k
      {"密码", "我的密码", true},
      {"^abc", "xabc", false},
  };
  for (RegexEngine e : kRegexEngines) {
    for (const auto& c : cases) {
      auto m = compiled(e, c.pattern);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->MatchString(c.text), c.match) << "engine " << e << ": " << c.pattern << " on " << c.text;
    }
  }
}

TEST(SanitizeRegexEngineTest, MatchesAndGroupReplacement) {
  for (RegexEngine e : kRegexEngines) {
    SCOPED_TRACE(e);
    auto set = patternSetFor(e);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set, patternSetFor(e));  // compiled once
    EXPECT_EQ(set->engine, e);
    const std::string url = "see https://bob:s3cr:et@example.com/x and ftp://a:b@h";
    EXPECT_EQ(internal::replaceGroup(*set->urlCred, url, 2, [](std::string_view) { return std::string("******"); }),
              "see https://bob:******@example.com/x and ftp://a:******@h");

    auto alt = compiled(e, R"((a)|(b))");
    auto all = alt->FindAllStringSubmatchIndex("xab", -1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::vector<ptrdiff_t>{1, 2, 1, 2, -1, -1}));
    EXPECT_EQ(all[1], (std::vector<ptrdiff_t>{2, 3, -1, -1, 2, 3}));
    EXPECT_EQ(alt->FindAllStringSubmatchIndex("xab", 1).size(), 1u);
    // A match whose group took no part is left as it is.
    EXPECT_EQ(internal::replaceGroup(*alt, "ab", 1, [](std::string_view) { return std::string("#"); }), "#b");
    EXPECT_EQ(alt->ReplaceAllStringFunc("cab", [](std::string_view m) { return "<" + std::string(m) + ">"; }), "c<a><b>");
    // Empty matches step one character on, and none sits right after a match.
    auto star = compiled(e, "a*");
    EXPECT_EQ(star->FindAllStringSubmatchIndex("baaé", -1).size(), 3u);
    EXPECT_EQ(star->ReplaceAllStringFunc("baaé", [](std::string_view) { return std::string("-"); }), "-b-é-");

    EXPECT_EQ(internal::buildNumberRunRegex(*set, 0), internal::buildNumberRunRegex(*set, -3));
    EXPECT_TRUE(internal::buildNumberRunRegex(*set, 0)->MatchString("a1b"));
    EXPECT_FALSE(internal::buildNumberRunRegex(*set, 6)->MatchString("12345"));
    EXPECT_EQ(internal::buildTriggerWordRegex(*set, {"  ", ""}), nullptr);
    auto trig = internal::buildTriggerWordRegex(*set, {" Card ", "a.b"});
    ASSERT_NE(trig, nullptr);
    EXPECT_EQ(trig, internal::buildTriggerWordRegex(*set, {"card", "a.b"}));
    EXPECT_TRUE(trig->MatchString("discard"));  // also inside a longer word
    EXPECT_FALSE(trig->MatchString("Card"));    // callers lower-case the text
    EXPECT_FALSE(trig->MatchString("axb"));     // the word is quoted
  }
  EXPECT_EQ(compilerFor(RegexEngineRE2).QuoteMeta(R"(a.b+c*d?e(f)g|h[i]j{k}l^m$n\o)"),
            R"(a\.b\+c\*d\?e\(f\)g\|h\[i\]j\{k\}l\^m\$n\\o)");
  EXPECT_FALSE(compilerFor(RegexEngineStdlib).Compile("(unclosed").has_value());
  EXPECT_FALSE(compilerFor(RegexEngineRE2).Compile("(unclosed").has_value());
}

}  // namespace
}  // namespace unified_tracing::sdk::sanitize
