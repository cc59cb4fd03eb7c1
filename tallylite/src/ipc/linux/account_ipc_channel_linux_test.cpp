#include "tallylite/src/ipc/linux/account_ipc_channel_linux.h"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSharedMemory>
#include <QtCore/QSysInfo>
#include <QtNetwork/QLocalSocket>

#include "tallylite/src/helper/utility.h"
#include "tallylite/src/ipc/ipc_testing.h"
#include "tallylite/tallylite_testing.h"

namespace tallylite {
namespace {

using internal::KEnvelopeReader;
using tallylite::testing::RecordingDispatcher;

TEST(EnvelopeReader, CutsTheStreamIntoWholeObjects) {
  struct Case {
    const char* name;
    QList<QByteArray> writes;
    QList<QByteArray> envelopes;
  };
  const Case cases[] = {
      {"one", {"{\"a\":\"1\"}"}, {"{\"a\":\"1\"}"}},
      {"two in one write", {"{\"a\":1}\n{\"b\":{\"c\":2}}"}, {"{\"a\":1}", "{\"b\":{\"c\":2}}"}},
      {"one in two writes", {"{\"a\":", "\"x\"}"}, {"{\"a\":\"x\"}"}},
      {"braces and quotes in strings", {"{\"a\":\"}{\\\"}\"}{\"b\":\"\\\\\"}"},
       {"{\"a\":\"}{\\\"}\"}", "{\"b\":\"\\\\\"}"}},
      {"split inside a string", {"{\"a\":\"}", "\"}"}, {"{\"a\":\"}\"}"}},
      {"stray bytes are a piece of their own", {"junk{\"a\":1}"}, {"junk", "{\"a\":1}"}},
      {"white space and zero bytes between", {QByteArray("{\"a\":1}\n\0 ", 10), "{\"b\":2}"}, {"{\"a\":1}", "{\"b\":2}"}},
  };
  for (const Case& c : cases) {
    KEnvelopeReader reader;
    QList<QByteArray> got;
    for (const QByteArray& write : c.writes) got.append(reader.append(write));
    EXPECT_EQ(got, c.envelopes) << c.name;
  }
}

class LinuxChannelTest : public ::testing::Test {
 protected:
  LinuxChannelTest() {
    tallylite::testing::EnsureQtApp();
    static int counter = 0;
    channelName = QStringLiteral("tlch-%1-%2").arg(::getpid()).arg(++counter);
    ownApp = QCoreApplication::applicationName();
  }
  ~LinuxChannelTest() override { QCoreApplication::setApplicationName(ownApp); }

  // Open makes a channel of this "process" under the application name app.
  std::unique_ptr<KAccountIpcChannelLinux> Open(const QString& app) {
    QCoreApplication::setApplicationName(app);
    auto channel = std::make_unique<KAccountIpcChannelLinux>(nullptr, channelName);
    EXPECT_TRUE(channel->create()) << app.toStdString();
    QCoreApplication::setApplicationName(ownApp);
    return channel;
  }
  QString ConnId(const QString& name) const { return channelName + "." + name; }

  QString channelName;
  QString ownApp;
};

TEST_F(LinuxChannelTest, MessagesReachThePeersDispatcherWithTheSendersId) {
  auto a = Open("A"), b = Open("B");
  RecordingDispatcher received;
  b->setDispatcher(&received);
  EXPECT_EQ(a->getInternalConnId(), ConnId("electronFramework@A"));
  AccountRequestMessage request;
  request.cid = b->getInternalConnId();
  request.mid = 4;
  request.method = "getAppInfo";
  ASSERT_TRUE(a->send(&request));
  ASSERT_TRUE(a->send(&request));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return received.messages.size() == 2; }));
  EXPECT_EQ(received.messages[0].from, a->getInternalConnId());
  EXPECT_EQ(received.messages[0].type, 1);
  AccountRequestMessage decoded;
  decoded.fromByteArray(received.messages[1].bytes);
  EXPECT_EQ(decoded.mid, 4);
  EXPECT_EQ(decoded.method, "getAppInfo");
  EXPECT_FALSE(a->send(nullptr));
}

