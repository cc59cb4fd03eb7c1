#include "tallylite/src/network/domain/domain_mgr.h"

#include <gtest/gtest.h>

namespace tallylite {
namespace {

TEST(DomainMgr, StartsWithTheDefaultAccountOrigin) {
  KDomainMgr domains(nullptr);
  EXPECT_EQ(domains.getAccountDomain(), KDomainMgr::defaultAccountDomain());
  EXPECT_TRUE(domains.getAccountDomain().startsWith(QStringLiteral("https://")));
  EXPECT_FALSE(domains.getAccountDomain().endsWith(QLatin1Char('/')));
  EXPECT_TRUE(domains.getCustomDomain("missing").isEmpty());
}

TEST(DomainMgr, OneTrailingSlashIsDropped) {
  KDomainMgr domains(nullptr);
  EXPECT_TRUE(domains.setCustomDomain("account", "https://a.test/"));
  EXPECT_EQ(domains.getAccountDomain(), QStringLiteral("https://a.test"));
  EXPECT_TRUE(domains.setCustomDomain("account", "https://a.test/base//"));
  EXPECT_EQ(domains.getAccountDomain(), QStringLiteral("https://a.test/base/"));
}

TEST(DomainMgr, ParseConfigReadsTheNetworkDomains) {
  struct Case {
    const char* name;
    QVariantMap params;
    bool ok;
    QString account;
  };
  const QString fallback = KDomainMgr::defaultAccountDomain();
  const Case cases[] = {
      {"no network", {{"app", QVariantMap{{"x", 1}}}}, false, fallback},
      {"empty network", {{"network", QVariantMap()}}, false, fallback},
      {"network as text", {{"network", "https://x"}}, false, fallback},
      {"network without domains", {{"network", QVariantMap{{"proxy", "p"}}}}, true, fallback},
      {"account domain",
       {{"network",
         QVariantMap{{"domain", QVariantMap{{"account", "https://acc.test/"}, {"other", "https://o"}}}}}},
       true,
       "https://acc.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KDomainMgr domains(nullptr);
    EXPECT_EQ(domains.parseConfig(c.params), c.ok);
    EXPECT_EQ(domains.getAccountDomain(), c.account);
  }
  KDomainMgr domains(nullptr);
  ASSERT_TRUE(
      domains.parseConfig({{"network", QVariantMap{{"domain", QVariantMap{{"other", "https://o/"}}}}}}));
  EXPECT_EQ(domains.getCustomDomain("other"), QStringLiteral("https://o"));
}

}  // namespace
}  // namespace tallylite
