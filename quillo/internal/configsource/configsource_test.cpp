#include "quillo/internal/configsource/configsource.h"

#include <gtest/gtest.h>

#include "quillo/core/config.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/configcenter/configs/i18n.h"
#include "rer-over/configcenter/configs/publicapi.h"
#include "rer-over/configcenter/configs/redis.h"
#include "testsupport/ok.h"

namespace quillo::internal::configsource {
namespace {

namespace configs = rer_over::configcenter::configs;

TEST(ConfigSource, TheBackendEngineEndpointComesTrimmedFromTheConfiguration) {
  core::Config cfg;
  cfg.OrbBaseEndpoint = "  https://orb.test  ";
  EXPECT_EQ(New(OrbBaseEndpointOf(&cfg))->GetDriveConfig()->ORB.BaseEndpoint, "https://orb.test");
  for (const char* blank : {"", " \t "}) {
    cfg.OrbBaseEndpoint = blank;
    EXPECT_EQ(OrbBaseEndpointOf(&cfg), buildinfo::PublicAPIOrigin());
  }
  EXPECT_EQ(OrbBaseEndpointOf(nullptr), buildinfo::PublicAPIOrigin());
  EXPECT_TRUE(buildinfo::PublicAPIOrigin().starts_with("https://"));
}

TEST(ConfigSource, EveryCallMakesANewRecord) {
  auto src = New("https://orb.test");
  auto a = src->GetDriveConfig(), b = src->GetDriveConfig();
  EXPECT_NE(a, b);
  const_cast<configs::DriveConfig&>(*a).ORB.BaseEndpoint = "changed";
  EXPECT_EQ(src->GetDriveConfig()->ORB.BaseEndpoint, "https://orb.test");
  EXPECT_NE(src->GetRedisConfig(), src->GetRedisConfig());

  auto i18n = src->GetI18NConfig();
  ASSERT_EQ(i18n->ConfigMap.size(), 1u);
  const auto& lang = i18n->ConfigMap.at("default");
  EXPECT_EQ(lang.DefaultLanguage, "zh-CN");
  EXPECT_EQ(lang.SupportedLanguages, (std::vector<std::string>{"zh-CN", "zh-HK", "zh-TW", "en-US", "ja-JP"}));
  EXPECT_EQ(i18n->GetDefaultLanguage(), *configs::ParseLanguageTag("zh-CN"));
  ASSERT_EQ(i18n->GetSupportedLanguages().size(), 5u);
  EXPECT_EQ(i18n->GetSupportedLanguages()[4], *configs::ParseLanguageTag("ja-JP"));
  EXPECT_EQ(src->GetPublicAPIConfig()->Host, configs::DefaultPublicAPIHost);

  // A customer record is a fresh record of the prototype's type, whatever the name.
  configs::RedisConfig proto;
  auto var = src->GetCustomerConfig("any name", proto);
  ASSERT_OK(var);
  auto value = (*var)->Latest();
  ASSERT_NE(value, nullptr);
  EXPECT_NE(dynamic_cast<const configs::RedisConfig*>(value.get()), nullptr);
}

TEST(ConfigSource, InstallMakesItTheProcessDefault) {
  core::Config cfg;
  cfg.OrbBaseEndpoint = "https://orb.installed.test";
  Install(&cfg);
  EXPECT_EQ(rer_over::configcenter::Default()->GetDriveConfig()->ORB.BaseEndpoint, "https://orb.installed.test");
  rer_over::configcenter::ResetDefaultForTesting();
}

}  // namespace
}  // namespace quillo::internal::configsource
