#include "tallylite/src/tallylite/account_kernel.h"

#include <gtest/gtest.h>

#include <QtCore/QFileInfo>
#include <QtTest/QSignalSpy>
#include <memory>

#include "tallylite/include/iaccount.h"
#include "tallylite/include/idomain_mgr.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

class AccountKernelTest : public ::testing::Test {
 protected:
  AccountKernelTest() { testing::EnsureQtApp(); }
  ~AccountKernelTest() override { (void)KAccountContext::getInstance().init({}); }

  QVariantMap kernelParams(QVariantMap account = {}) const {
    return {{"app", QVariantMap{{"localStoragePath", root}}}, {"account", account}};
  }

  testsupport::TempDir dir{"tallylite-kernel-"};
  QString root = QString::fromStdString(dir.path());
  testing::RecordingLogProxy log;
};

TEST_F(AccountKernelTest, OneKernelAtATime) {
  EXPECT_EQ(KAccountKernel::getInstance(), nullptr);
  {
    auto kernel = std::make_unique<KAccountKernel>();
    EXPECT_EQ(KAccountKernel::getInstance(), kernel.get());
    EXPECT_EQ(kernel->getEventObject(), kernel.get());
  }
  EXPECT_EQ(KAccountKernel::getInstance(), nullptr);
}

TEST_F(AccountKernelTest, InitOnceAndInitFinishedAfterItReturned) {
  KAccountKernel kernel;
  QSignalSpy finished(&kernel, &KAccountKernel::initFinished);
  EXPECT_EQ(kernel.getAccount(), nullptr);
  EXPECT_EQ(kernel.getDomainMgr(), nullptr);
  EXPECT_EQ(kernel.getLogProxy(), nullptr);
  ASSERT_TRUE(kernel.init(kernelParams(), &log));
  EXPECT_EQ(finished.count(), 0);  // queued, not emitted inside init
  testing::RecordingLogProxy other;
  EXPECT_FALSE(kernel.init(kernelParams(), &other));
  ASSERT_TRUE(testing::WaitFor([&] { return finished.count() > 0; }));
  testing::Drain();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(kernel.getLogProxy(), &log);
  EXPECT_TRUE(other.Lines().empty());
  EXPECT_NE(kernel.getAccount(), nullptr);
  EXPECT_NE(kernel.getTaskScheduler(), nullptr);
  EXPECT_NE(kernel.getTaskService(), nullptr);
  EXPECT_NE(kernel.getDomainMgr(), nullptr);
  EXPECT_EQ(kernel.getInfoCollectHandler(), nullptr);
  // The channel lists the other applications open on this machine (test shards running beside this
  // one among them), never this one.
  EXPECT_FALSE(kernel.getElectronAppNames().contains(QCoreApplication::applicationName()));
  EXPECT_TRUE(QFileInfo::exists(root + "/account/default.ini"));
  // The start-up renewal ran its three controllers: with nobody signed in, the refresh failed and the
  // timer was not started at once.
  EXPECT_TRUE(log.Has("info", " start timer: 0"));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("not found controllper"), std::string::npos) << line;
}

TEST_F(AccountKernelTest, MonitoringOnlyWhenEnabledAndKeptAcrossUninit) {
  KAccountKernel kernel;
  ASSERT_TRUE(kernel.init(kernelParams({{"infoCollect", true}}), &log));
  IInfoCollectHandler* handler = kernel.getInfoCollectHandler();
  EXPECT_NE(handler, nullptr);
  IDomainMgr* domains = kernel.getDomainMgr();
  kernel.uninit();
  EXPECT_EQ(kernel.getAccount(), nullptr);
  EXPECT_EQ(kernel.getTaskScheduler(), nullptr);
  EXPECT_EQ(kernel.getTaskService(), nullptr);
  EXPECT_EQ(kernel.getInfoCollectHandler(), handler);
  EXPECT_EQ(kernel.getDomainMgr(), domains);
  kernel.uninit();  // nothing to do
  // A later init runs again, keeps the domain manager, and does not parse its new domains.
  QVariantMap params = kernelParams({{"infoCollect", false}});
  params.insert("network", QVariantMap{{"domain", QVariantMap{{"account", "https://later.test"}}}});
  ASSERT_TRUE(kernel.init(params, &log));
  EXPECT_NE(kernel.getAccount(), nullptr);
  EXPECT_EQ(kernel.getInfoCollectHandler(), handler);
  EXPECT_EQ(kernel.getDomainMgr(), domains);
  EXPECT_NE(domains->getAccountDomain(), QStringLiteral("https://later.test"));
}

