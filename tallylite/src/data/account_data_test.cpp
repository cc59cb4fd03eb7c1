#include "tallylite/src/data/account_data.h"

#include <gtest/gtest.h>

#include <QtCore/QFileInfo>
#include <QtTest/QSignalSpy>
#include <atomic>
#include <thread>

#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

QNetworkCookie dataCookie(const char* name, const char* value, bool session = false) {
  QNetworkCookie cookie(name, value);
  if (!session) cookie.setExpirationDate(QDateTime::currentDateTime().addDays(1));
  return cookie;
}

class AccountDataTest : public ::testing::Test {
 protected:
  AccountDataTest() {
    testing::EnsureQtApp();
    testing::InitContext(root);
  }
  ~AccountDataTest() override { (void)KAccountContext::getInstance().init({}); }
  testsupport::TempDir dir{"tallylite-data-"};
  QString root = QString::fromStdString(dir.path());
};

TEST_F(AccountDataTest, SignInRecordFromCookies) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  QSignalSpy changed(&account, &KAccountData::authInfoChanged);
  const QDateTime before = QDateTime::currentDateTime();
  account.setAuthInfo(QList<QNetworkCookie>{
      dataCookie("uid", "1001"), dataCookie("qvo_sid", "QS", true), dataCookie("velo_sid", "VS"),
      dataCookie("rtk", "R"), dataCookie("itk", "I"), dataCookie("cv", "CV"), dataCookie("cid", "C"),
      dataCookie("exp", "3600"), dataCookie("nexp", "600"), dataCookie("_ku", "K"),
      dataCookie("coa_id", "COA"), dataCookie("RTK_x", "X"), dataCookie("a_rtk_b", "B"),
      dataCookie("rtk_s", "S1"), dataCookie("rtk_s", "S2")});
  EXPECT_EQ(changed.count(), 1);
  const AuthInfo a = account.getAuthInfo();
  EXPECT_EQ(a.userId, QStringLiteral("1001"));
  EXPECT_EQ(a.qvoSid, QStringLiteral("QS"));
  EXPECT_TRUE(a.bSession);
  EXPECT_EQ(a.veloSid, QStringLiteral("VS"));
  EXPECT_EQ(a.refreshToken, QStringLiteral("R"));
  EXPECT_EQ(a.idToken, QStringLiteral("I"));
  EXPECT_EQ(a.challengeValue, QStringLiteral("CV"));
  EXPECT_EQ(a.companyId, QStringLiteral("C"));
  EXPECT_EQ(a.expire, 3600u);
  EXPECT_EQ(a.nearExpire, 600u);
  EXPECT_EQ(a._ku, QStringLiteral("K"));
  EXPECT_EQ(a.coaId, QStringLiteral("COA"));
  // Names holding "rtk_" in any case, the last of a repeated name; "rtk" alone is the refresh token.
  EXPECT_EQ(a.refreshTokenList, (QVariantMap{{"RTK_x", "X"}, {"a_rtk_b", "B"}, {"rtk_s", "S2"}}));
  EXPECT_GE(a.lastRefreshDateTime, before);
  EXPECT_EQ(a.nextExpiredDateTime, a.lastRefreshDateTime.addSecs(3600));
  EXPECT_EQ(a.kwtId.size(), 8);
  EXPECT_NE(a.kwtId, QStringLiteral("9b3e71a4"));
  EXPECT_TRUE(account.isLoggedIn());
  EXPECT_FALSE(account.isAutoLogin());
  // Saved: a second object of the account reads the same record from the file.
  KAccountDataStorage storage(QStringLiteral("1001"));
  EXPECT_TRUE(storage.getAuthInfo().compare(a));
}

TEST_F(AccountDataTest, CookiesOfTheLeastSignIn) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  account.setAuthInfo(QList<QNetworkCookie>{dataCookie("uid", "1001"), dataCookie("qvo_sid", "QS")});
  const AuthInfo a = account.getAuthInfo();
  EXPECT_FALSE(a.bSession);
  EXPECT_EQ(a.expire, 0u);
  EXPECT_EQ(a.nextExpiredDateTime, a.lastRefreshDateTime);
  EXPECT_TRUE(a.refreshTokenList.isEmpty());
  EXPECT_TRUE(a.veloSid.isEmpty());
  EXPECT_TRUE(account.isAutoLogin());
}

