#include "tallylite/src/helper/process_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSysInfo>
#include <memory>

#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

// mutexName is a lock name of this test process alone.
QByteArray mutexName(const char* what) {
  return QStringLiteral("tallylite-test-%1-%2").arg(::getpid()).arg(QString::fromLatin1(what)).toUtf8();
}

QString mutexPath(const QByteArray& name) {
  return QStringLiteral("/tmp/") + QString::fromUtf8(name) + ".lock";
}

TEST(ProcessMutex, HeldUntilDestroyedAndPrivate) {
  testing::EnsureQtApp();
  const QByteArray name = mutexName("held");
  {
    KAccountProcessMutex first(name);
    EXPECT_FALSE(first.isAnotherProcessRunning());
    ASSERT_TRUE(QFileInfo::exists(mutexPath(name)));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(mutexPath(name)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same name a second time in this process is no other process.
    KAccountProcessMutex second(name);
    EXPECT_FALSE(second.isAnotherProcessRunning());
  }
  EXPECT_FALSE(QFileInfo::exists(mutexPath(name)));
}

TEST(ProcessMutex, NameIsReadUpToItsFirstZeroByte) {
  testing::EnsureQtApp();
  const QByteArray name = mutexName("zero");
  KAccountProcessMutex mutex(name + QByteArray("\0tail", 5));
  EXPECT_TRUE(QFileInfo::exists(mutexPath(name)));
}

TEST(ProcessMutex, NameIntoAMissingFolderIsNoOtherProcess) {
  testing::EnsureQtApp();
  const QByteArray name = mutexName("missing") + "/below";
  KAccountProcessMutex mutex(name);
  EXPECT_FALSE(mutex.isAnotherProcessRunning());
  EXPECT_FALSE(QFileInfo::exists(mutexPath(name)));
}

TEST(ProcessMutex, LockLeftByAProcessThatEndedIsTakenOver) {
  testing::EnsureQtApp();
  const QByteArray name = mutexName("stale");
  {
    QFile file(mutexPath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The holder's record: a process id no process has (above the kernel's largest), this host.
    file.write("2147483000\ntallylite-test\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  }
  {
    KAccountProcessMutex mutex(name);
    EXPECT_FALSE(mutex.isAnotherProcessRunning());
  }
  EXPECT_FALSE(QFileInfo::exists(mutexPath(name)));
}

TEST(ProcessMutex, LockFileOfAnotherUserIsIgnoredAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  testsupport::TempDir dir("tallylite-mutex-");
  testing::LoggingKernel kernel(QString::fromStdString(dir.path()));
  const QByteArray name = mutexName("foreign");
  {
    QFile file(mutexPath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A living holder: the parent process, under its own program name.
    const QString exe =
        QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(::getppid()))).fileName();
    file.write(QByteArray::number(::getppid()) + "\n" + exe.toUtf8() + "\n" +
               QSysInfo::machineHostName().toUtf8() + "\n");
  }
  ASSERT_EQ(::chown(QFile::encodeName(mutexPath(name)).constData(), 65534, 65534), 0);
  {
    KAccountProcessMutex mutex(name);
    EXPECT_FALSE(mutex.isAnotherProcessRunning());
  }
  EXPECT_TRUE(kernel.log.Has("warning", "lock file " + mutexPath(name).toStdString() +
                                            " belongs to user 65534, not to this one: ignored"));
  EXPECT_TRUE(QFile::remove(mutexPath(name)));
}

}  // namespace
}  // namespace tallylite
