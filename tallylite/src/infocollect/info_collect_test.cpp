#include "tallylite/src/infocollect/info_collect.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QThread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/src/infocollect/info_collect_handler.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/service/kauthorization_service.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace tallylite {
namespace {

// Collected keeps what a collector received, and the threads it ran on.
class Collected {
 public:
  CallbackFunction collector() {
    return [this](const QVariantMap& record) {
      std::lock_guard lock(mu_);
      records_.push_back(record);
      threads_.push_back(QThread::currentThread());
      changed_.notify_all();
    };
  }
  // WaitFor waits until n records came; false when they did not within the bound.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testsupport::kWaitBound, [&] { return records_.size() >= n; });
  }
  std::vector<QVariantMap> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<QThread*> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<QVariantMap> records_;
  std::vector<QThread*> threads_;
};

QVariantMap record(int n) { return {{"eventname", "test"}, {"n", n}}; }

std::vector<int> numbers(const std::vector<QVariantMap>& records) {
  std::vector<int> out;
  for (const QVariantMap& r : records) out.push_back(r.value("n").toInt());
  return out;
}

class InfoCollectHandlerTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"tallylite-infoc-"};
  testing::LoggingKernel kernel{QString::fromStdString(dir.path())};  // for the log lines
  Collected first;
};

TEST_F(InfoCollectHandlerTest, RecordsBeforeTheCollectorComeInOrderAfterTheNextPost) {
  infoc::KInfoCollectHandler handler(nullptr);
  EXPECT_TRUE(handler.postInfoCollect(record(1)));
  EXPECT_TRUE(handler.postInfoCollect(record(2)));
  ASSERT_TRUE(handler.addInfoCollectTask(first.collector()));
  EXPECT_TRUE(handler.postInfoCollect(record(3)));
  ASSERT_TRUE(first.WaitFor(3));
  EXPECT_EQ(numbers(first.records()), (std::vector<int>{1, 2, 3}));
  // Only the first collector is used.
  Collected second;
  EXPECT_FALSE(handler.addInfoCollectTask(second.collector()));
  EXPECT_TRUE(kernel.log.Has("error", " task is not null"));
  EXPECT_FALSE(handler.addInfoCollectTask(CallbackFunction()));
  EXPECT_TRUE(kernel.log.Has("error", " callback is null"));
  // The worker, idle meanwhile, takes later records too.
  for (int n = 4; n <= 50; ++n) EXPECT_TRUE(handler.postInfoCollect(record(n)));
  ASSERT_TRUE(first.WaitFor(50));
  std::vector<int> want;
  for (int n = 1; n <= 50; ++n) want.push_back(n);
  EXPECT_EQ(numbers(first.records()), want);
  EXPECT_TRUE(second.records().empty());
  // All on one thread of the handler's, not the poster's.
  for (QThread* thread : first.threads()) {
    EXPECT_EQ(thread, first.threads().front());
    EXPECT_NE(thread, QThread::currentThread());
  }
  EXPECT_EQ(handler.droppedCount(), 0);
}

TEST_F(InfoCollectHandlerTest, AFullQueueDropsTheOldest) {
  constexpr int kOver = 5;
  auto handler = std::make_unique<infoc::KInfoCollectHandler>(nullptr);
  for (int n = 1; n <= infoc::KInfoCollectHandler::kMaxQueued + kOver; ++n) (void)handler->postInfoCollect(record(n));
  EXPECT_EQ(handler->droppedCount(), kOver);
  EXPECT_TRUE(kernel.log.Has("warning", " info collect queue full, dropping the oldest records"));
  ASSERT_TRUE(handler->addInfoCollectTask(first.collector()));
  (void)handler->postInfoCollect(record(0));
  ASSERT_TRUE(first.WaitFor(infoc::KInfoCollectHandler::kMaxQueued));
  const std::vector<int> got = numbers(first.records());
  EXPECT_EQ(got.front(), kOver + 2);  // one more went for the last post
  EXPECT_EQ(got.back(), 0);
  // Destroyed with its worker waiting for more: stopped and joined.
  handler.reset();
  EXPECT_EQ(first.records().size(), static_cast<size_t>(infoc::KInfoCollectHandler::kMaxQueued));
}

