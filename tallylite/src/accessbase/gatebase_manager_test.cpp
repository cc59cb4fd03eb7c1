#include "tallylite/src/accessbase/gatebase_manager.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSettings>

#include "tallylite/include/iaccessbase_service.h"
#include "tallylite/include/iauthorization_service.h"
#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/src/service/gatebase_service.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

const QString kLibDir = QStringLiteral(QUILLO_TEST_BUILD_DIR) + "/lib";

size_t count(const testing::RecordingLogProxy& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(GateBaseManager, DeviceQueriesWorkOnceLoadedEvenWithoutALogProxy) {
  testing::EnsureQtApp();
  testsupport::TempDir dir("tallylite-gatebase-");
  testing::InitContext(QString::fromStdString(dir.path()), {{"prebuildsPath", kLibDir}});
  // A kernel without a log proxy: the logger cannot be handed over, so init fails and the string
  // encodings refuse, but the library is loaded and answers its device queries.
  KAccountKernel kernel;
  (void)kernel.init({{"app", QVariantMap{{"localStoragePath", QString::fromStdString(dir.path())},
                                         {"prebuildsPath", kLibDir}}}},
                    nullptr);
  GateBaseManager manager(QByteArrayLiteral("libgatelite.so"));
  EXPECT_FALSE(manager.init());
  const QJsonObject info = QJsonDocument::fromJson(manager.getDeviceInfo().toUtf8()).object();
  EXPECT_EQ(info.value("system").toString(), "linux");
  EXPECT_EQ(manager.getDeviceNetworkStatus(), "unknown");
  QByteArray out = "untouched";
  EXPECT_FALSE(manager.rsaEncodeString("text", out));
  EXPECT_EQ(out, "untouched");
  kernel.uninit();
  (void)KAccountContext::getInstance().init({});
}

TEST(GateBaseManager, WrongFolderWarnsAtEveryAttempt) {
  testsupport::TempDir dir("tallylite-gatebase-");
  testing::LoggingKernel kernel(QString::fromStdString(dir.path()), {{"app", QVariantMap{{"prebuildsPath", "/nowhere"}}}});
  GateBaseManager manager(QByteArrayLiteral("libgatelite.so"));
  EXPECT_FALSE(manager.init());
  QByteArray out;
  EXPECT_FALSE(manager.rsaDecodeString("text", out));
  EXPECT_EQ(count(kernel.log, "library load failed:libgatelite.so"), 2u);
  EXPECT_EQ(manager.getDeviceNetworkStatus(), "");
  EXPECT_EQ(manager.getDeviceInfo(), "");
}

TEST(GateBaseManager, EmptyInputsAndNullAnswersNeverReachOrLeak) {
  testsupport::TempDir dir("tallylite-gatebase-");
  testing::LoggingKernel kernel(QString::fromStdString(dir.path()));
  testing::ScopedFakeDeviceLibrary device;
  GateBaseManager& manager = device.manager();
  ASSERT_TRUE(manager.init());
  const int headers = testing::FakeDeviceLibrary::headerCalls;
  EXPECT_EQ(manager.getDeviceHeader(QString()), "");
  EXPECT_EQ(testing::FakeDeviceLibrary::headerCalls, headers);
  EXPECT_EQ(manager.getDeviceHeader(R"({"a":1})"), R"({"data":{},"errorCode":0,"echo":{"a":1}})");

  QByteArray out = "untouched";
  EXPECT_FALSE(manager.rsaEncodeString(QByteArray(), out));
  testing::FakeDeviceLibrary::aesWorks = false;
  const int released = testing::FakeDeviceLibrary::released;
  EXPECT_FALSE(manager.aesEncodeString("text", out));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(testing::FakeDeviceLibrary::released, released);
  testing::FakeDeviceLibrary::aesWorks = true;
  ASSERT_TRUE(manager.rsaEncodeString("text", out));
  EXPECT_EQ(out, "rsa:text");
  EXPECT_EQ(testing::FakeDeviceLibrary::released, released + 1);  // given back to the library

  // The device access service forwards to the manager it is made with.
  GatebaseService service(nullptr, &manager);
  EXPECT_EQ(service.getDeviceInfo(), R"({"system":"linux"})");
  EXPECT_EQ(service.getDeviceNetworkStatus(), "unknown");
  EXPECT_EQ(service.getDeviceHeader(""), "");
}

// What a kernel is made with is what its device access service and its key store use: the process's
// own library is never loaded (there is none in the folder the test names).
TEST(GateBaseManager, AKernelsDeviceServiceAndKeyStoreUseTheManagerItIsMadeWith) {
  testsupport::TempDir dir("tallylite-gatebase-");
  testing::ScopedFakeDeviceLibrary device;
  testing::LoggingKernel kernel(QString::fromStdString(dir.path()), {{"app", QVariantMap{{"prebuildsPath", "/nowhere"}}}},
                                KAccountKernelOptions{.gateBase = &device.manager()});
  EXPECT_EQ(kernel.kernel()->getAccessbaseService()->getDeviceInfo(), R"({"system":"linux"})");
  EXPECT_FALSE(kernel.kernel()->getAuthorizationService()->getPublicKey().isEmpty());
  QSettings stored(QString::fromStdString(dir.path()) + "/account/default.ini", QSettings::IniFormat);
  EXPECT_TRUE(stored.value("keypair/pub").toByteArray().startsWith("rsa:"));
  EXPECT_EQ(count(kernel.log, "library load failed"), 0u);
}

}  // namespace
}  // namespace tallylite
