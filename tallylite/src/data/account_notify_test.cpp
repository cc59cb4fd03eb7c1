#include "tallylite/src/data/account_notify.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <memory>

#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

void notifyWrite(const QString& path, const QByteArray& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
  file.write(text);
}

// notifyReplace writes a new file and renames it over path, as a settings write does.
void notifyReplace(const QString& path, const QByteArray& text) {
  const QString next = path + ".new";
  {
    QFile file(next);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
}

class AccountNotifyTest : public ::testing::Test {
 protected:
  AccountNotifyTest() {
    testing::EnsureQtApp();
    notifyWrite(a, "a");
    notifyWrite(b, "b");
  }
  testsupport::TempDir dir{"tallylite-notify-"};
  QString a = QString::fromStdString(dir.Join("a.ini"));
  QString b = QString::fromStdString(dir.Join("b.ini"));
  QObject receiver;
  KAccountNotify notify{nullptr};
  int aCalls = 0, bCalls = 0;
  KAccountNotify::Callback countA = [this] { ++aCalls; };
  KAccountNotify::Callback countB = [this] { ++bCalls; };
};

TEST_F(AccountNotifyTest, RefusedWatches) {
  EXPECT_TRUE(notify.removeWatch(a));  // nothing watched yet
  EXPECT_FALSE(notify.addWatch(a, nullptr, countA));
  EXPECT_FALSE(notify.addWatch(a, &receiver, {}));
  EXPECT_FALSE(notify.addWatch(QString::fromStdString(dir.Join("missing.ini")), &receiver, countA));
  ASSERT_TRUE(notify.addWatch(a, &receiver, countA));
  EXPECT_FALSE(notify.addWatch(a, &receiver, countB));
  notifyWrite(a, "x");
  ASSERT_TRUE(testing::WaitFor([&] { return aCalls > 0; }));
  EXPECT_EQ(bCalls, 0);  // the first callback stays
}

TEST_F(AccountNotifyTest, FileReplacedAgainAndAgainIsStillWatched) {
  ASSERT_TRUE(notify.addWatch(a, &receiver, countA));
  for (int i = 1; i <= 3; ++i) {
    const int before = aCalls;
    notifyReplace(a, QByteArray::number(i));
    ASSERT_TRUE(testing::WaitFor([&] { return aCalls > before; })) << "replacement " << i;
  }
}

TEST_F(AccountNotifyTest, FileGoneAndBackIsWatchedAgain) {
  ASSERT_TRUE(notify.addWatch(a, &receiver, countA));
  ASSERT_TRUE(QFile::remove(a));
  ASSERT_TRUE(testing::WaitFor([&] { return aCalls > 0; }));
  for (const QByteArray& text : {QByteArrayLiteral("back"), QByteArrayLiteral("more")}) {
    const int before = aCalls;
    notifyWrite(a, text);
    ASSERT_TRUE(testing::WaitFor([&] { return aCalls > before; })) << text.toStdString();
  }
}

TEST_F(AccountNotifyTest, RemovedWatchAndDestroyedReceiverEndCallbacks) {
  QObject other;
  ASSERT_TRUE(notify.addWatch(a, &receiver, countA));
  ASSERT_TRUE(notify.addWatch(b, &other, countB));
  EXPECT_TRUE(notify.removeWatch(a));
  notifyWrite(a, "x");
  notifyWrite(b, "x");
  // Changes arrive in order: once b's is seen, a's would have been.
  ASSERT_TRUE(testing::WaitFor([&] { return bCalls > 0; }));
  EXPECT_EQ(aCalls, 0);

  auto gone = std::make_unique<QObject>();
  ASSERT_TRUE(notify.addWatch(a, gone.get(), countA));
  gone.reset();
  EXPECT_TRUE(notify.addWatch(a, &receiver, countA));  // the path is free again
}

}  // namespace
}  // namespace tallylite
