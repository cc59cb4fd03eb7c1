#include "tallylite/src/ipc/linux/account_ipc_channel_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSysInfo>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"

namespace tallylite {

namespace {

// A stream that never closes an object is dropped rather than kept growing.
constexpr int kMaxEnvelopeBytes = 64 * 1024 * 1024;

QString linuxLockFolder() { return QStringLiteral("/tmp"); }

// A sandbox that hides this user's lock files from its command binds over each one; a lock file
// removed just before (its owner ended) is then made again by the sandbox, as an empty read-only
// file, until the sandbox lets its owner write it. A read-only file cannot be locked for writing,
// so the name could not be taken meanwhile; a lock is never left so. Such a file is removed before
// the lock is tried.
void removeSandboxMountPoint(const QString& lockPath) {
  const QByteArray path = QFile::encodeName(lockPath);
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_size != 0 || (st.st_mode & 07777) != 0444 || st.st_uid != ::geteuid()) return;
  (void)::unlink(path.constData());
}

// The alive marker of the connection id connId, in the process's temporary folder (TMPDIR, else
// /tmp): the processes that share one see each other alive, as they share their sockets there.
QByteArray markerPath(const QString& connId) {
  return QFile::encodeName(QStringLiteral("%1/%2.alive").arg(QDir::tempPath(), connId));
}

// Whether fd is a regular file of this user (the lock folder is shared with other users).
bool isOwnRegularFile(int fd, struct stat* st) {
  return ::fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == ::geteuid();
}

struct flock wholeFileLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

QString lumoConnId(const QString& channelName) {
  static const QString s_lumo = utility::getLumoAppName();
  return QStringLiteral("%1.%2").arg(channelName, s_lumo);
}

// The mount namespace of pid (0: this process), as its /proc link names it ("mnt:[...]").
QByteArray mountNamespace(qint64 pid) {
  const QByteArray path = pid == 0 ? QByteArray("/proc/self/ns/mnt") : "/proc/" + QByteArray::number(pid) + "/ns/mnt";
  char target[128];
  const ssize_t length = ::readlink(path.constData(), target, sizeof(target));
  return length > 0 ? QByteArray(target, static_cast<int>(length)) : QByteArray();
}

// holdLockFile takes the lock file at path where it stands rather than making it anew: a file of
// this user that no live process holds a lock on is free, whatever it holds (a dead holder's, or
// the empty one that a sandbox hiding it left in its place for its owner to write into, which then
// stays hidden from the command). It then holds this process's id, program and host, as the lock
// files of the suite's other processes do.
bool holdLockFile(internal::KAliveMarker& lock, const QByteArray& path) {
  const QByteArray content = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                             QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() + '\n' +
                             QSysInfo::machineHostName().toUtf8() + '\n';
  // A sandbox that ends removes the empty file it left while it is still empty: one removed just
  // after it was taken is taken again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (lock.hold(path.constData()) != internal::KAliveMarker::Hold::Held) return false;
    if (lock.fill(content.constData(), static_cast<size_t>(content.size()))) return true;
    lock.release();
  }
  return false;
}

}  // namespace

const QStringList& officeProcessNames() {
  static const QStringList s_names{QStringLiteral("velooffice"), QStringLiteral("velo"), QStringLiteral("vshow"),
                                   QStringLiteral("vcalc"), QStringLiteral("pdf")};
  return s_names;
}

// ---- internal

QList<QByteArray> internal::KEnvelopeReader::append(const QByteArray& bytes) {
  QList<QByteArray> out;
  m_buffer.append(bytes);
  int start = 0;  // where the piece being read begins
  int i = m_scanned;
  auto emitUpTo = [&](int end) {
    const QByteArray piece = m_buffer.mid(start, end - start).trimmed();
    if (!piece.isEmpty()) out.append(piece);
    start = end;
  };
  while (i < m_buffer.size()) {
    const char c = m_buffer.at(i);
    if (m_depth == 0) {
      if (c == '{') {
        emitUpTo(i);  // stray bytes before the object
        m_depth = 1;
      } else if (c == '\0') {
        emitUpTo(i);
        start = i + 1;
      }
      ++i;
      continue;
    }
    if (m_inString) {
      if (m_escaped) m_escaped = false;
      else if (c == '\\') m_escaped = true;
      else if (c == '"') m_inString = false;
    } else if (c == '"') {
      m_inString = true;
    } else if (c == '{') {
      ++m_depth;
    } else if (c == '}') {
      if (--m_depth == 0) emitUpTo(i + 1);
    }
    ++i;
  }
  if (m_depth == 0) {
    // Stray bytes at the end are a piece of their own only once the next object begins.
    const QByteArray rest = m_buffer.mid(start);
    m_buffer = rest.trimmed().isEmpty() ? QByteArray() : rest;
  } else {
    m_buffer = m_buffer.mid(start);
  }
  m_scanned = m_buffer.size();
  if (m_buffer.size() > kMaxEnvelopeBytes) {
    m_buffer.clear();
    m_scanned = 0;
    m_depth = 0;
    m_inString = m_escaped = false;
  }
  return out;
}

