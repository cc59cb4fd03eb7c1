#include "tallylite/src/ipc/linux/account_ipc_channel_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLockFile>
#include <QtCore/QSysInfo>
#include <QtNetwork/QLocalSocket>

#include "tallylite/src/helper/utility.h"
#include "tallylite/src/ipc/ipc_testing.h"
#include "tallylite/tallylite_testing.h"

namespace tallylite {
namespace {

using internal::KAliveMarker;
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

  // Open makes a channel of this "process" under the application name app (and the IPC name ipc,
  // when given).
  std::unique_ptr<KAccountIpcChannelLinux> Open(const QString& app, const QString& ipc = QString()) {
    QCoreApplication::setApplicationName(app);
    auto channel = std::make_unique<KAccountIpcChannelLinux>(nullptr, channelName, ipc);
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
  EXPECT_FALSE(QFile::exists(QDir::tempPath() + "/" + ConnId("electronFramework@A") + ".alive"));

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

// A lock file that no live process holds a lock on is taken where it stands, whatever it holds: the
// empty read-only file that a sandbox hiding the lock of an ended process makes in its place, the
// empty one it then lets the owner write into (taken in place, so that the command still sees
// nothing there), a dead holder's. A Qt lock file's live holder and this channel keep each other
// from the name.
TEST_F(LinuxChannelTest, ALockFileIsTakenUnlessALiveProcessHoldsItsLock) {
  struct Case {
    const char* app;
    QFileDevice::Permissions mode;
    bool inPlace;
  };
  const std::vector<Case> cases = {
      {"R", QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther, false},
      {"W", QFileDevice::ReadOwner | QFileDevice::WriteOwner, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const QString path = "/tmp/" + ConnId(QStringLiteral("electronFramework@") + c.app) + ".lock";
    QFile lock(path);
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();
    ASSERT_TRUE(lock.setPermissions(c.mode));
    struct stat made {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &made), 0);
    QCoreApplication::setApplicationName(c.app);
    KAccountIpcChannelLinux channel(nullptr, channelName);
    EXPECT_TRUE(channel.create());
    QCoreApplication::setApplicationName(ownApp);
    struct stat held {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &held), 0);
    if (c.inPlace) {
      EXPECT_EQ(held.st_ino, made.st_ino);
    }
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    EXPECT_TRUE(lock.readAll().startsWith(QByteArray::number(::getpid()) + "\n"));
    lock.close();
    // Qt's lock file finds the name held.
    EXPECT_FALSE(QLockFile(path).tryLock(0));
    EXPECT_TRUE(channel.destory());
    EXPECT_FALSE(QFile::exists(path));
  }

  const QString path = "/tmp/" + ConnId("electronFramework@Q") + ".lock";
  QLockFile qt(path);
  ASSERT_TRUE(qt.tryLock(0));
  QCoreApplication::setApplicationName("Q");
  KAccountIpcChannelLinux channel(nullptr, channelName);
  EXPECT_FALSE(channel.create());
  qt.unlock();
  EXPECT_TRUE(channel.create());
  QCoreApplication::setApplicationName(ownApp);
  EXPECT_TRUE(channel.destory());
}

TEST_F(LinuxChannelTest, ConnectionIdsFollowTheAliveMarkers) {
  auto a = Open("A"), b = Open("B");
  // The office suite's processes and its second application, alive.
  std::vector<std::unique_ptr<KAccountIpcChannelLinux>> office;
  for (const char* name : {"pdf", "velo", "lumo", "vcalc"}) office.push_back(Open(name, name));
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

// ForkedHolder is another process that holds the alive marker at a path until it is killed: a
// forked child that makes only system calls. Every wait on it is bounded.
class ForkedHolder {
 public:
  explicit ForkedHolder(const QByteArray& path) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      KAliveMarker marker;
      const char held = marker.hold(path.constData()) == KAliveMarker::Hold::Held ? 'y' : 'n';
      (void)::write(ready[1], &held, 1);
      char byte;
      (void)::read(hold[0], &byte, 1);  // until the test ends, however it ends
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ > 0) {
      struct pollfd fd {ready[0], POLLIN, 0};
      const int bound = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kWaitBound).count());
      char held = 'n';
      held_ = ::poll(&fd, 1, bound) == 1 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    }
    ::close(ready[0]);
  }
  ~ForkedHolder() {
    Kill();
    if (hold_ >= 0) ::close(hold_);
  }
  ForkedHolder(const ForkedHolder&) = delete;
  ForkedHolder& operator=(const ForkedHolder&) = delete;

  bool Held() const { return held_; }
  pid_t Pid() const { return pid_; }
  // Kill ends it with SIGKILL and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool held_ = false;
};

