#include "emberframework/log/bridge_log_proxy.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <memory>
#include <optional>

#include "emberframework/log/bridge_log_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace emberframeworkspace {
namespace {

// The process's Qt application under a name while it lives; made for the test when there is none.
class ScopedQtApplication {
 public:
  explicit ScopedQtApplication(const QString& name) {
    if (QCoreApplication::instance() == nullptr) app_.emplace(argc_, argv_);
    old_ = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(name);
  }
  ~ScopedQtApplication() { QCoreApplication::setApplicationName(old_); }

 private:
  int argc_ = 1;
  char name_[16] = "log_proxy_test";
  char* argv_[2] = {name_, nullptr};
  std::optional<QCoreApplication> app_;
  QString old_;
};

std::vector<std::string> moduleAndData(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& r : bridgelog::testing::readRunLog(folder)) {
    out.push_back(r.level + " " + r.module + " " + r.data);
  }
  return out;
}

TEST(BridgeLogProxy, WritesUnderTheQtApplicationsNameAndStopsAtQuit) {
  testsupport::TempDir root("log-proxy-");
  testsupport::ScopedEnv xdg("XDG_DATA_HOME", root.path().c_str());
  ScopedQtApplication app(QStringLiteral("Notes"));
  const std::string folder = bridgelog::testing::runLogFolder(root.path(), "Notes");
  {
    BridgeLogProxy proxy;
    ASSERT_EQ(BridgeLogProxy::instance(), &proxy);
    EXPECT_EQ(proxy.getLogPath(), QString::fromStdString(folder));
    IBridgeLogProxy* shared = &proxy;  // as the account library holds it
    shared->writeInfo(L"tallylite", L"KAccountKernel::init start");
    proxy.writeWarning(L"emberframework", L"warned");
    proxy.writeError(L"emberframework", L"failed");
    proxy.aboutToQuit();
    proxy.writeError(L"emberframework", L"after quit");
  }
  EXPECT_EQ(BridgeLogProxy::instance(), nullptr);
  EXPECT_EQ(moduleAndData(folder),
            (std::vector<std::string>{"Info tallylite KAccountKernel::init start",
                                      "Warning emberframework warned", "Error emberframework failed"}));
}

TEST(BridgeLogProxy, WithoutAQtApplicationTheFolderIsElectronApp) {
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "a Qt application of another test lives";
  testsupport::TempDir root("log-proxy-");
  testsupport::ScopedEnv xdg("XDG_DATA_HOME", root.path().c_str());
  const std::string folder = bridgelog::testing::runLogFolder(root.path(), "electronApp");
  {
    BridgeLogProxy proxy;
    proxy.writeInfo(L"emberframework", L"hello");
  }
  EXPECT_EQ(moduleAndData(folder), std::vector<std::string>{"Info emberframework hello"});
}

TEST(BridgeLogProxy, WithoutADataFolderWritesAreIgnoredAndThePathIsNull) {
  testsupport::ScopedEnvSet env;
  env.Set("XDG_DATA_HOME", std::nullopt);
  env.Set("HOME", std::nullopt);
  BridgeLogProxy proxy;
  EXPECT_TRUE(proxy.getLogPath().isNull());
  proxy.writeInfo(L"emberframework", L"nowhere");
}

TEST(BridgeLogProxy, ALaterProxyStaysPublishedWhenAnEarlierOneGoes) {
  testsupport::TempDir root("log-proxy-");
  testsupport::ScopedEnv xdg("XDG_DATA_HOME", root.path().c_str());
  auto first = std::make_unique<BridgeLogProxy>();
  BridgeLogProxy second;
  EXPECT_EQ(BridgeLogProxy::instance(), &second);
  first.reset();
  EXPECT_EQ(BridgeLogProxy::instance(), &second);
}

}  // namespace
}  // namespace emberframeworkspace