TEST_F(AccountDataTest, CookiesWithoutUidChangeNothing) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  QSignalSpy changed(&account, &KAccountData::authInfoChanged);
  account.setAuthInfo(QList<QNetworkCookie>{dataCookie("qvo_sid", "QS")});
  account.setAuthInfo(QList<QNetworkCookie>{dataCookie("uid", ""), dataCookie("qvo_sid", "QS")});
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(account.getAuthInfo().kwtId, QStringLiteral("9b3e71a4"));
  EXPECT_FALSE(QFileInfo::exists(root + "/account/1001/data.ini"));
}

TEST_F(AccountDataTest, ForbiddenSessionCookieIsLeftOut) {
  testing::InitContext(root, {}, {{"forbidVeloSid", true}});
  KAccountData account(nullptr, QStringLiteral("1001"));
  account.setAuthInfo(QList<QNetworkCookie>{dataCookie("uid", "1001"), dataCookie("velo_sid", "VS")});
  EXPECT_TRUE(account.getAuthInfo().veloSid.isEmpty());
}

TEST_F(AccountDataTest, EqualRecordsNeitherSaveNorSignalButCookiesAlwaysDo) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  QSignalSpy auth(&account, &KAccountData::authInfoChanged);
  QSignalSpy user(&account, &KAccountData::userInfoChanged);
  QSignalSpy company(&account, &KAccountData::companyInfoChanged);
  QSignalSpy list(&account, &KAccountData::accountListInfoChanged);
  account.setAuthInfo(AuthInfoInternal());
  account.setUserInfo(UserInfoInfoInternal());
  account.setCompanyInfo(CompanyInfoInternal());
  account.setAccountListInfo({});
  account.updateUserInfo({{"nickname", QVariant()}});
  account.updateCompanyInfo({});
  account.updateAccountListInfo({}, 10);
  EXPECT_EQ(auth.count() + user.count() + company.count() + list.count(), 0);
  EXPECT_FALSE(QFileInfo::exists(root + "/account/1001/data.ini"));

  const QList<QNetworkCookie> cookies{dataCookie("uid", "1001"), dataCookie("qvo_sid", "QS")};
  account.setAuthInfo(cookies);
  const QString firstKwtId = account.getAuthInfo().kwtId;
  account.setAuthInfo(cookies);
  EXPECT_EQ(auth.count(), 2);
  EXPECT_NE(account.getAuthInfo().kwtId, firstKwtId);
  EXPECT_EQ(KAccountDataStorage(QStringLiteral("1001")).getAuthInfo().kwtId, account.getAuthInfo().kwtId);
  account.updateUserInfo({{"nickname", "Ann"}});
  account.updateUserInfo({{"nickname", "Ann"}});
  EXPECT_EQ(user.count(), 1);
  EXPECT_EQ(KAccountDataStorage(QStringLiteral("1001")).getUserInfo().nickname, QStringLiteral("Ann"));
}

TEST_F(AccountDataTest, AccountListIsRebuiltWithTheLimit) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  QSignalSpy list(&account, &KAccountData::accountListInfoChanged);
  const QVariantList entries{
      QVariantMap{{"userid", "1001"}, {"is_current", true}, {"login_account_limit", 99}},
      QVariantMap{{"userid", "1002"}, {"nickname", "Bo"}}};
  account.updateAccountListInfo(entries, 3);
  ASSERT_EQ(account.getAccountListInfo().size(), 2);
  EXPECT_EQ(account.getAccountListInfo()[0].login_account_limit, 3);
  EXPECT_TRUE(account.getAccountListItem("1001").is_current);
  EXPECT_EQ(account.getAccountListItem("1002").nickname, QStringLiteral("Bo"));
  EXPECT_EQ(account.getAccountListItem("1003").login_account_limit, 10);
  EXPECT_TRUE(account.getAccountListItem("1003").userid.isEmpty());
  account.updateAccountListInfo(entries, 3);
  EXPECT_EQ(list.count(), 1);
  account.updateAccountListInfo({}, 3);
  EXPECT_EQ(list.count(), 2);
  EXPECT_TRUE(account.getAccountListInfo().isEmpty());
}

