#include "tallylite/src/ipc/linux/account_ipc_channel_linux.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLockFile>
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
// file, and stays for the command's life. An empty lock file counts as one its owner is still
// writing for 30 s, so the name could not be taken meanwhile. A lock is never written so: it is
// made writable and filled at once. Such a file is removed before the lock is tried.
void removeSandboxMountPoint(const QString& lockPath) {
  const QByteArray path = QFile::encodeName(lockPath);
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_size != 0 || (st.st_mode & 07777) != 0444 || st.st_uid != ::geteuid()) return;
  (void)::unlink(path.constData());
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

// ---- KLinuxNotificationProxy

KLinuxNotificationProxy::KLinuxNotificationProxy(const QString& channelName, QObject* parent)
    : KNotificationProxyBase(parent), m_channelName(channelName) {}

KLinuxNotificationProxy::~KLinuxNotificationProxy() {
  if (m_lock != nullptr) {
    m_lock->unlock();
    delete m_lock;
    m_lock = nullptr;
  }
  if (m_server != nullptr && m_server->isListening()) {
    QLocalServer::removeServer(m_hostName);
    delete m_server;
    m_server = nullptr;
  }
  // The marker detaches as it is destroyed, which removes the segment when no one else holds it.
}

bool KLinuxNotificationProxy::init(const QString& serverName) {
  if (serverName.isEmpty() || m_initialized) return false;
  const QString lockPath = QStringLiteral("%1/%2.lock").arg(linuxLockFolder(), serverName);
  if (m_lock == nullptr) m_lock = new QLockFile(lockPath);
  removeSandboxMountPoint(lockPath);
  if (!m_lock->tryLock(0)) return false;
  if (m_server == nullptr) m_server = new QLocalServer(this);
  m_hostName = serverName;
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(serverName);
  if (!m_server->listen(serverName)) {
    m_lock->unlock();
    return false;
  }
  connect(m_server, &QLocalServer::newConnection, this, &KLinuxNotificationProxy::onNewConnection);
  m_initialized = true;
  return true;
}

void KLinuxNotificationProxy::markChannelSymbol(const QString& name) {
  if (m_marker.isAttached()) return;
  const QString key = QStringLiteral("%1.%2").arg(m_channelName, name);
  {
    // Detached as it goes: the last detach of a segment whose creator is gone removes it.
    QSharedMemory stale(key);
    (void)stale.attach(QSharedMemory::ReadWrite);
  }
  m_marker.setKey(key);
  (void)m_marker.create(1, QSharedMemory::ReadWrite);
}

bool KLinuxNotificationProxy::isChannelSymbolExsit(const QString& name) const {
  const QString key = QStringLiteral("%1.%2").arg(m_channelName, name);
  {
    // Detached as it goes, clearing a segment whose creator is gone.
    QSharedMemory stale(key);
    (void)stale.attach(QSharedMemory::ReadOnly);
  }
  QSharedMemory probe(key);
  return probe.attach(QSharedMemory::ReadOnly);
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
  if (!proxy->init(connId(ipc))) {
    KLOG_INFO(QStringLiteral("createChannel failed, windowName=%1, hostName=%2").arg(ipc, m_channelName));
    delete proxy;
    return false;
  }
  KLOG_INFO(QStringLiteral("createChannel success, windowName=%1, hostName=%2").arg(ipc, m_channelName));
  adoptProxy(proxy);
  proxy->markChannelSymbol(ipc);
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