class AliveMarkerTest : public ::testing::Test {
 protected:
  AliveMarkerTest() : path(QFile::encodeName(QDir::tempPath()) + "/tlmark-" + QByteArray::number(::getpid())) {}
  ~AliveMarkerTest() override {
    (void)::unlink(path.constData());
    (void)::unlink(target.constData());
    (void)::rmdir(path.constData());
  }
  QByteArray path;
  QByteArray target = path + ".target";
};

TEST_F(AliveMarkerTest, AnotherProcessHoldsItWhileItLivesAndSigkillFreesIt) {
  ForkedHolder other(path);
  ASSERT_TRUE(other.Held());
  EXPECT_TRUE(KAliveMarker::isHeldAt(path.constData()));
  KAliveMarker mine;
  EXPECT_EQ(mine.hold(path.constData()), KAliveMarker::Hold::HeldByAnother);
  EXPECT_FALSE(mine.isHeld());

  other.Kill();
  EXPECT_FALSE(KAliveMarker::isHeldAt(path.constData()));  // the file stays, the lock does not
  ASSERT_EQ(mine.hold(path.constData()), KAliveMarker::Hold::Held);
  EXPECT_TRUE(KAliveMarker::isHeldAt(path.constData()));  // this process's own probe sees it too
  KAliveMarker second;
  EXPECT_EQ(second.hold(path.constData()), KAliveMarker::Hold::HeldByAnother);
  mine.release();
  EXPECT_FALSE(KAliveMarker::isHeldAt(path.constData()));
  struct stat st {};
  EXPECT_NE(::lstat(path.constData(), &st), 0) << "a released marker is removed";
}

TEST_F(AliveMarkerTest, OnlyARegularFileOfItsOwnIsTakenOrSeen) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a link to a held marker",
       [&] {
         ASSERT_EQ(::symlink(target.constData(), path.constData()), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(::mkdir(path.constData(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForkedHolder holder(target);
    ASSERT_TRUE(holder.Held());
    c.make();
    EXPECT_FALSE(KAliveMarker::isHeldAt(path.constData()));
    KAliveMarker marker;
    EXPECT_EQ(marker.hold(path.constData()), KAliveMarker::Hold::Failed);
    EXPECT_TRUE(KAliveMarker::isHeldAt(target.constData())) << "the target is left alone";
    (void)::unlink(path.constData());
    (void)::rmdir(path.constData());
  }
}

// A process of the suite killed while it held its name (its lock file and marker file stay): while it
// lives the name is its and it is seen alive; once killed the next create takes the name.
TEST_F(LinuxChannelTest, AKilledHolderOfANameKeepsNoOneFromItAndALiveOneIsSeen) {
  auto a = Open("A");
  const QString ipc = QStringLiteral("electronFramework@S");
  ForkedHolder holder(QFile::encodeName(QDir::tempPath() + "/" + ConnId(ipc) + ".alive"));
  ASSERT_TRUE(holder.Held());
  QFile lock("/tmp/" + ConnId(ipc) + ".lock");
  ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  lock.write(QByteArray::number(holder.Pid()) + "\ntallylite_tests\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  lock.close();

  EXPECT_EQ(a->getConnIds(ipc), QStringList{ConnId(ipc)});
  QCoreApplication::setApplicationName("A");
  EXPECT_EQ(a->getElectronAppNames(), QStringList{"S"});
  QCoreApplication::setApplicationName("S");
  KAccountIpcChannelLinux twin(nullptr, channelName);
  EXPECT_FALSE(twin.create());
  QCoreApplication::setApplicationName(ownApp);

  holder.Kill();
  EXPECT_TRUE(a->getConnIds(ipc).isEmpty());
  auto s = Open("S");
  ASSERT_TRUE(s->isCreated());
  EXPECT_EQ(a->getConnIds(ipc), QStringList{ConnId(ipc)});
  RecordingDispatcher received;
  s->setDispatcher(&received);
  AccountRequestMessage request;
  request.cid = ConnId(ipc);
  request.method = "getAppInfo";
  ASSERT_TRUE(a->send(&request));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return received.messages.size() == 1; }));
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
