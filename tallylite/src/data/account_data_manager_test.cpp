#include "tallylite/src/data/account_data_manager.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtTest/QSignalSpy>

#include "tallylite/src/data/account_data.h"
#include "tallylite/src/storage/account_data_storage.h"
#include "tallylite/src/storage/account_storage.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

QNetworkCookie managerCookie(const char* name, const char* value) {
  QNetworkCookie cookie(name, value);
  cookie.setExpirationDate(QDateTime::currentDateTime().addDays(1));
  return cookie;
}

class AccountDataManagerTest : public ::testing::Test {
 protected:
  AccountDataManagerTest() {
    testing::EnsureQtApp();
    testing::InitContext(root);
  }
  ~AccountDataManagerTest() override { (void)KAccountContext::getInstance().init({}); }

  QString defaultFile() const { return root + "/account/default.ini"; }

  // writeDefaultAsAnotherProcess replaces default.ini the way a settings write of another process
  // does: a new file renamed over the old one.
  void writeDefaultAsAnotherProcess(const QString& userId) {
    ASSERT_TRUE(QDir().mkpath(root + "/account"));
    const QString next = defaultFile() + ".other";
    {
      QFile file(next);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("[General]\nuserId=" + userId.toUtf8() + "\n");
    }
    ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(defaultFile()).constData()), 0);
  }

  // signInStored leaves a signed-in record of userId in its data.ini.
  void signInStored(const QString& userId) {
    KAccountDataStorage storage(userId);
    AuthInfoInternal info;
    info.userId = userId;
    info.qvoSid = "QS-" + userId;
    info.lastRefreshDateTime = QDateTime::currentDateTime();
    storage.setAuthInfo(info);
  }

  testsupport::TempDir dir{"tallylite-manager-"};
  QString root = QString::fromStdString(dir.path());
};

TEST_F(AccountDataManagerTest, StartsWithTheNullAccountAndFollowsDefaultIni) {
  signInStored("1001");
  {
    KDefaultAccountStorage storage;
    storage.setUserId("1001");
  }
  KAccountDataManager manager(nullptr);
  ASSERT_NE(manager.getCurrentAccount(), nullptr);
  EXPECT_TRUE(manager.getCurrentAccount()->getUserId().isEmpty());
  QSignalSpy changed(&manager, &KAccountDataManager::currentAccountChanged);
  ASSERT_TRUE(manager.init());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(manager.getCurrentAccount()->getUserId(), QStringLiteral("1001"));
  EXPECT_TRUE(manager.getCurrentAccount()->isLoggedIn());
  EXPECT_FALSE(manager.init());
  EXPECT_TRUE(manager.uninit());
  EXPECT_FALSE(manager.uninit());
}

TEST_F(AccountDataManagerTest, InitWithoutDefaultMakesTheFileAndKeepsTheNullAccount) {
  KAccountDataManager manager(nullptr);
  QSignalSpy changed(&manager, &KAccountDataManager::currentAccountChanged);
  ASSERT_TRUE(manager.init());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(QFileInfo::exists(defaultFile()));
  EXPECT_TRUE(manager.getCurrentAccount()->getUserId().isEmpty());
}

TEST_F(AccountDataManagerTest, SignInFromCookiesIsRememberedAndAnnounced) {
  KAccountDataManager manager(nullptr);
  ASSERT_TRUE(manager.init());
  QSignalSpy changed(&manager, &KAccountDataManager::currentAccountChanged);
  ASSERT_TRUE(manager.setCurrentAccount(
      QList<QNetworkCookie>{managerCookie("uid", "2002"), managerCookie("qvo_sid", "QS")}));
  EXPECT_EQ(changed.count(), 1);
  KAccountData* account = manager.getCurrentAccount();
  EXPECT_EQ(account->getUserId(), QStringLiteral("2002"));
  EXPECT_EQ(account->getAuthInfo().qvoSid, QStringLiteral("QS"));
  EXPECT_EQ(account, manager.getAccountByUserId("2002"));
  {
    KDefaultAccountStorage reader;
    EXPECT_EQ(reader.getUserId(), QStringLiteral("2002"));
  }
  // The same account again: nothing happens, nothing is written.
  const QDateTime written = QFileInfo(defaultFile()).lastModified();
  EXPECT_TRUE(manager.setCurrentAccount(account, true));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(QFileInfo(defaultFile()).lastModified(), written);

  // Cookies without "uid" select the null account.
  ASSERT_TRUE(manager.setCurrentAccount(QList<QNetworkCookie>{managerCookie("qvo_sid", "QS")}));
  EXPECT_TRUE(manager.getCurrentAccount()->getUserId().isEmpty());
  EXPECT_FALSE(manager.setCurrentAccount(nullptr, true));
}

