#include "tallylite/src/ipc/mac/account_ipc_channel_mac.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include "tallylite/src/ipc/ipc_testing.h"
#include "tallylite/src/ipc/mac/notification_center.h"
#include "tallylite/tallylite_testing.h"

namespace tallylite {
namespace {

class MacChannelTest : public ::testing::Test {
 protected:
  MacChannelTest() {
    tallylite::testing::EnsureQtApp();
    static int counter = 0;
    channelName = QStringLiteral("tlmac-%1-%2").arg(::getpid()).arg(++counter);
    ownApp = QCoreApplication::applicationName();
  }
  ~MacChannelTest() override {
    QCoreApplication::setApplicationName(ownApp);
    mac::setRunningApplications({});
    for (const QString& file : QDir(QDir::tempPath()).entryList({channelName + ".*.lock"}, QDir::Files)) {
      QFile::remove(QDir::tempPath() + "/" + file);
    }
  }
  std::unique_ptr<KAccountIpcChannelMac> Open(const QString& app) {
    QCoreApplication::setApplicationName(app);
    auto channel = std::make_unique<KAccountIpcChannelMac>(nullptr, channelName);
    EXPECT_TRUE(channel->create());
    QCoreApplication::setApplicationName(ownApp);
    return channel;
  }
  // Hold takes the lock of name as a live process of the suite would.
  void Hold(const QString& name) {
    auto file = std::make_unique<QFile>(QDir::tempPath() + "/" + channelName + "." + name + ".lock");
    ASSERT_TRUE(file->open(QIODevice::WriteOnly));
    ASSERT_EQ(::flock(file->handle(), LOCK_EX | LOCK_NB), 0);
    held.push_back(std::move(file));
  }
  QString ConnId(const QString& name) const { return channelName + "." + name; }

  QString channelName, ownApp;
  std::vector<std::unique_ptr<QFile>> held;
};

TEST_F(MacChannelTest, NotificationsCarryEnvelopesToTheTargetsHostName) {
  auto a = Open("A"), b = Open("B");
  tallylite::testing::RecordingDispatcher received;
  b->setDispatcher(&received);
  EXPECT_EQ(a->getInternalConnId(), ConnId("electronFramework@A"));
  AccountResponeMessage answer;
  answer.cid = b->getInternalConnId();
  answer.mid = -3;
  answer.resultMap = {{"result", "ok"}};
  ASSERT_TRUE(a->send(&answer));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return received.messages.size() == 1; }));
  EXPECT_EQ(received.messages[0].from, a->getInternalConnId());
  EXPECT_EQ(received.messages[0].type, 2);
  AccountResponeMessage decoded;
  decoded.fromByteArray(received.messages[0].bytes);
  EXPECT_EQ(decoded.mid, -3);
  // To an application that does not run: taken, and nothing arrives.
  answer.cid = ConnId("electronFramework@Nobody");
  EXPECT_TRUE(a->send(&answer));
  tallylite::testing::Drain();
  EXPECT_EQ(received.messages.size(), 1);
  EXPECT_FALSE(a->create());
  EXPECT_TRUE(b->destory());
  EXPECT_FALSE(b->send(&answer));
}

TEST_F(MacChannelTest, EnvelopeIsIndentedJsonOfFourTexts) {
  KMacNotificationProxy proxy;
  ASSERT_TRUE(proxy.init(ConnId("from")));
  EXPECT_FALSE(proxy.init(ConnId("again")));
  QString posted;
  mac::KMacNotificationWrapper target(ConnId("to"), [&posted](const QString& text) { posted = text; });
  proxy.onPostMessageImpl(ConnId("to"), 1, 12, "content");
  EXPECT_EQ(posted, QStringLiteral("{\n    \"messageContent\": \"content\",\n    \"messageFrom\": \"%1\",\n"
                                   "    \"messageId\": \"12\",\n    \"messageType\": \"1\"\n}\n")
                        .arg(ConnId("from")));
  QList<QList<QVariant>> arrived;
  QObject::connect(&proxy, &KMacNotificationProxy::sigMessageArrived,
                   [&](const QString& from, int type, int id, const QString& content) {
                     arrived.append({from, type, id, content});
                   });
  proxy.onHandMessageImpl(R"({"messageId":"12","messageFrom":"f"})");
  ASSERT_EQ(arrived.size(), 1);
  EXPECT_EQ(arrived[0], (QList<QVariant>{"f", 0, 12, ""}));
}

TEST_F(MacChannelTest, ConnectionIdsFollowLocksAndTheRunningSuite) {
  auto a = Open("A"), b = Open("B");
  // The broadcast set looks at the lock files only.
  EXPECT_TRUE(a->getConnIds(QString()).isEmpty());
  Hold("velooffice");
  Hold("lumo");
  EXPECT_EQ(a->getConnIds(QString()), (QStringList{ConnId("lumo"), ConnId("velooffice")}));
  // The suite's names need a running application of the suite.
  EXPECT_TRUE(a->getConnIds(QStringLiteral("lumo")).isEmpty());
  mac::setRunningApplications({{"com.other.app", false}, {"com.velooffice.writer", true}});
  EXPECT_TRUE(a->getConnIds(QStringLiteral("velooffice")).isEmpty());
  mac::setRunningApplications({{"com.velooffice.writer", false}});
  EXPECT_EQ(a->getConnIds(QStringList{"lumo", "velooffice", "other"}), (QStringList{ConnId("lumo"), ConnId("velooffice")}));

  EXPECT_EQ(a->getConnIds(QStringLiteral("electronFramework@B")), QStringList{ConnId("electronFramework@B")});
  QCoreApplication::setApplicationName("A");
  EXPECT_EQ(a->getElectronAppNames(), QStringList{"B"});
  QCoreApplication::setApplicationName(ownApp);
  // A lock file nobody holds is no live peer.
  EXPECT_TRUE(b->destory());
  EXPECT_TRUE(QFile::exists(QDir::tempPath() + "/" + ConnId("electronFramework@B") + ".lock"));
  EXPECT_TRUE(a->getConnIds(QStringLiteral("electronFramework@B")).isEmpty());
  QCoreApplication::setApplicationName("A");
  EXPECT_TRUE(a->getElectronAppNames().isEmpty());
  QCoreApplication::setApplicationName(ownApp);

  a->setTimeout(1000);
  EXPECT_EQ(a->timeout(), 1000);
  a->setTimeout(1001);
  EXPECT_EQ(a->timeout(), 1001);
}

}  // namespace
}  // namespace tallylite
