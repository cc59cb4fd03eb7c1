#include "tallylite/src/data/account_records_internal.h"

#include <gtest/gtest.h>

namespace tallylite {
namespace {

AuthInfoInternal filledAuthInfo() {
  AuthInfoInternal a;
  a.bSession = true;
  a.expire = 7776000;
  a.nearExpire = (quint64{1} << 40) + 3;
  a.lastRefreshDateTime = QDateTime(QDate(2024, 3, 9), QTime(8, 7, 6, 543));
  a.nextExpiredDateTime = a.lastRefreshDateTime.addSecs(90);
  a.userId = "1001";
  a.veloSid = "v";
  a.qvoSid = "q";
  a.idToken = "i";
  a.refreshToken = "r";
  a.companyId = "c";
  a.challengeValue = "cv";
  a._ku = "k";
  a.kwtId = "0a1b2c3d";
  a.coaId = "coa";
  a.refreshTokenList = {{"rtk_s", "s1"}, {"RTK_c", "c1"}};
  return a;
}

UserInfoInfoInternal filledUserInfo() {
  UserInfoInfoInternal u;
  u.is_plus = true;
  u.is_company_account = true;
  u.account_num = 4;
  u.email = "e@x";
  u.nickname = "Ann";
  u.role = QStringList{"admin", "editor"};
  u.userid = "1001";
  u.thumbnailMd5 = "md5";
  return u;
}

TEST(AccountRecords, AuthInfoDefaultsAndTheMapForm) {
  const AuthInfoInternal defaults;
  EXPECT_EQ(defaults.kwtId, QStringLiteral("9b3e71a4"));
  EXPECT_FALSE(defaults.bSession);
  EXPECT_FALSE(defaults.lastRefreshDateTime.isValid());

  const AuthInfoInternal fromEmpty{QVariantMap()};
  EXPECT_TRUE(fromEmpty.kwtId.isEmpty());
  EXPECT_FALSE(fromEmpty.compare(defaults));

  const QVariantMap map = filledAuthInfo().toMap();
  EXPECT_EQ(map.size(), 16);
  EXPECT_EQ(map.value("expire").userType(), QMetaType::ULongLong);
  EXPECT_EQ(map.value("bSession").userType(), QMetaType::Bool);
  EXPECT_EQ(map.value("lastRefreshDateTime").userType(), QMetaType::QDateTime);
  EXPECT_EQ(map.value("refreshTokenList").userType(), QMetaType::QVariantMap);
  EXPECT_EQ(map.value("_ku").userType(), QMetaType::QString);
}

TEST(AccountRecords, MapFormRoundTripsEveryField) {
  EXPECT_TRUE(AuthInfoInternal(filledAuthInfo().toMap()).compare(filledAuthInfo()));
  EXPECT_TRUE(UserInfoInfoInternal(filledUserInfo().toMap()).compare(filledUserInfo()));
  CompanyInfoInternal company;
  company.name = "Co";
  company.fax = "f";
  company.adminid = "a";
  EXPECT_EQ(company.toMap().size(), 12);
  EXPECT_TRUE(CompanyInfoInternal(company.toMap()).compare(company));
  AccountListItem item;
  item.is_login = true;
  item.login_account_limit = 3;
  item.userid = "1001";
  item.link_url = "https://x";
  const QVariantMap itemMap = AccountListItemInternal(item).toMap();
  EXPECT_EQ(itemMap.size(), 19);
  EXPECT_EQ(AccountListItem(AccountListItemInternal(itemMap)), item);
}

TEST(AccountRecords, ComparisonSeesEveryField) {
  AuthInfoInternal a = filledAuthInfo();
  a.refreshTokenList.insert("rtk_s", "other");
  EXPECT_FALSE(filledAuthInfo().compare(a));
  AuthInfoInternal b = filledAuthInfo();
  b.lastRefreshDateTime = b.lastRefreshDateTime.addMSecs(1);
  EXPECT_FALSE(filledAuthInfo().compare(b));
  UserInfoInfoInternal u = filledUserInfo();
  u.role = QStringList{"editor", "admin"};
  EXPECT_FALSE(filledUserInfo().compare(u));
  AccountListItem x, y;
  y.link_text = "t";
  EXPECT_FALSE(x == y);
  EXPECT_EQ(QList<AccountListItem>{x}, QList<AccountListItem>{AccountListItem()});
}

TEST(AccountRecords, ReadingAMapResetsWhatItLacks) {
  AccountListItemInternal onlyUser{QVariantMap{{"userid", "7"}}};
  EXPECT_EQ(onlyUser.userid, QStringLiteral("7"));
  EXPECT_EQ(onlyUser.login_account_limit, 0);
  EXPECT_EQ(AccountListItem().login_account_limit, 10);

  UserInfoInfoInternal u = filledUserInfo();
  u.fromMap({{"nickname", "Bo"}});
  EXPECT_EQ(u.nickname, QStringLiteral("Bo"));
  EXPECT_TRUE(u.email.isEmpty());
  EXPECT_TRUE(u.role.isEmpty());
  EXPECT_EQ(u.account_num, 0);

  // Texts of a date-time are read as ISO 8601.
  const AuthInfoInternal a{QVariantMap{{"lastRefreshDateTime", "2024-03-09T08:07:06.543"}, {"expire", "12"}}};
  EXPECT_EQ(a.lastRefreshDateTime, QDateTime(QDate(2024, 3, 9), QTime(8, 7, 6, 543)));
  EXPECT_EQ(a.expire, 12u);
}

TEST(AccountRecords, UpdateMergesValidValuesAndReportsChange) {
  struct Case {
    const char* name;
    QVariantMap reply;
    bool changed;
  };
  const Case cases[] = {
      {"empty reply", {}, false},
      {"invalid values", {{"nickname", QVariant()}, {"role", QVariant()}}, false},
      {"same values", {{"nickname", "Ann"}, {"account_num", 4}}, false},
      {"unknown keys", {{"nick", "Bo"}, {"foo", 1}}, false},
      {"new nickname", {{"nickname", "Bo"}}, true},
      {"roles reordered", {{"role", QStringList{"editor", "admin"}}}, true},
      {"number as text", {{"account_num", "5"}}, true},
      {"number as the same text", {{"account_num", "4"}}, false},
      {"flag as number", {{"is_plus", 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfoInfoInternal u = filledUserInfo();
    EXPECT_EQ(u.update(c.reply), c.changed);
    // What the reply lacks is kept.
    EXPECT_EQ(u.email, QStringLiteral("e@x"));
  }
  UserInfoInfoInternal u = filledUserInfo();
  ASSERT_TRUE(u.update({{"role", QStringList{"editor", "admin"}}, {"account_num", "5"}}));
  EXPECT_EQ(u.role, (QStringList{"editor", "admin"}));
  EXPECT_EQ(u.account_num, 5);

  CompanyInfoInternal company;
  EXPECT_TRUE(company.update({{"name", "Co"}, {"other", "x"}}));
  EXPECT_EQ(company.name, QStringLiteral("Co"));
  EXPECT_FALSE(company.update({{"name", "Co"}}));

  AccountListItemInternal item{AccountListItem()};
  EXPECT_TRUE(item.update({{"userid", "9"}, {"is_current", true}}));
  EXPECT_EQ(item.login_account_limit, 10);
  EXPECT_TRUE(item.is_current);
}

}  // namespace
}  // namespace tallylite
