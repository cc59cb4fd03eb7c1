#include "tallylite/src/context/account_context.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>

namespace tallylite {
namespace {

QVariantMap contextParams(const QVariantMap& app, const QVariantMap& account) {
  return {{QStringLiteral("app"), app}, {QStringLiteral("account"), account}};
}

class AccountContextTest : public ::testing::Test {
 protected:
  ~AccountContextTest() override { (void)context.init({}); }
  KAccountContext& context = KAccountContext::getInstance();
};

TEST_F(AccountContextTest, StoragePathFollowsTheEdition) {
  struct Case {
    QVariantMap app;
    QString want;
  };
  const Case cases[] = {
      {{}, QStringLiteral("/account")},
      {{{"localStoragePath", "/data/app"}}, QStringLiteral("/data/app/account")},
      {{{"localStoragePath", "/data/app"}, {"international", true}},
       QStringLiteral("/data/app/account_international")},
      {{{"localStoragePath", "/data/app"}, {"international", "true"}},
       QStringLiteral("/data/app/account_international")},
      {{{"localStoragePath", "/data/app"}, {"international", false}}, QStringLiteral("/data/app/account")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(context.init(contextParams(c.app, {})));
    EXPECT_EQ(context.getAccountDataStorgePath(), c.want);
  }
}

TEST_F(AccountContextTest, QueriesReadTheirGroupsAndKeys) {
  ASSERT_TRUE(context.init(
      contextParams({{"productName", "Docs"}, {"prebuildsPath", "/opt/pre"}, {"authDebug", true}},
                    {{"authDebug", true},
                     {"forbidVeloSid", true},
                     {"infoCollect", true},
                     {"autoUpdateAccountInfo", true},
                     {"veloua", "ua-x"},
                     {"productName", "wrong group"}})));
  EXPECT_EQ(context.getProductName(), QStringLiteral("Docs"));
  EXPECT_EQ(context.getPrebuildsPath(), QStringLiteral("/opt/pre"));
  EXPECT_EQ(context.getVeloua(), QStringLiteral("ua-x"));
  EXPECT_TRUE(context.isAuthDebug());
  EXPECT_TRUE(context.isForbidVelosid());
  EXPECT_TRUE(context.isEnableInfoCollect());
  EXPECT_TRUE(context.isAutoUpdateAccountInfo());
  EXPECT_FALSE(context.isInternational());

  // A later init replaces both groups: what it leaves out reads as false or empty.
  ASSERT_TRUE(context.init({{QStringLiteral("app"), QVariantMap{{"version", "3"}}}}));
  EXPECT_TRUE(context.getProductName().isEmpty());
  EXPECT_FALSE(context.isAuthDebug());
  EXPECT_FALSE(context.isEnableInfoCollect());
  EXPECT_TRUE(context.getVeloua().isEmpty());
}

TEST_F(AccountContextTest, AppVersionIsPercentEncoded) {
  struct Case {
    QString identification, version, want;
  };
  const Case cases[] = {
      {"abc", "2.0", "abc%3A2.0"},
      {"abc", "1.2 beta", "abc%3A1.2%20beta"},
      {"a-b_c~d", "1/2", "a-b_c~d%3A1%2F2"},
      {"", "", "%3A"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(context.init(
        contextParams({{"productIdentification", c.identification}, {"version", c.version}}, {})));
    EXPECT_EQ(context.buildAppVersion(), c.want);
  }
}

TEST_F(AccountContextTest, UserAgentIsTheGivenOneElseNameAndVersion) {
  ASSERT_TRUE(context.init(contextParams({{"appName", "demo"}, {"version", "2.0"}}, {})));
  EXPECT_EQ(context.buildUserAgent(), QByteArrayLiteral("demo/2.0"));
  ASSERT_TRUE(
      context.init(contextParams({{"appName", "demo"}, {"version", "2.0"}}, {{"userAgent", "Agent/9 (x)"}})));
  EXPECT_EQ(context.buildUserAgent(), QByteArrayLiteral("Agent/9 (x)"));
  ASSERT_TRUE(context.init({}));
  EXPECT_EQ(context.buildUserAgent(), QByteArrayLiteral("/"));
}

}  // namespace
}  // namespace tallylite
