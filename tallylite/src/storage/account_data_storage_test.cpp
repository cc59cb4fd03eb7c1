#include "tallylite/src/storage/account_data_storage.h"

#include <gtest/gtest.h>

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

class AccountDataStorageTest : public ::testing::Test {
 protected:
  AccountDataStorageTest() { testing::InitContext(root); }
  ~AccountDataStorageTest() override { (void)KAccountContext::getInstance().init({}); }
  testsupport::TempDir dir{"tallylite-datastorage-"};
  QString root = QString::fromStdString(dir.path());
};

AuthInfoInternal storedAuthInfo() {
  AuthInfoInternal a;
  a.bSession = true;
  a.expire = 7776000;
  a.nearExpire = 86400;
  a.lastRefreshDateTime = QDateTime(QDate(2024, 3, 9), QTime(8, 7, 6, 543));
  a.userId = "1001";
  a.qvoSid = "q-sid";
  a.refreshTokenList = {{"rtk_s", "s1"}, {"rtk_c", "c1"}};
  return a;
}

TEST_F(AccountDataStorageTest, RecordsRoundTripThroughTheFile) {
  UserInfoInfoInternal user;
  user.nickname = QString::fromUtf8("Ann \u00e9");
  user.role = QStringList{"b", "a"};
  user.account_num = 3;
  user.is_plus = true;
  CompanyInfoInternal company;
  company.name = "Co";
  company.adminid = "9";
  QList<AccountListItem> items;
  for (const char* id : {"3", "1", "2"}) {
    AccountListItem item;
    item.userid = id;
    item.login_account_limit = 5;
    items.append(item);
  }
  {
    KAccountDataStorage storage(QStringLiteral("1001"));
    storage.setAuthInfo(storedAuthInfo());
    storage.setUserInfo(user);
    storage.setCompanyInfo(company);
    storage.setAccountListInfo(items);
  }
  EXPECT_TRUE(QFileInfo::exists(root + "/account/1001/data.ini"));
  KAccountDataStorage reader(QStringLiteral("1001"));
  EXPECT_TRUE(reader.getAuthInfo().compare(storedAuthInfo()));
  EXPECT_TRUE(reader.getUserInfo().compare(user));
  EXPECT_TRUE(reader.getCompanyInfo().compare(company));
  EXPECT_EQ(reader.getAccountListInfo(), items);
}

TEST_F(AccountDataStorageTest, StoredJsonForm) {
  KAccountDataStorage storage(QStringLiteral("1001"));
  storage.setAuthInfo(storedAuthInfo());
  const QJsonObject auth = QJsonDocument::fromJson(storage.getDecryData("authInfo").toUtf8()).object();
  EXPECT_EQ(auth.size(), 16);
  EXPECT_EQ(auth.value("lastRefreshDateTime"), QJsonValue("2024-03-09T08:07:06.543"));
  EXPECT_TRUE(auth.value("nextExpiredDateTime").isNull());
  EXPECT_EQ(auth.value("expire"), QJsonValue(7776000));
  EXPECT_EQ(auth.value("bSession"), QJsonValue(true));
  EXPECT_EQ(auth.value("coaId"), QJsonValue(""));
  EXPECT_EQ(auth.value("refreshTokenList"), QJsonValue(QJsonObject{{"rtk_c", "c1"}, {"rtk_s", "s1"}}));
  // Compact: no white space.
  EXPECT_FALSE(storage.getDecryData("authInfo").contains(QLatin1Char(' ')));

  UserInfoInfoInternal user;
  user.role = QStringList{"r"};
  storage.setUserInfo(user);
  const QJsonObject stored = QJsonDocument::fromJson(storage.getDecryData("userInfo").toUtf8()).object();
  EXPECT_EQ(stored.size(), 26);
  EXPECT_EQ(stored.value("role"), QJsonValue(QJsonArray{"r"}));
  EXPECT_EQ(stored.value("account_num"), QJsonValue(0));
}

TEST_F(AccountDataStorageTest, NewAccountReadsAsEmptyRecords) {
  KAccountDataStorage storage(QStringLiteral("2002"));
  EXPECT_TRUE(storage.getAuthInfo().kwtId.isEmpty());
  EXPECT_TRUE(storage.getAuthInfo().userId.isEmpty());
  EXPECT_TRUE(storage.getUserInfo().nickname.isEmpty());
  EXPECT_TRUE(storage.getAccountListInfo().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(root + "/account/2002/data.ini"));
}

TEST_F(AccountDataStorageTest, UnreadableValuesReadAsEmptyRecords) {
  KAccountDataStorage storage(QStringLiteral("1001"));
  ASSERT_TRUE(storage.setEncryData("authInfo", "not json"));
  ASSERT_TRUE(storage.setEncryData("accountListInfo", "{\"an\":\"object\"}"));
  storage.setValue("userInfo", QByteArrayLiteral("garbage that is no cipher text"));
  EXPECT_TRUE(storage.getAuthInfo().kwtId.isEmpty());
  EXPECT_TRUE(storage.getAccountListInfo().isEmpty());
  EXPECT_TRUE(storage.getUserInfo().nickname.isEmpty());
}

TEST_F(AccountDataStorageTest, AccountListEntryWithoutLimitReadsZero) {
  KAccountDataStorage storage(QStringLiteral("1001"));
  ASSERT_TRUE(storage.setEncryData("accountListInfo",
                                   "[{\"userid\":\"5\"},{\"userid\":\"6\",\"login_account_limit\":2}]"));
  const QList<AccountListItem> items = storage.getAccountListInfo();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].userid, QStringLiteral("5"));
  EXPECT_EQ(items[0].login_account_limit, 0);
  EXPECT_EQ(items[1].login_account_limit, 2);
}

TEST_F(AccountDataStorageTest, EmptyUserIdUsesTheFolderItself) {
  KAccountDataStorage storage{QString()};
  EXPECT_EQ(storage.fileName(false), root + "/account/data.ini");
}

TEST_F(AccountDataStorageTest, UserIdsNeverLeadOutOfTheAccountFolder) {
  struct Case {
    QString userId, folder;
  };
  const Case cases[] = {
      {"1001", "1001"},
      {"abc-DEF_9", "abc-DEF_9"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../../etc", "%2E%2E%2F%2E%2E%2Fetc"},
      {"a/b", "a%2Fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KAccountDataStorage::userFolder(c.userId), c.folder);
    KAccountDataStorage storage(c.userId);
    EXPECT_EQ(storage.fileName(false), root + "/account/" + c.folder + "/data.ini");
  }
}

}  // namespace
}  // namespace tallylite
