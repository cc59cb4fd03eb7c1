#include "tallylite/src/helper/process_mutex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QLockFile>
#include <QtCore/QString>

#include "tallylite/src/helper/log.h"

namespace tallylite {

KAccountProcessMutex::KAccountProcessMutex(const QByteArray& name) {
  const QString path =
      QStringLiteral("%1/%2.lock").arg(QStringLiteral("/tmp"), QString::fromUtf8(name.constData()));
  // QLockFile makes the file with O_CREAT|O_EXCL, so never through a link; the file is made private
  // once it is ours (its contents, the holder's process id and names, are no secret).
  m_lockFile = std::make_unique<QLockFile>(path);
  if (m_lockFile->tryLock(0)) {
    (void)QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return;
  }
  if (m_lockFile->error() != QLockFile::LockFailedError) return;
  // A file another user put there (the folder is shared) would otherwise keep this user's
  // processes from ever being the first.
  struct stat st {};
  const QByteArray nativePath = QFile::encodeName(path);
  if (::lstat(nativePath.constData(), &st) == 0 && st.st_uid != ::geteuid()) {
    KLOG_WARNING(
        QStringLiteral("lock file %1 belongs to user %2, not to this one: ignored").arg(path).arg(st.st_uid));
    return;
  }
  qint64 pid = 0;
  QString hostName, appName;
  // A holder whose record cannot be read still holds the file: it counts as another process.
  if (!m_lockFile->getLockInfo(&pid, &hostName, &appName) || pid != QCoreApplication::applicationPid()) {
    m_isAnotherProcessRunning = true;
  }
}

KAccountProcessMutex::~KAccountProcessMutex() = default;

}  // namespace tallylite
