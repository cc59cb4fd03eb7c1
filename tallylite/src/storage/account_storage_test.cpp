#include "tallylite/src/storage/account_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtCore/QThread>
#include <functional>
#include <memory>
#include <thread>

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

// writeDuringRead runs read on this thread while another process's settings write replaces path
// with next: path is made a FIFO first, whose open holds the read until a writer opens it, and a
// second thread, once the read waits there, writes as every settings writer of the suite does: it
// holds the file's lock ("<path>.lock") for the whole of its write, waiting while someone else holds
// it, and renames its new version over the file.
void writeDuringRead(const QString& path, const QString& next, const std::function<void()>& read) {
  const QString fifo = path + ".fifo";
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ASSERT_EQ(::link(QFile::encodeName(fifo).constData(), QFile::encodeName(path + ".swap").constData()), 0);
  ASSERT_EQ(::rename(QFile::encodeName(path + ".swap").constData(), QFile::encodeName(path).constData()), 0);
  const pid_t reader = ::gettid();
  bool replaced = false;
  std::thread writer([&] {
    const QString wchan = QStringLiteral("/proc/self/task/%1/wchan").arg(reader);
    const QDeadlineTimer waiting(5000);
    for (;;) {
      QFile state(wchan);
      if (state.open(QIODevice::ReadOnly) && state.readAll() == "wait_for_partner") break;
      if (waiting.hasExpired()) break;
      QThread::msleep(1);
    }
    // What lets the read go on: a writer of the FIFO.
    const auto releaseRead = [&] {
      const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    };
    QLockFile lock(path + ".lock");
    const bool free = lock.tryLock(0);
    if (!free) {
      releaseRead();
      if (!lock.tryLock(5000)) return;
    }
    replaced = ::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) == 0;
    if (free) releaseRead();
  });
  read();
  writer.join();
  ASSERT_TRUE(replaced);
  (void)QFile::remove(fifo);
}

// A version another process writes while this one reads the file is read by the next read, however
// the two interleave: QSettings notes the size and time of the file it has read, and skips a later
// read of a file with the same ones.
TEST_F(AccountStorageTest, VersionWrittenDuringAReadIsReadNext) {
  const QString file = root + "/account/one.ini";
  const QString next = root + "/account/next.ini";
  const auto versions = [&](const QString& first, const QString& second) {
    for (const auto& [name, value] : {std::pair{file, first}, std::pair{next, second}}) {
      KAccountStorage writer(QFileInfo(name).fileName());
      ASSERT_TRUE(writer.setEncryptValue(QStringLiteral("k"), value));
      writer.sync();
    }
  };
  {
    SCOPED_TRACE("the first read, as the storage is made");
    ASSERT_NO_FATAL_FAILURE(versions(QStringLiteral("old"), QStringLiteral("new")));
    std::unique_ptr<KAccountStorage> storage;
    ASSERT_NO_FATAL_FAILURE(writeDuringRead(
        file, next, [&] { storage = std::make_unique<KAccountStorage>(QStringLiteral("one.ini")); }));
    EXPECT_EQ(storage->getDecryData(QStringLiteral("k")).toStdString(), "new");
  }
  {
    SCOPED_TRACE("a later read");
    ASSERT_NO_FATAL_FAILURE(versions(QStringLiteral("first"), QStringLiteral("second")));
    KAccountStorage storage(QStringLiteral("one.ini"));
    ASSERT_EQ(storage.getDecryData(QStringLiteral("k")).toStdString(), "first");
    ASSERT_NO_FATAL_FAILURE(
        writeDuringRead(file, next, [&] { (void)storage.getDecryData(QStringLiteral("k")); }));
    EXPECT_EQ(storage.getDecryData(QStringLiteral("k")).toStdString(), "second");
  }
  {
    SCOPED_TRACE("the current account's user id");
    KDefaultAccountStorage storage;
    storage.setUserId(QStringLiteral("1001"));
    storage.sync();
    ASSERT_EQ(storage.getUserId().toStdString(), "1001");
    QFile other(next);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("[General]\nuserId=2002\n");
    other.close();
    ASSERT_NO_FATAL_FAILURE(
        writeDuringRead(root + "/account/default.ini", next, [&] { (void)storage.getUserId(); }));
    EXPECT_EQ(storage.getUserId().toStdString(), "2002");
  }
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