class MonitoringTest : public ::testing::Test {
 protected:
  ~MonitoringTest() override { kernel.reset(); }
  void Start(bool enabled) {
    kernel = std::make_unique<testing::LoggingKernel>(QString::fromStdString(dir.path()),
                                                      QVariantMap{{"account", QVariantMap{{"infoCollect", enabled}}}},
                                                      KAccountKernelOptions{.gateBase = &device.manager()});
    if (IInfoCollectHandler* handler = kernel->kernel()->getInfoCollectHandler()) {
      ASSERT_TRUE(handler->addInfoCollectTask(collected.collector()));
    }
  }

  testsupport::TempDir dir{"tallylite-monitoring-"};
  testing::ScopedFakeDeviceLibrary device;
  Collected collected;
  std::unique_ptr<testing::LoggingKernel> kernel;
};

TEST_F(MonitoringTest, NothingIsPostedWhenMonitoringIsOff) {
  Start(false);
  EXPECT_EQ(kernel->kernel()->getInfoCollectHandler(), nullptr);
  EXPECT_FALSE(infoc::postApiMonitorInfoCollect(true, "login", "apiCall", ""));
  EXPECT_FALSE(infoc::postSignErrInfoCollect("prod", "d"));
  auto request = KNetworkRequestPtr::create("GetUserInfo");
  KNetworkReply reply(nullptr);
  EXPECT_FALSE(infoc::postRpcMonitorInfoCollect(request, &reply, 1, ""));
}

TEST_F(MonitoringTest, RecordsOfTheThreeKinds) {
  Start(true);
  // Not signed in: no session key.
  ASSERT_TRUE(infoc::postApiMonitorInfoCollect(false, "login", "apiCall", "why"));
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7", {{"velo_sid", "VS"}}));
  ASSERT_TRUE(infoc::postApiMonitorInfoCollect(true, "switchAccount", "src", ""));
  ASSERT_TRUE(infoc::postSignErrInfoCollect("prod", "POST|/x|SignFailed"));
  auto request = KNetworkRequestPtr::create("ExchangeLoginInfo");
  request->setUrl(QUrl("https://acct.test/pfx/api/v3/session/app_exchange/SECRET%2Fcode?x=1"));
  request->setSource("upgrade");
  KNetworkReply reply(nullptr);
  ASSERT_TRUE(infoc::postRpcMonitorInfoCollect(request, &reply, 42, "d"));
  ASSERT_TRUE(collected.WaitFor(4));
  const std::vector<QVariantMap> records = collected.records();

  EXPECT_EQ(records[0], (QVariantMap{{"eventname", "apimonitor"},
                                     {"operation", "login"},
                                     {"sidkey", ""},
                                     {"result", "fail"},
                                     {"callsource", "apiCall"},
                                     {"detail", "why"}}));
  EXPECT_EQ(records[1].value("result").toString(), "ok");
  const QStringList sidkey = records[1].value("sidkey").toString().split('|');
  ASSERT_EQ(sidkey.size(), 7) << records[1].value("sidkey").toString().toStdString();
  EXPECT_EQ(sidkey[0], "7");
  EXPECT_EQ(sidkey[1], "2");
  EXPECT_EQ(sidkey[2], QCryptographicHash::hash("VS", QCryptographicHash::Sha1).toBase64());
  EXPECT_EQ(sidkey[3], QCryptographicHash::hash("QS-7", QCryptographicHash::Sha1).toBase64());
  EXPECT_EQ(sidkey[4], "empty");  // no refresh token
  EXPECT_EQ(sidkey[5], QCryptographicHash::hash(kernel->kernel()->getAuthorizationService()->getPublicKey(),
                                                QCryptographicHash::Sha1)
                           .toBase64());
  for (const QString& field : sidkey) EXPECT_FALSE(field.contains("QS-7") || field.contains("VS")) << field.toStdString();

  EXPECT_EQ(records[2], (QVariantMap{{"eventname", "signerror"},
                                     {"result", "fail"},
                                     {"callsource", "prod"},
                                     {"detail", "POST|/x|SignFailed"}}));
  // The exchange code is no part of the record.
  EXPECT_EQ(records[3], (QVariantMap{{"eventname", "rpcmonitor"},
                                     {"host", "acct.test"},
                                     {"api", "/pfx/api/v3/session/app_exchange"},
                                     {"resulttype", "ExchangeLoginInfo"},
                                     {"rpcresult", ""},
                                     {"duration", "42"},
                                     {"httpcode", 0},
                                     {"httpmethod", "ExchangeLoginInfo"},
                                     {"callsource", "upgrade"},
                                     {"detail", "d"}}));
}

}  // namespace
}  // namespace tallylite