TEST_F(AccountKernelTest, NetworkDomainsOfTheFirstInit) {
  KAccountKernel kernel;
  QVariantMap params = kernelParams();
  params.insert("network", QVariantMap{{"domain", QVariantMap{{"account", "https://first.test/"}}}});
  ASSERT_TRUE(kernel.init(params, &log));
  EXPECT_EQ(kernel.getDomainMgr()->getAccountDomain(), QStringLiteral("https://first.test"));
}

TEST_F(AccountKernelTest, TaskSchedulerNeedsAParent) {
  KAccountKernel kernel;
  ASSERT_TRUE(kernel.init(kernelParams(), &log));
  EXPECT_EQ(kernel.createTaskScheduler(nullptr), nullptr);
  EXPECT_TRUE(log.Has(
      "warning",
      "virtual tallylite::ITaskScheduler* tallylite::KAccountKernel::createTaskScheduler(QObject*) const "
      "createTaskScheduler requires a non-null parent"));
  QObject parent;
  EXPECT_NE(kernel.createTaskScheduler(&parent), nullptr);
  EXPECT_EQ(parent.children().size(), 1);
}

TEST_F(AccountKernelTest, CurrentAccountChangesReachTheKernelsSignals) {
  KAccountKernel kernel;
  ASSERT_TRUE(kernel.init(kernelParams(), &log));
  QSignalSpy current(&kernel, &KAccountKernel::currentAccountChanged);
  QSignalSpy auth(&kernel, &KAccountKernel::authInfoChanged);
  QSignalSpy user(&kernel, &KAccountKernel::userInfoChanged);
  KAccountDataManager* manager = kernel.getDataManager();
  QNetworkCookie uid("uid", "1001"), sid("qvo_sid", "QS");
  ASSERT_TRUE(manager->setCurrentAccount(QList<QNetworkCookie>{uid, sid}));
  EXPECT_EQ(current.count(), 1);
  EXPECT_EQ(kernel.getAccount()->getUserId(), QStringLiteral("1001"));
  KAccountData* first = manager->getCurrentAccount();
  first->updateUserInfo({{"nickname", "Ann"}});
  EXPECT_EQ(user.count(), 1);
  // Once another account is current, the first one's changes no longer reach the kernel.
  ASSERT_TRUE(manager->setCurrentAccount(manager->ensureAccount("2002"), false));
  EXPECT_EQ(current.count(), 2);
  first->updateUserInfo({{"nickname", "Bo"}});
  EXPECT_EQ(user.count(), 1);
  manager->getCurrentAccount()->updateUserInfo({{"nickname", "Cy"}});
  EXPECT_EQ(user.count(), 2);
  const int authBefore = auth.count();
  manager->getCurrentAccount()->setAuthInfo(QList<QNetworkCookie>{QNetworkCookie("uid", "2002")});
  EXPECT_EQ(auth.count(), authBefore + 1);
}

TEST(AccountLog, LinesAreDroppedWithoutAKernelOrProxy) {
  zlog::writeWarning(L"before any kernel");
  KAccountKernel kernel;
  KLOG_ERROR(QStringLiteral("no proxy yet"));
  SUCCEED();
}

TEST(AccountLog, LineIsSignatureThenMessage) {
  EXPECT_EQ(zlog::line("void f(int)", QString::fromUtf8("m\u00e9 \U0001F600")),
            std::wstring(L"void f(int) m\u00e9 \U0001F600"));
  EXPECT_EQ(zlog::line("void f()", QString()), std::wstring(L"void f() "));
}

}  // namespace
}  // namespace tallylite
