#include "tallylite/src/storage/key_storage_container.h"

#include <gtest/gtest.h>

#include <QtCore/QSettings>

#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

class KeyStorageTest : public ::testing::Test {
 protected:
  // The group as the file holds it now, as a second process would read it.
  QVariant stored(const char* key) {
    QSettings file(QString::fromStdString(dir.path()) + "/account/default.ini", QSettings::IniFormat);
    return file.value(QStringLiteral("keypair/") + key);
  }
  size_t linesWith(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : kernel.log.Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  testsupport::TempDir dir{"tallylite-keystore-"};
  testing::LoggingKernel kernel{QString::fromStdString(dir.path())};
  testing::ScopedFakeDeviceLibrary device;
};

TEST_F(KeyStorageTest, FreshFileExportsNothingAndLogsNothing) {
  KKeyStorageContainer storage{&device.manager()};
  const size_t before = kernel.log.Lines().size();
  QByteArray pub, priv;
  EXPECT_FALSE(storage.exportKeyPair(pub, priv));
  EXPECT_EQ(kernel.log.Lines().size(), before);
  EXPECT_FALSE(storage.isReadOnly());
}

TEST_F(KeyStorageTest, ImportWritesBothCopiesWithFingerprints) {
  KKeyStorageContainer storage{&device.manager()};
  ASSERT_TRUE(storage.importKeyPair("PUB", "PRIV"));
  EXPECT_EQ(stored("pub").toByteArray(), "rsa:PUB");
  EXPECT_EQ(stored("priv").toByteArray(), "rsa:PRIV");
  EXPECT_EQ(stored("pubbak").toByteArray(), "aes:PUB");
  EXPECT_EQ(stored("privbak").toByteArray(), "aes:PRIV");
  const QString pubPrint = KKeyStorageContainer::getHashKeyString("PUB");
  EXPECT_EQ(pubPrint.size(), 28);
  const std::string sig =
      "virtual bool tallylite::KKeyStorageContainer::importKeyPair(const QByteArray&, const QByteArray&) ";
  EXPECT_TRUE(kernel.log.Has("info", sig + "encrypt suceessful; pubKey is " + pubPrint.toStdString() +
                                         ", and privKey is " +
                                         KKeyStorageContainer::getHashKeyString("PRIV").toStdString()));
  EXPECT_TRUE(kernel.log.Has("info", sig + "aesEncrypt suceessful; pubKeyBak is " + pubPrint.toStdString() +
                                         ", and privKeyBak is " +
                                         KKeyStorageContainer::getHashKeyString("PRIV").toStdString()));
  // Key texts never reach the log in clear.
  EXPECT_EQ(linesWith("PRIV"), 0u);

  QByteArray pub, priv;
  ASSERT_TRUE(storage.exportKeyPair(pub, priv));
  EXPECT_EQ(pub, "PUB");
  EXPECT_EQ(priv, "PRIV");
}

TEST_F(KeyStorageTest, OneWorkingEncodingKeepsThePair) {
  struct Case {
    const char* name;
    bool rsa, aes;
    bool primaryWritten, backupWritten;
  };
  const Case cases[] = {{"device library's AES answers null", true, false, true, false},
                        {"RSA fails, AES works", false, true, false, true},
                        {"both fail", false, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir own("tallylite-keystore-case-");
    testing::InitContext(QString::fromStdString(own.path()));
    testing::FakeDeviceLibrary::rsaWorks = c.rsa;
    testing::FakeDeviceLibrary::aesWorks = c.aes;
    {
      KKeyStorageContainer storage{&device.manager()};
      const bool kept = c.primaryWritten || c.backupWritten;
      EXPECT_EQ(storage.importKeyPair("PUB", "PRIV"), kept);
      QSettings file(QString::fromStdString(own.path()) + "/account/default.ini", QSettings::IniFormat);
      EXPECT_EQ(file.contains("keypair/pub"), c.primaryWritten);
      EXPECT_EQ(file.contains("keypair/pubbak"), c.backupWritten);
      EXPECT_TRUE(kernel.log.Has("info", " encrypt pubKey and privKey failed"));
      QByteArray pub, priv;
      EXPECT_EQ(storage.exportKeyPair(pub, priv), kept);
      if (kept) {
        EXPECT_EQ(priv, "PRIV");
      }
    }
    testing::InitContext(QString::fromStdString(dir.path()));
  }
  testing::FakeDeviceLibrary::rsaWorks = testing::FakeDeviceLibrary::aesWorks = true;
}

TEST_F(KeyStorageTest, BackupRestoresThePrimaryCopy) {
  {
    QSettings file(QString::fromStdString(dir.path()) + "/account/default.ini", QSettings::IniFormat);
    file.setValue("keypair/pubbak", QByteArray("aes:PUB"));
    file.setValue("keypair/privbak", QByteArray("aes:PRIV"));
    // "pub" without "priv": the primary copy is skipped without a line.
    file.setValue("keypair/pub", QByteArray("rsa:OLD"));
  }
  KKeyStorageContainer storage{&device.manager()};
  QByteArray pub, priv;
  ASSERT_TRUE(storage.exportKeyPair(pub, priv));
  EXPECT_EQ(pub, "PUB");
  EXPECT_EQ(priv, "PRIV");
  EXPECT_EQ(linesWith("decrypt pubKey and privKey failed"), 0u);
  EXPECT_EQ(stored("pub").toByteArray(), "rsa:PUB");
  EXPECT_EQ(stored("priv").toByteArray(), "rsa:PRIV");
  EXPECT_TRUE(kernel.log.Has("info", "aesDecrypt pubKeyBak and privKeyBak suceessful, pubKeyBak is " +
                                         KKeyStorageContainer::getHashKeyString("PUB").toStdString() +
                                         " and privKeyBak is " +
                                         KKeyStorageContainer::getHashKeyString("PRIV").toStdString()));
}

TEST_F(KeyStorageTest, UnreadablePrimaryFallsBackAndReadablePrimaryRewritesTheBackup) {
  {
    QSettings file(QString::fromStdString(dir.path()) + "/account/default.ini", QSettings::IniFormat);
    file.setValue("keypair/pub", QByteArray("garbage"));
    file.setValue("keypair/priv", QByteArray("garbage"));
    file.setValue("keypair/pubbak", QByteArray("aes:PUB"));
    file.setValue("keypair/privbak", QByteArray("aes:PRIV"));
  }
  KKeyStorageContainer storage{&device.manager()};
  QByteArray pub, priv;
  ASSERT_TRUE(storage.exportKeyPair(pub, priv));
  EXPECT_EQ(priv, "PRIV");
  EXPECT_TRUE(kernel.log.Has("warning", " decrypt pubKey and privKey failed"));
  // Now the primary reads; a damaged backup is written again from it.
  {
    QSettings file(QString::fromStdString(dir.path()) + "/account/default.ini", QSettings::IniFormat);
    file.setValue("keypair/privbak", QByteArray("damaged"));
  }
  ASSERT_TRUE(storage.exportKeyPair(pub, priv));
  EXPECT_EQ(stored("privbak").toByteArray(), "aes:PRIV");
  // Neither copy reads.
  {
    QSettings file(QString::fromStdString(dir.path()) + "/account/default.ini", QSettings::IniFormat);
    file.setValue("keypair/priv", QByteArray("damaged"));
    file.setValue("keypair/privbak", QByteArray("damaged"));
  }
  EXPECT_FALSE(storage.exportKeyPair(pub, priv));
  EXPECT_TRUE(kernel.log.Has("warning", " aesDecrypt pubKeyBak and privKeyBak failed"));
}

}  // namespace
}  // namespace tallylite