bool internal::isTrustedPeer(qintptr fd) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  if (cred.uid != ::geteuid() || cred.pid <= 0) return false;
  const QByteArray own = mountNamespace(0);
  if (own.isEmpty()) return true;  // no /proc to tell namespaces apart
  return mountNamespace(cred.pid) == own;
}

internal::KAliveMarker::Hold internal::KAliveMarker::hold(const char* path) {
  if (m_fd >= 0) return Hold::Held;
  const size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof(m_path)) return Hold::Failed;
  // A holder that ends removes the file while it still holds it: one opened just before names a
  // file no one finds any longer, and is opened again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return Hold::Failed;
    struct stat opened {};
    if (!isOwnRegularFile(fd, &opened)) {
      ::close(fd);
      return Hold::Failed;
    }
    // The whole-file lock of Qt's lock files as well, which does not see the record lock.
    struct flock lock = wholeFileLock(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return error == EAGAIN || error == EACCES || error == EWOULDBLOCK ? Hold::HeldByAnother : Hold::Failed;
    }
    struct stat named {};
    if (::lstat(path, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      std::memcpy(m_path, path, length + 1);
      m_fd = fd;
      return Hold::Held;
    }
    ::close(fd);
  }
  return Hold::Failed;
}

bool internal::KAliveMarker::fill(const char* content, size_t length) {
  if (m_fd < 0 || ::ftruncate(m_fd, 0) != 0) return false;
  for (size_t done = 0; done < length;) {
    const ssize_t n = ::pwrite(m_fd, content + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  struct stat opened {}, named {};
  return ::fstat(m_fd, &opened) == 0 && ::lstat(m_path, &named) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

void internal::KAliveMarker::release() {
  if (m_fd < 0) return;
  struct stat opened {}, named {};
  if (::fstat(m_fd, &opened) == 0 && ::lstat(m_path, &named) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino) {
    (void)::unlink(m_path);
  }
  ::close(m_fd);
  m_fd = -1;
  m_path[0] = '\0';
}

bool internal::KAliveMarker::isHeldAt(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (isOwnRegularFile(fd, &st)) {
    // Asks without taking anything, so that a probe never keeps the holder from its lock.
    struct flock lock = wholeFileLock(F_WRLCK);
    held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  }
  ::close(fd);
  return held;
}

// ---- KLinuxNotificationProxy

KLinuxNotificationProxy::KLinuxNotificationProxy(const QString& channelName, QObject* parent)
    : KNotificationProxyBase(parent), m_channelName(channelName) {}

KLinuxNotificationProxy::~KLinuxNotificationProxy() {
  // The marker goes first: the name is not free before no one sees this process alive.
  m_marker.release();
  m_lock.release();
  if (m_server != nullptr && m_server->isListening()) {
    QLocalServer::removeServer(m_hostName);
    delete m_server;
    m_server = nullptr;
  }
}

bool KLinuxNotificationProxy::init(const QString& serverName) {
  if (serverName.isEmpty() || m_initialized) return false;
  const QString lockPath = QStringLiteral("%1/%2.lock").arg(linuxLockFolder(), serverName);
  removeSandboxMountPoint(lockPath);
  if (!holdLockFile(m_lock, QFile::encodeName(lockPath))) return false;
  if (m_server == nullptr) m_server = new QLocalServer(this);
  m_hostName = serverName;
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(serverName);
  if (!m_server->listen(serverName)) {
    m_lock.release();
    return false;
  }
  connect(m_server, &QLocalServer::newConnection, this, &KLinuxNotificationProxy::onNewConnection);
  m_initialized = true;
  return true;
}

bool KLinuxNotificationProxy::markChannelSymbol(const QString& name) {
  if (m_marker.isHeld()) return true;
  const QString connId = QStringLiteral("%1.%2").arg(m_channelName, name);
  const QByteArray path = markerPath(connId);
  removeSandboxMountPoint(QFile::decodeName(path));
  switch (m_marker.hold(path.constData())) {
    case internal::KAliveMarker::Hold::Held:
      return true;
    case internal::KAliveMarker::Hold::HeldByAnother:
      KLOG_WARNING(QStringLiteral("alive marker of %1 is held by another process").arg(connId));
      return false;
    case internal::KAliveMarker::Hold::Failed:
      break;
  }
  // The channel still carries messages; the others only do not see it alive.
  KLOG_WARNING(QStringLiteral("alive marker %1 could not be held").arg(QFile::decodeName(path)));
  return true;
}

bool KLinuxNotificationProxy::isChannelSymbolExsit(const QString& name) const {
  return internal::KAliveMarker::isHeldAt(markerPath(QStringLiteral("%1.%2").arg(m_channelName, name)).constData());
}

void KLinuxNotificationProxy::onPostMessageImpl(const QString& target, int type, int id, const QString& content) {
  const QByteArray bytes = envelope(type, id, content);
  QLocalSocket* socket = m_clientSockets.value(target);
  if (socket == nullptr) {
    socket = new QLocalSocket(this);
    m_clientSockets.insert(target, socket);
    connect(socket, &QLocalSocket::readyRead, this, &KLinuxNotificationProxy::onClientProcessData);
    connect(socket, &QLocalSocket::connected, this, [this, socket] { checkPeer(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { m_readers.remove(socket); });
  }
  if (socket->state() != QLocalSocket::ConnectedState && socket->state() != QLocalSocket::ConnectingState) {
    socket->connectToServer(target, QIODevice::ReadWrite);
  }
  if (socket->state() == QLocalSocket::ConnectedState) checkPeer(socket);
  if (socket->state() == QLocalSocket::UnconnectedState) return;  // no server, or not one of ours
  socket->write(bytes);
  socket->flush();
}

void KLinuxNotificationProxy::checkPeer(QLocalSocket* socket) {
  if (socket->state() != QLocalSocket::ConnectedState || internal::isTrustedPeer(socket->socketDescriptor())) {
    return;
  }
  KLOG_WARNING(QStringLiteral("peer of another user or namespace dropped, serverName=%1").arg(socket->serverName()));
  socket->abort();
}

void KLinuxNotificationProxy::onNewConnection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    if (!internal::isTrustedPeer(socket->socketDescriptor())) {
      KLOG_WARNING(
          QStringLiteral("peer of another user or namespace dropped, serverName=%1").arg(m_hostName));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, &KLinuxNotificationProxy::onServerReadyRead);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] { m_readers.remove(socket); });
  }
}

void KLinuxNotificationProxy::onServerReadyRead() {
  if (auto* socket = qobject_cast<QLocalSocket*>(sender())) readEnvelopes(socket);
}

void KLinuxNotificationProxy::onClientProcessData() {
  if (auto* socket = qobject_cast<QLocalSocket*>(sender())) readEnvelopes(socket);
}

void KLinuxNotificationProxy::readEnvelopes(QLocalSocket* socket) {
  const QList<QByteArray> envelopes = m_readers[socket].append(socket->readAll());
  for (const QByteArray& envelope : envelopes) onHandMessageImpl(QString::fromUtf8(envelope));
}

// ---- KAccountIpcChannelLinux

KAccountIpcChannelLinux::KAccountIpcChannelLinux(QObject* parent, const QString& channelName,
                                                 const QString& ipcName)
    : KAccountIpcChannelBase(parent, channelName, ipcName) {}

bool KAccountIpcChannelLinux::create() {
  if (isCreated()) {
    KLOG_WARNING(QStringLiteral("already create"));
    return false;
  }
  const QString ipc = ipcName();
  auto* proxy = new KLinuxNotificationProxy(m_channelName, nullptr);
  if (!proxy->init(connId(ipc)) || !proxy->markChannelSymbol(ipc)) {
    KLOG_INFO(QStringLiteral("createChannel failed, windowName=%1, hostName=%2").arg(ipc, m_channelName));
    delete proxy;
    return false;
  }
  KLOG_INFO(QStringLiteral("createChannel success, windowName=%1, hostName=%2").arg(ipc, m_channelName));
  adoptProxy(proxy);
  return true;
}

bool KAccountIpcChannelLinux::destory() {
  KLOG_INFO(QString());
  closeProxy();
  return true;
}

bool KAccountIpcChannelLinux::send(AccountMessageHeader* message) {
  const std::optional<QString> content = messageContent(Q_FUNC_INFO, message);
  if (!content) return false;
  return QMetaObject::invokeMethod(linuxProxy(), "onPostMessageImpl", Qt::DirectConnection,
                                   Q_ARG(QString, message->cid), Q_ARG(int, message->type),
                                   Q_ARG(int, message->mid), Q_ARG(QString, *content));
}

QStringList KAccountIpcChannelLinux::getConnIds(const QString& name) const {
  if (!isCreated()) return {};
  if (name.isEmpty()) {
    QStringList ids;
    if (isPeerAlive(utility::getLumoAppName())) ids.append(lumoConnId(m_channelName));
    const QString own = QCoreApplication::applicationName();
    for (const QString& office : officeProcessNames()) {
      if (office != own && isPeerAlive(office)) ids.append(connId(office));
    }
    return ids;
  }
  if (name == QCoreApplication::applicationName()) return {};
  if (!isPeerAlive(name)) return {};
  return {connId(name)};
}

bool KAccountIpcChannelLinux::isPeerAlive(const QString& name) const {
  return isCreated() && linuxProxy()->isChannelSymbolExsit(name);
}

QString KAccountIpcChannelLinux::lockFolder() const { return linuxLockFolder(); }

}  // namespace tallylite
