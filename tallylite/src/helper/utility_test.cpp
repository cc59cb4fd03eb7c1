#include "tallylite/src/helper/utility.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QLockFile>
#include <QtNetwork/QNetworkRequest>

#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

// ScopedApplicationName gives the process's Qt application another name while it lives.
class ScopedApplicationName {
 public:
  explicit ScopedApplicationName(const QString& name) : old_(QCoreApplication::applicationName()) {
    QCoreApplication::setApplicationName(name);
  }
  ~ScopedApplicationName() { QCoreApplication::setApplicationName(old_); }

 private:
  QString old_;
};

TEST(UtilityNames, FollowTheApplicationName) {
  testing::EnsureQtApp();
  EXPECT_EQ(utility::getLumoAppName(), "lumo");
  EXPECT_EQ(utility::getVeloOfficeAppName(), "velooffice");
  EXPECT_EQ(utility::getIpcNamePrefix(), "electronFramework@");
  ScopedApplicationName name("Notes");
  EXPECT_EQ(utility::getIpcName(), "electronFramework@Notes");
  EXPECT_EQ(utility::getLoginedMutexName(), "__#_TALLYLITE_Notes_LOGINED_KEY_#__");
}

TEST(UtilityNames, EncryptMutexNameIsAFileNameOfTheFolderAndKey) {
  testsupport::TempDir first("tallylite-utility-a-");
  testsupport::TempDir second("tallylite-utility-b-");
  QByteArray inFirst, otherKey, inSecond;
  QByteArray slashKey;  // a key whose name in standard Base64 holds "/"
  {
    testing::LoggingKernel kernel(QString::fromStdString(first.path()));
    inFirst = utility::getEncryptMutexName("refreshTokenKey");
    otherKey = utility::getEncryptMutexName("otherKey");
    EXPECT_EQ(utility::getEncryptMutexName("refreshTokenKey"), inFirst);
    const QByteArray folder = QDir::toNativeSeparators(QString::fromStdString(first.path()) + "/account").toUtf8();
    for (int i = 0; slashKey.isEmpty() && i < 1000; ++i) {
      const QByteArray key = "key" + QByteArray::number(i);
      if (QCryptographicHash::hash(folder + '_' + key, QCryptographicHash::Sha256).toBase64().contains('/'))
        slashKey = key;
    }
    ASSERT_FALSE(slashKey.isEmpty());
    // The name stands as a lock file in one folder.
    const QByteArray name = utility::getEncryptMutexName(slashKey);
    EXPECT_EQ(name.size(), 44);
    EXPECT_FALSE(name.contains('/'));
    EXPECT_FALSE(name.contains('+'));
    QLockFile lock(QString::fromStdString(first.path()) + "/" + QString::fromLatin1(name) + ".lock");
    EXPECT_TRUE(lock.tryLock(0));
  }
  {
    testing::LoggingKernel kernel(QString::fromStdString(second.path()));
    inSecond = utility::getEncryptMutexName("refreshTokenKey");
  }
  EXPECT_NE(inFirst, otherKey);
  EXPECT_NE(inFirst, inSecond);
}

TEST(AppendCookies, JoinsWithOneSemicolon) {
  struct Case {
    const char* name;
    const char* header;  // null: no "Cookie" header
    QByteArray cookies;
    QByteArray want;
  };
  const Case cases[] = {
      {"after a piece", "a=1", "b=2", "a=1;b=2"},
      {"after a closed piece", "a=1;", "b=2", "a=1;b=2"},
      {"into no header", nullptr, "b=2;", "b=2;"},
      {"nothing into no header", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QNetworkRequest request;
    if (c.header != nullptr) request.setRawHeader("Cookie", c.header);
    EXPECT_TRUE(network::appendCookies(&request, c.cookies));
    EXPECT_TRUE(request.hasRawHeader("Cookie"));
    EXPECT_EQ(request.rawHeader("Cookie"), c.want);
  }
  EXPECT_FALSE(network::appendCookies(nullptr, "a=1"));
}

TEST(AppendCookies, UnsafeValues) {
  EXPECT_TRUE(network::isSafeCookieValue("abc%3B-_.=+/"));
  EXPECT_TRUE(network::isSafeCookieValue(""));
  for (const QByteArray& value : {QByteArray("a;b"), QByteArray("a\rb"), QByteArray("a\nb"), QByteArray("a\tb"),
                                 QByteArray("a\x7f"), QByteArray("a\0b", 3)}) {
    EXPECT_FALSE(network::isSafeCookieValue(value)) << value.toHex().toStdString();
  }
}

}  // namespace
}  // namespace tallylite
