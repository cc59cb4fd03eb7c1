#include "tallylite/src/network/domain/domain_mgr.h"

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"
#include "tallylite/tallylite_testing.h"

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

TEST(DomainMgr, OnlySecureOrLocalDomainsAreKept) {
  struct Case {
    const char* domain;
    bool kept;
  };
  const Case cases[] = {
      {"https://acc.test", true},
      {"HTTPS://acc.test/base/", true},
      {"https://acc.test:8443/base", true},
      {"http://127.0.0.1:8080/pfx", true},
      {"http://127.9.9.9", true},
      {"http://localhost:81/", true},
      {"http://[::1]:81", true},
      {"http://acc.test", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.1.acc.test", false},
      {"http://localhost.acc.test", false},
      {"ftp://acc.test", false},
      {"acc.test", false},
      {"https://", false},
      {"https://user:pass@acc.test", false},
      {"https://acc.test/?next=x", false},
      {"https://acc.test/#x", false},
      {"", false},
  };
  testsupport::TempDir dir("tallylite-domain-");
  testing::LoggingKernel kernel(QString::fromStdString(dir.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    KDomainMgr domains(nullptr);
    EXPECT_TRUE(domains.setCustomDomain("account", "https://before.test"));
    EXPECT_EQ(domains.setCustomDomain("account", c.domain), c.kept);
    if (c.kept) {
      QString stored = QString::fromLatin1(c.domain);
      if (stored.endsWith('/')) stored.chop(1);
      EXPECT_EQ(domains.getAccountDomain(), stored);
    } else {
      EXPECT_EQ(domains.getAccountDomain(), "https://before.test");
      EXPECT_TRUE(kernel.log.Has("warning", std::string(" refuse domain, key:account, domain:") + c.domain))
          << c.domain;
    }
  }
  // From the init parameters too: the refused entry keeps the default, the others are set.
  KDomainMgr domains(nullptr);
  EXPECT_TRUE(domains.parseConfig(
      {{"network", QVariantMap{{"domain", QVariantMap{{"account", "http://acc.test"}, {"other", "https://o"}}}}}}));
  EXPECT_EQ(domains.getAccountDomain(), KDomainMgr::defaultAccountDomain());
  EXPECT_EQ(domains.getCustomDomain("other"), "https://o");
}

}  // namespace
}  // namespace tallylite