TEST_F(LinuxChannelTest, JoinedAndSplitEnvelopesArriveOnceEach) {
  auto b = Open("B");
  RecordingDispatcher received;
  b->setDispatcher(&received);
  const auto envelope = [](int n) {
    return QJsonDocument(QJsonObject{{"messageContent", QString("c%1").arg(n)},
                                     {"messageFrom", "peer"},
                                     {"messageId", QString::number(n)},
                                     {"messageType", "2"}})
        .toJson();
  };
  QLocalSocket socket;
  socket.connectToServer(b->getInternalConnId());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(envelope(1) + envelope(2));
  socket.flush();
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return received.messages.size() == 2; }));
  const QByteArray third = envelope(3);
  socket.write(third.left(10));
  socket.flush();
  tallylite::testing::Drain();
  socket.write(third.mid(10));
  socket.flush();
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return received.messages.size() == 3; }));
  tallylite::testing::Drain();
  ASSERT_EQ(received.messages.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received.messages[i].bytes, QByteArray("c") + QByteArray::number(i + 1));
    EXPECT_EQ(received.messages[i].type, 2);
    EXPECT_EQ(received.messages[i].from, "peer");
  }
}

TEST_F(LinuxChannelTest, EnvelopeFieldsAreReadAsDecimalTexts) {
  KLinuxNotificationProxy proxy(channelName, nullptr);
  QList<QList<QVariant>> arrived;
  QObject::connect(&proxy, &KLinuxNotificationProxy::sigMessageArrived,
                   [&](const QString& from, int type, int id, const QString& content) {
                     arrived.append({from, type, id, content});
                   });
  proxy.onHandMessageImpl(R"({"messageId":"12","messageFrom":"f","messageContent":"x"})");
  proxy.onHandMessageImpl("not json");
  ASSERT_EQ(arrived.size(), 2);
  EXPECT_EQ(arrived[0], (QList<QVariant>{"f", 0, 12, "x"}));
  EXPECT_EQ(arrived[1], (QList<QVariant>{"", 0, 0, ""}));
}

