#include "rer-over/configcenter/configs/i18n.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::configcenter::configs {
namespace {

using testsupport::ScopedEnv;

std::vector<std::string> texts(const std::vector<LanguageTag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.Text);
  return out;
}

TEST(LanguageTags, ParseCanonically) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"zh-CN", "zh-CN"},           {"EN-us", "en-US"},
      {"zh_hk", "zh-HK"},           {"zh-hant-tw", "zh-Hant-TW"},
      {"iw-IL", "he-IL"},           {"in", "id"},
      {"de-DD", "de-DE"},           {"es-419", "es-419"},
      {"de-CH-1996", "de-CH-1996"}, {"en-US-x-Private", "en-US-x-private"}};
  for (const auto& [in, want] : ok) {
    auto tag = ParseLanguageTag(in);
    ASSERT_TRUE(tag) << in;
    EXPECT_EQ(tag->Text, want) << in;
  }
  for (const char* bad : {"", "e", "en--US", "en-US-", "toolonglanguage", "en-x", "1234", "zh-CN!"}) {
    EXPECT_FALSE(ParseLanguageTag(bad)) << bad;
  }
}

TEST(I18NRecord, DefaultLanguageFollowsTheDeploymentEnvironment) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {nullptr, "zh-CN"}, {"international", "en-US"}, {"International", "zh-CN"}};
  for (const auto& [env, want] : cases) {
    ScopedEnv e("SOLUTION_ENV", env);
    const auto c = I18NConfig::Defaults();
    EXPECT_EQ(c.GetDefaultLanguage().Text, want) << (env ? env : "unset");
    EXPECT_EQ(texts(c.GetSupportedLanguages()),
              (std::vector<std::string>{"zh-CN", "zh-HK", "zh-TW", "en-US", "ja-JP"}));
  }
}

TEST(I18NRecord, ValidateAppliesTheEnvironmentEntryElseDefault) {
  ScopedEnv e("SOLUTION_ENV", "international");
  I18NConfig c;
  c.ConfigMap["default"] = {"zh-CN", {"zh-CN"}};
  c.ConfigMap["international"] = {"en-us", {"en-US", "ja-JP"}};
  ASSERT_OK(c.Validate());
  EXPECT_EQ(c.GetDefaultLanguage().Text, "en-US");
  EXPECT_EQ(texts(c.GetSupportedLanguages()), (std::vector<std::string>{"en-US", "ja-JP"}));

  ScopedEnv other("SOLUTION_ENV", "staging");
  ASSERT_OK(c.Validate());
  EXPECT_EQ(c.GetDefaultLanguage().Text, "zh-CN");

  I18NConfig empty;
  empty.ConfigMap["default"] = {"fr", {}};
  ASSERT_OK(empty.Validate());
  EXPECT_TRUE(empty.GetSupportedLanguages().empty());
}

TEST(I18NRecord, ValidationErrorsLeaveTheAppliedLanguagesAlone) {
  ScopedEnv e("SOLUTION_ENV", nullptr);
  struct Case {
    std::map<std::string, LanguageConfig> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"prod", {"zh-CN", {}}}}, "i18n config missing default entry"},
      {{{"default", {"zh-CN", {"en-US", "bad-"}}}},
       "i18n config invalid supported language for \"default\": language: tag is not well-formed"},
      {{{"default", {"zh-CN", {}}}, {"eu", {"", {}}}},
       "i18n config invalid default language for \"eu\": language: tag is not well-formed"},
  };
  for (const auto& c : cases) {
    auto cfg = I18NConfig::Defaults();
    cfg.ConfigMap = c.entries;
    base::Error err = cfg.Validate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.message);
    EXPECT_EQ(cfg.GetDefaultLanguage().Text, "zh-CN");
    EXPECT_EQ(cfg.GetSupportedLanguages().size(), 5u);
  }
}

TEST(I18NRecord, TOMLReadsTheConfigMapButNeverTheParsedFields) {
  I18NConfig c;
  ASSERT_FALSE(c.DecodeTOML(R"(
DefaultLanguage = "fr"
[ConfigMap.default]
DefaultLanguage = "ja-JP"
SupportedLanguages = ["ja-JP"]
)"));
  EXPECT_TRUE(c.GetDefaultLanguage().empty());
  EXPECT_EQ(c.ConfigMap.at("default").DefaultLanguage, "ja-JP");
}

}  // namespace
}  // namespace rer_over::configcenter::configs