TEST_F(AccountDataManagerTest, FollowsAnotherProcessRewritingDefaultIni) {
  signInStored("1001");
  signInStored("22");
  KAccountDataManager manager(nullptr);
  ASSERT_TRUE(manager.init());
  QSignalSpy changed(&manager, &KAccountDataManager::currentAccountChanged);
  const QString ids[] = {"1001", "22", "333"};
  for (const QString& id : ids) {
    writeDefaultAsAnotherProcess(id);
    ASSERT_TRUE(testing::WaitFor([&] { return manager.getCurrentAccount()->getUserId() == id; }))
        << id.toStdString();
  }
  EXPECT_EQ(changed.count(), 3);
  // Followed, not written again: the file is still the one the other process wrote.
  QFile file(defaultFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArrayLiteral("[General]\nuserId=333\n"));
}

TEST_F(AccountDataManagerTest, CurrentAccountRecordsWrittenElsewhereAreReloaded) {
  signInStored("1001");
  {
    KDefaultAccountStorage storage;
    storage.setUserId("1001");
  }
  KAccountDataManager manager(nullptr);
  ASSERT_TRUE(manager.init());
  KAccountData* first = manager.getCurrentAccount();
  // Switch away and back: the watch of the first account's file is made again.
  ASSERT_TRUE(manager.setCurrentAccount(manager.ensureAccount("2002"), false));
  ASSERT_TRUE(manager.setCurrentAccount(first, false));
  QSignalSpy user(first, &KAccountData::userInfoChanged);
  {
    // Another storage object writes in place of another process.
    KAccountDataStorage other(QStringLiteral("1001"));
    UserInfoInfoInternal info;
    info.nickname = "Ann";
    other.setUserInfo(info);
  }
  ASSERT_TRUE(testing::WaitFor([&] { return first->getUserInfo().nickname == QStringLiteral("Ann"); }));
  EXPECT_EQ(user.count(), 1);
}

// Another process's version of the account's data.ini that lands just after the account has been
// read, as it is made current, is followed: here it is renamed over the file as the last record
// read announces its change, the moment the read ends.
TEST_F(AccountDataManagerTest, VersionWrittenAsTheCurrentAccountIsReadIsFollowed) {
  {
    KAccountDataStorage stored(QStringLiteral("1001"));
    AuthInfoInternal info;
    info.userId = "1001";
    info.qvoSid = "QS-old";
    stored.setAuthInfo(info);
    AccountListItem item;
    item.userid = "1001";
    stored.setAccountListInfo({item});
    KAccountDataStorage next(QStringLiteral("next"));
    info.qvoSid = "QS-new";
    next.setAuthInfo(info);
  }
  KAccountDataManager manager(nullptr);
  KAccountData* account = manager.ensureAccount("1001");
  const QString file = account->storagePath();
  bool replaced = false;
  QObject::connect(account, &KAccountData::accountListInfoChanged, account, [&] {
    if (replaced) return;
    // As every settings writer of the suite writes: under the file's lock.
    QLockFile lock(file + ".lock");
    ASSERT_TRUE(lock.tryLock(0));
    replaced = ::rename(QFile::encodeName(root + "/account/next/data.ini").constData(),
                        QFile::encodeName(file).constData()) == 0;
  });
  ASSERT_TRUE(manager.setCurrentAccount(account, false));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(testing::WaitFor([&] { return account->getAuthInfo().qvoSid.toStdString() == "QS-new"; }))
      << account->getAuthInfo().qvoSid.toStdString();
}

TEST_F(AccountDataManagerTest, AccountsAreKeptOnePerUserId) {
  KAccountDataManager manager(nullptr);
  KAccountData* a = manager.getAccountByUserId("1001");
  EXPECT_EQ(a, manager.ensureAccount("1001"));
  EXPECT_NE(a, manager.ensureAccount("1002"));
  EXPECT_EQ(manager.ensureNullAccount(), manager.getCurrentAccount());
  EXPECT_TRUE(a->getUserInfo().nickname.isEmpty());
}

TEST_F(AccountDataManagerTest, SignedInLockFollowsTheCurrentAccount) {
  signInStored("1001");
  KAccountDataManager manager(nullptr);
  ASSERT_TRUE(manager.init());
  const QString lock = QStringLiteral("/tmp/") + QString::fromUtf8(manager.getLoginedMutexName()) + ".lock";
  EXPECT_FALSE(QFileInfo::exists(lock));
  ASSERT_TRUE(manager.setCurrentAccount(manager.ensureAccount("1001"), false));
  EXPECT_EQ(manager.getLoginedMutexName(),
            "__#_TALLYLITE_" + QCoreApplication::applicationName().toUtf8() + "_LOGINED_KEY_#__");
  EXPECT_TRUE(QFileInfo::exists(lock));
  EXPECT_FALSE(manager.isLoginedMutexAleadyExists());
  ASSERT_TRUE(manager.setCurrentAccount(manager.ensureAccount("2002"), false));
  EXPECT_FALSE(QFileInfo::exists(lock));
}

}  // namespace
}  // namespace tallylite