TEST_F(LinuxChannelTest, OneProcessPerNameAndStaleFilesOfADeadOneAreTakenOver) {
  auto a = Open("A");
  EXPECT_FALSE(a->create());  // already created
  EXPECT_TRUE(a->isCreated());
  // Another opener of the same name finds the lock held.
  QCoreApplication::setApplicationName("A");
  KAccountIpcChannelLinux second(nullptr, channelName);
  EXPECT_FALSE(second.create());
  EXPECT_FALSE(second.isCreated());
  QCoreApplication::setApplicationName(ownApp);
  EXPECT_TRUE(a->destory());
  EXPECT_FALSE(QFile::exists("/tmp/" + ConnId("electronFramework@A") + ".lock"));

  // A killed process's lock file (its pid gone) and socket file.
  const QString server = ConnId("electronFramework@S");
  QFile lock("/tmp/" + server + ".lock");
  ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  lock.write("2147483000\ntallylite_tests\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  lock.close();
  QFile socketFile(QDir::tempPath() + "/" + server);
  ASSERT_TRUE(socketFile.open(QIODevice::WriteOnly));
  socketFile.close();
  auto s = Open("S");
  EXPECT_TRUE(s->isCreated());
}

// An empty read-only lock file is what a sandbox that hid the lock of an ended process leaves in
// its place: the name is taken at once. An empty writable one is a lock being written: it holds
// the name until it is old.
TEST_F(LinuxChannelTest, AnEmptyReadOnlyLockFileIsTakenOverAndAnEmptyWritableOneIsNot) {
  struct Case {
    const char* app;
    QFileDevice::Permissions mode;
    bool taken;
  };
  const QFileDevice::Permissions readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
  const std::vector<Case> cases = {
      {"R", readOnly, true},
      {"W", readOnly | QFileDevice::WriteOwner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const QString path = "/tmp/" + ConnId(QStringLiteral("electronFramework@") + c.app) + ".lock";
    QFile lock(path);
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();
    ASSERT_TRUE(lock.setPermissions(c.mode));
    QCoreApplication::setApplicationName(c.app);
    KAccountIpcChannelLinux channel(nullptr, channelName);
    EXPECT_EQ(channel.create(), c.taken);
    QCoreApplication::setApplicationName(ownApp);
    if (c.taken) {
      EXPECT_TRUE(channel.destory());
    } else {
      EXPECT_EQ(QFileInfo(path).size(), 0);
      EXPECT_TRUE(QFile::remove(path));
    }
  }
}

// Whether the eight System V segments this test holds at once can be made and attached here (a
// user-mode emulator of another architecture runs out after a couple); the probes are removed
// whatever happens.
bool CanAttachSharedMemory() {
  std::vector<int> ids;
  std::vector<void*> attached;
  bool usable = true;
  for (int i = 0; i < 8 && usable; ++i) {
    const int id = ::shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id < 0) {
      usable = false;
      break;
    }
    ids.push_back(id);
    void* at = ::shmat(id, nullptr, 0);
    usable = at != reinterpret_cast<void*>(-1);
    if (usable) attached.push_back(at);
  }
  for (void* at : attached) (void)::shmdt(at);
  for (int id : ids) (void)::shmctl(id, IPC_RMID, nullptr);
  return usable;
}

TEST_F(LinuxChannelTest, ConnectionIdsFollowTheAliveMarkers) {
  if (!CanAttachSharedMemory()) GTEST_SKIP() << "no System V shared memory to attach here";
  auto a = Open("A"), b = Open("B");
  // The office suite's processes and its second application, alive.
  std::vector<std::unique_ptr<QSharedMemory>> markers;
  for (const char* name : {"pdf", "velo", "lumo", "vcalc"}) {
    markers.push_back(std::make_unique<QSharedMemory>(ConnId(name)));
    ASSERT_TRUE(markers.back()->create(1)) << name << ": " << markers.back()->errorString().toStdString();
  }
  EXPECT_EQ(a->getConnIds(QString()), (QStringList{ConnId("lumo"), ConnId("velo"), ConnId("vcalc"), ConnId("pdf")}));
  // A process named like an office process leaves itself out.
  QCoreApplication::setApplicationName("velo");
  EXPECT_EQ(a->getConnIds(QString()), (QStringList{ConnId("lumo"), ConnId("vcalc"), ConnId("pdf")}));
  EXPECT_TRUE(a->getConnIds(QStringLiteral("velo")).isEmpty());
  QCoreApplication::setApplicationName(ownApp);

  EXPECT_EQ(a->getConnIds(QStringLiteral("electronFramework@B")), QStringList{ConnId("electronFramework@B")});
  EXPECT_EQ(a->getConnIds(QStringList{"electronFramework@B", "nobody", "lumo"}),
            (QStringList{ConnId("electronFramework@B"), ConnId("lumo")}));

  QCoreApplication::setApplicationName("A");
  EXPECT_EQ(a->getElectronAppNames(), QStringList{"B"});
  QCoreApplication::setApplicationName("B");
  EXPECT_EQ(b->getElectronAppNames(), QStringList{"A"});
  QCoreApplication::setApplicationName(ownApp);

  // A lock file whose marker is gone is no live peer.
  QFile lock("/tmp/" + ConnId("electronFramework@Z") + ".lock");
  ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  lock.close();
  b.reset();
  QCoreApplication::setApplicationName("A");
  EXPECT_TRUE(a->getElectronAppNames().isEmpty());
  QCoreApplication::setApplicationName(ownApp);
  EXPECT_TRUE(a->getConnIds(QStringLiteral("electronFramework@B")).isEmpty());
  EXPECT_TRUE(a->getConnIds(QStringLiteral("electronFramework@Z")).isEmpty());
  QFile::remove(lock.fileName());
}

TEST_F(LinuxChannelTest, AnOfficeProcessOpensTheChannelUnderItsBareName) {
  if (!CanAttachSharedMemory()) GTEST_SKIP() << "no System V shared memory to attach here";
  auto a = Open("A");
  QCoreApplication::setApplicationName("velo");
  KAccountIpcChannelLinux office(nullptr, channelName, QStringLiteral("velo"));
  ASSERT_TRUE(office.create());
  QCoreApplication::setApplicationName(ownApp);
  EXPECT_EQ(office.getInternalConnId(), ConnId("velo"));
  EXPECT_EQ(a->getConnIds(QStringList{"velooffice", "velo", "vshow"}), QStringList{ConnId("velo")});
  EXPECT_EQ(a->getConnIds(QString()), QStringList{ConnId("velo")});
  // It is no Electron application.
  QCoreApplication::setApplicationName("A");
  EXPECT_TRUE(a->getElectronAppNames().isEmpty());
  QCoreApplication::setApplicationName(ownApp);

  RecordingDispatcher received;
  office.setDispatcher(&received);
  AccountRequestMessage request;
  request.cid = ConnId("velo");
  request.mid = 9;
  request.method = "getTaskList";
  ASSERT_TRUE(a->send(&request));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return received.messages.size() == 1; }));
  EXPECT_EQ(received.messages[0].from, a->getInternalConnId());
}

TEST_F(LinuxChannelTest, TimeoutIsTakenOnlyAbove1000) {
  KAccountIpcChannelLinux channel(nullptr, channelName);
  channel.setTimeout(1000);
  EXPECT_EQ(channel.timeout(), 1000);
  channel.setTimeout(1001);
  EXPECT_EQ(channel.timeout(), 1001);
  EXPECT_TRUE(channel.getInternalConnId().isEmpty());
  EXPECT_TRUE(channel.getElectronAppNames().isEmpty());
}

TEST(LinuxChannelPeer, ProcessesOfThisUserInThisNamespaceAreTrusted) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(internal::isTrustedPeer(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(internal::isTrustedPeer(-1));
}

}  // namespace
}  // namespace tallylite
