#include "tallylite/src/storage/account_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

int storageMode(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class AccountStorageTest : public ::testing::Test {
 protected:
  AccountStorageTest() { testing::InitContext(root); }
  ~AccountStorageTest() override { (void)KAccountContext::getInstance().init({}); }
  testsupport::TempDir dir{"tallylite-storage-"};
  QString root = QString::fromStdString(dir.path());
};

TEST_F(AccountStorageTest, EncryptedValuesRoundTripAndAreNotStoredInClear) {
  const QString values[] = {QStringLiteral("x"), QStringLiteral("{\"qvoSid\":\"secret\"}"),
                            QString::fromUtf8("\U0001F600 \u00e9")};
  for (const QString& value : values) {
    KAccountStorage storage(QStringLiteral("one.ini"));
    ASSERT_TRUE(storage.setEncryptValue(QStringLiteral("k"), value));
    storage.sync();
    KAccountStorage reader(QStringLiteral("one.ini"));
    EXPECT_EQ(reader.getDecryData(QStringLiteral("k")), value);
  }
  QFile file(root + "/account/one.ini");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_FALSE(text.contains("secret"));
  EXPECT_TRUE(text.contains("k=\"@ByteArray(")) << text.toStdString();
}

TEST_F(AccountStorageTest, OneCharacterIsStoredAsTwentyFourCharacters) {
  KAccountStorage storage(QStringLiteral("one.ini"));
  ASSERT_TRUE(storage.setEncryData(QStringLiteral("k"), QStringLiteral("x")));
  const QByteArray stored = storage.value(QStringLiteral("k")).toByteArray();
  EXPECT_EQ(stored.size(), 24);
  EXPECT_EQ(stored.count('='), 1);
}

TEST_F(AccountStorageTest, EmptyValueIsStoredEmptyAndReadsAsNone) {
  KAccountStorage storage(QStringLiteral("one.ini"));
  ASSERT_TRUE(storage.setEncryptValue(QStringLiteral("k"), QString()));
  EXPECT_TRUE(storage.contains(QStringLiteral("k")));
  EXPECT_TRUE(storage.value(QStringLiteral("k")).toByteArray().isEmpty());
  QString out = QStringLiteral("kept");
  EXPECT_FALSE(storage.getDecryptValue(QStringLiteral("k"), out));
  EXPECT_FALSE(storage.getDecryptValue(QStringLiteral("missing"), out));
  EXPECT_EQ(out, QStringLiteral("kept"));
  EXPECT_TRUE(storage.getDecryData(QStringLiteral("k")).isEmpty());
}

TEST_F(AccountStorageTest, FileNameMakesTheFileOnlyWhenAsked) {
  KAccountStorage storage(QStringLiteral("a/b/c.ini"));
  const QString path = root + "/account/a/b/c.ini";
  EXPECT_EQ(storage.fileName(false), path);
  EXPECT_FALSE(QFileInfo::exists(root + "/account"));
  EXPECT_EQ(storage.fileName(true), path);
  ASSERT_TRUE(QFileInfo::exists(path));
  EXPECT_EQ(QFileInfo(path).size(), 0);
  EXPECT_EQ(storageMode(path), 0600);
  EXPECT_EQ(storageMode(root + "/account"), 0700);
  EXPECT_EQ(storageMode(root + "/account/a/b"), 0700);
}

TEST_F(AccountStorageTest, WrittenFilesArePrivate) {
  {
    KDefaultAccountStorage storage;
    storage.setUserId(QStringLiteral("1001"));
  }
  EXPECT_EQ(storageMode(root + "/account/default.ini"), 0600);
  EXPECT_EQ(storageMode(root + "/account"), 0700);

  // A file another build left open to others is closed to them when a value is written to it.
  const QString loose = root + "/account/loose.ini";
  QFile file(loose);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ASSERT_TRUE(QFile::setPermissions(
      loose, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
  {
    KAccountStorage storage(QStringLiteral("loose.ini"));
    ASSERT_TRUE(storage.setEncryptValue(QStringLiteral("k"), QStringLiteral("v")));
  }
  EXPECT_EQ(storageMode(loose), 0600);
}

TEST_F(AccountStorageTest, DefaultAccountKeepsTheUserIdInClear) {
  {
    KDefaultAccountStorage storage;
    EXPECT_TRUE(storage.getUserId().isEmpty());
    storage.setUserId(QStringLiteral("1001"));
  }
  QFile file(root + "/account/default.ini");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArrayLiteral("[General]\nuserId=1001\n"));
  KDefaultAccountStorage reader;
  EXPECT_EQ(reader.getUserId(), QStringLiteral("1001"));
}

TEST(AccountRawData, MapsAndJsonText) {
  for (const QByteArray& json : {QByteArrayLiteral("[1,2]"), QByteArrayLiteral("{\"a\":"), QByteArray(),
                                 QByteArrayLiteral("\"text\"")}) {
    EXPECT_TRUE(fromRawData(json).isEmpty()) << json.toStdString();
  }
  EXPECT_EQ(toRawData({}), QByteArrayLiteral("{}"));
  const QVariantMap map{{"b", 1}, {"a", QVariantMap{{"x", true}}}, {"c", QVariantList{1, "t"}}};
  EXPECT_EQ(toRawData(map), QByteArrayLiteral("{\"a\":{\"x\":true},\"b\":1,\"c\":[1,\"t\"]}"));
  EXPECT_EQ(fromRawData(toRawData(map)).value("a").toMap().value("x"), QVariant(true));
  EXPECT_EQ(toObject(map).value("b").toInt(), 1);
}

}  // namespace
}  // namespace tallylite