TEST_F(AccountDataTest, RefreshIsNeededNearTheRefreshMoment) {
  struct Case {
    const char* name;
    QString userId, qvoSid;
    qint64 refreshedSecondsAgo;  // < 0: never refreshed
    quint64 nearExpire;
    bool want;
  };
  const Case cases[] = {
      {"not signed in: no user id", "", "QS", 0, 1000, false},
      {"not signed in: no session", "1001", "", 0, 1000, false},
      {"never refreshed", "1001", "QS", -1, 1000, true},
      {"no near expiry", "1001", "QS", 0, 0, true},
      {"well ahead", "1001", "QS", 10, 1000, false},
      {"passed", "1001", "QS", 1000, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KAccountData account(nullptr, c.userId);
    AuthInfoInternal info;
    info.userId = c.userId;
    info.qvoSid = c.qvoSid;
    info.nearExpire = c.nearExpire;
    if (c.refreshedSecondsAgo >= 0)
      info.lastRefreshDateTime = QDateTime::currentDateTime().addSecs(-c.refreshedSecondsAgo);
    account.setAuthInfo(info);
    EXPECT_EQ(account.isNeedRefreshToken(), c.want);
  }
}

TEST_F(AccountDataTest, LoadTakesWhatAnotherWriterStored) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  {
    KAccountDataStorage other(QStringLiteral("1001"));
    UserInfoInfoInternal user;
    user.nickname = "Ann";
    other.setUserInfo(user);
    CompanyInfoInternal company;
    company.name = "Co";
    other.setCompanyInfo(company);
  }
  QSignalSpy user(&account, &KAccountData::userInfoChanged);
  QSignalSpy company(&account, &KAccountData::companyInfoChanged);
  QSignalSpy auth(&account, &KAccountData::authInfoChanged);
  account.loadAll();
  EXPECT_EQ(account.getUserInfo().nickname, QStringLiteral("Ann"));
  EXPECT_EQ(account.getCompanyInfo().name, QStringLiteral("Co"));
  EXPECT_EQ(user.count(), 1);
  EXPECT_EQ(company.count(), 1);
  // The stored sign-in record reads empty (kwtId too), which differs from the default one.
  EXPECT_EQ(auth.count(), 1);
  account.loadAll();
  EXPECT_EQ(user.count() + company.count() + auth.count(), 3);
}

// The host reads the current account from its own threads while the kernel's thread changes it:
// every getter hands out a copy taken under the lock.
TEST_F(AccountDataTest, GettersAreSafeWhileTheRecordsChange) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  std::atomic<bool> done{false};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      const AuthInfo auth = account.getAuthInfo();
      const UserInfo user = account.getUserInfo();
      const QList<AccountListItem> list = account.getAccountListInfo();
      seen += auth.qvoSid.size() + user.nickname.size() + list.size() + (account.isLoggedIn() ? 1 : 0);
    }
  });
  for (int i = 0; i < 300; ++i) {
    AuthInfoInternal info;
    info.userId = "1001";
    info.qvoSid = QString(40 + i % 7, QLatin1Char('s'));
    account.setAuthInfo(info);
    account.updateUserInfo({{"nickname", QString(30 + i % 5, QLatin1Char('n'))}});
    account.updateAccountListInfo({QVariantMap{{"userid", QString::number(i)}}}, i);
  }
  done = true;
  reader.join();
  EXPECT_EQ(account.getAuthInfo().qvoSid.size(), 40 + 299 % 7);
}

TEST_F(AccountDataTest, StoragePathIsMadeForARealAccountOnly) {
  KAccountData account(nullptr, QStringLiteral("1001"));
  EXPECT_EQ(account.storagePath(), root + "/account/1001/data.ini");
  EXPECT_TRUE(QFileInfo::exists(root + "/account/1001/data.ini"));
  KAccountData null(nullptr, QString());
  EXPECT_EQ(null.storagePath(), root + "/account/data.ini");
  EXPECT_FALSE(QFileInfo::exists(root + "/account/data.ini"));
}

}  // namespace
}  // namespace tallylite
