#include "tallylite/src/ipc/linux/account_ipc_channel_linux.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLockFile>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"

namespace tallylite {

namespace {

// A stream that never closes an object is dropped rather than kept growing.
constexpr int kMaxEnvelopeBytes = 64 * 1024 * 1024;

QString lockFolder() { return QStringLiteral("/tmp"); }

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
    : QObject(parent), m_channelName(channelName) {}

KLinuxNotificationProxy::~KLinuxNotificationProxy() {
  if (m_lock != nullptr) {
    m_lock->unlock();
    delete m_lock;
    m_lock = nullptr;
  }
  if (m_server != nullptr && m_server->isListening()) {
    QLocalServer::removeServer(m_serverName);
    delete m_server;
    m_server = nullptr;
  }
  // The marker detaches as it is destroyed, which removes the segment when no one else holds it.
}

bool KLinuxNotificationProxy::init(const QString& serverName) {
  if (serverName.isEmpty() || m_initialized) return false;
  const QString lockPath = QStringLiteral("%1/%2.lock").arg(lockFolder(), serverName);
  if (m_lock == nullptr) m_lock = new QLockFile(lockPath);
  removeSandboxMountPoint(lockPath);
  if (!m_lock->tryLock(0)) return false;
  if (m_server == nullptr) m_server = new QLocalServer(this);
  m_serverName = serverName;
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
  const QJsonObject envelope{{QStringLiteral("messageContent"), content},
                             {QStringLiteral("messageFrom"), m_serverName},
                             {QStringLiteral("messageId"), QString::number(id)},
                             {QStringLiteral("messageType"), QString::number(type)}};
  const QByteArray bytes = QJsonDocument(envelope).toJson();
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

void KLinuxNotificationProxy::onHandMessageImpl(const QString& text) {
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
  const QJsonObject envelope = document.isObject() ? document.object() : QJsonObject();
  const int id = envelope.value(QStringLiteral("messageId")).toString().toInt();
  const int type = envelope.value(QStringLiteral("messageType")).toString().toInt();
  emit sigMessageArrived(envelope.value(QStringLiteral("messageFrom")).toString(), type, id,
                         envelope.value(QStringLiteral("messageContent")).toString());
}

void KLinuxNotificationProxy::onNewConnection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    if (!internal::isTrustedPeer(socket->socketDescriptor())) {
      KLOG_WARNING(QStringLiteral("peer of another user or namespace dropped, serverName=%1").arg(m_serverName));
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

KAccountIpcChannelLinux::KAccountIpcChannelLinux(QObject* parent, const QString& channelName, const QString& ipcName)
    : IAccountChannel(parent), m_channelName(channelName), m_ipcName(ipcName) {}

QString KAccountIpcChannelLinux::ipcName() const { return m_ipcName.isEmpty() ? utility::getIpcName() : m_ipcName; }

KAccountIpcChannelLinux::~KAccountIpcChannelLinux() {
  delete m_notificationProxy;
  m_notificationProxy = nullptr;
}

bool KAccountIpcChannelLinux::isCreated() const { return m_notificationProxy != nullptr; }

bool KAccountIpcChannelLinux::create() {
  if (m_notificationProxy != nullptr) {
    KLOG_WARNING(QStringLiteral("already create"));
    return false;
  }
  const QString ipc = ipcName();
  const QString server = QStringLiteral("%1.%2").arg(m_channelName, ipc);
  m_notificationProxy = new KLinuxNotificationProxy(m_channelName, nullptr);
  if (m_notificationProxy->init(server)) {
    KLOG_INFO(QStringLiteral("createChannel success, windowName=%1, hostName=%2").arg(ipc, m_channelName));
    connect(m_notificationProxy, &KLinuxNotificationProxy::sigMessageArrived, this,
            &KAccountIpcChannelLinux::onHandleMessage);
    m_notificationProxy->markChannelSymbol(ipc);
    return true;
  }
  KLOG_INFO(QStringLiteral("createChannel failed, windowName=%1, hostName=%2").arg(ipc, m_channelName));
  delete m_notificationProxy;
  m_notificationProxy = nullptr;
  return false;
}

bool KAccountIpcChannelLinux::destory() {
  KLOG_INFO(QString());
  delete m_notificationProxy;
  m_notificationProxy = nullptr;
  return true;
}

bool KAccountIpcChannelLinux::send(AccountMessageHeader* message) {
  if (message == nullptr) {
    KLOG_INFO(QStringLiteral("header is nullptr!"));
    return false;
  }
  if (m_notificationProxy == nullptr) {
    KLOG_INFO(QStringLiteral("m_notificationProxy is nullptr!"));
    return false;
  }
  const QString content = QString::fromUtf8(message->toByteArray().constData());
  return QMetaObject::invokeMethod(m_notificationProxy, "onPostMessageImpl", Qt::DirectConnection,
                                   Q_ARG(QString, message->cid), Q_ARG(int, message->type),
                                   Q_ARG(int, message->mid), Q_ARG(QString, content));
}

QStringList KAccountIpcChannelLinux::getConnIds(const QString& name) const {
  if (m_notificationProxy == nullptr) return {};
  if (name.isEmpty()) {
    QStringList ids;
    if (m_notificationProxy->isChannelSymbolExsit(utility::getLumoAppName())) ids.append(lumoConnId(m_channelName));
    const QString own = QCoreApplication::applicationName();
    for (const QString& office : officeProcessNames()) {
      if (office != own && m_notificationProxy->isChannelSymbolExsit(office)) {
        ids.append(QStringLiteral("%1.%2").arg(m_channelName, office));
      }
    }
    return ids;
  }
  if (name == QCoreApplication::applicationName()) return {};
  if (!m_notificationProxy->isChannelSymbolExsit(name)) return {};
  return {QStringLiteral("%1.%2").arg(m_channelName, name)};
}

QStringList KAccountIpcChannelLinux::getConnIds(const QStringList& names) const {
  QStringList ids;
  for (const QString& name : names) ids.append(getConnIds(name));
  return ids;
}

QString KAccountIpcChannelLinux::getInternalConnId() const {
  return m_notificationProxy != nullptr ? m_notificationProxy->serverName() : QString();
}

QStringList KAccountIpcChannelLinux::getElectronAppNames() const {
  if (m_notificationProxy == nullptr) return {};
  const QString prefix = utility::getIpcNamePrefix();
  const QString own = ipcName();
  const QStringList files = QDir(lockFolder()).entryList({QStringLiteral("%1.%2*.lock").arg(m_channelName, prefix)},
                                                         QDir::Files | QDir::Hidden, QDir::Unsorted);
  QStringList names;
  for (const QString& file : files) {
    const QString name = file.mid(m_channelName.size() + 1).chopped(5);
    if (!name.startsWith(prefix) || name == own || !m_notificationProxy->isChannelSymbolExsit(name)) continue;
    names.append(name.mid(prefix.size()));
  }
  return names;
}

void KAccountIpcChannelLinux::setTimeout(int ms) {
  if (ms > 1000) m_timeout = ms;
}

void KAccountIpcChannelLinux::setDispatcher(IMessageDispatcher* dispatcher) { m_dispatcher = dispatcher; }

void KAccountIpcChannelLinux::onHandleMessage(const QString& from, int type, int, const QString& content) {
  if (m_dispatcher != nullptr) m_dispatcher->onMessage(from, type, content.toUtf8());
}

}  // namespace tallylite
