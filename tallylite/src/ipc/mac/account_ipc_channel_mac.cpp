#include "tallylite/src/ipc/mac/account_ipc_channel_mac.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"
#include "tallylite/src/ipc/mac/notification_center.h"

#ifndef TALLYLITE_OFFICE_BUNDLE_PREFIX
#error "TALLYLITE_OFFICE_BUNDLE_PREFIX is set by the build"
#endif

namespace tallylite {

namespace {

QString macLockFile(const QString& channelName, const QString& name) {
  return QStringLiteral("%1/%2.%3.lock").arg(QDir::tempPath(), channelName, name);
}

QString macAppConnId(const QString& channelName, const QString& appName) {
  return QStringLiteral("%1.%2").arg(channelName, appName);
}

}  // namespace

bool isMacVeloOfficeRunning() {
  const QString prefix = QStringLiteral(TALLYLITE_OFFICE_BUNDLE_PREFIX);
  const QList<mac::RunningApplication> apps = mac::runningApplications();
  QString matched;
  for (const mac::RunningApplication& app : apps) {
    if (app.terminated) continue;
    if (!app.bundleIdentifier.isEmpty() && app.bundleIdentifier.startsWith(prefix)) {
      matched = app.bundleIdentifier;
      break;
    }
  }
  const bool running = !matched.isEmpty();
  zlog::writeInfo(zlog::line("bool isVeloOfficeBundleIdentifierRunning()",
                             QStringLiteral("velooffice precheck running=%1 appCount=%2 matchedBundleId=%3")
                                 .arg(running ? 1 : 0)
                                 .arg(apps.size())
                                 .arg(running ? matched : QStringLiteral("(none)"))));
  return running;
}

// ---- KMacNotificationProxy

KMacNotificationProxy::KMacNotificationProxy() : QObject(nullptr) {}

KMacNotificationProxy::~KMacNotificationProxy() = default;

bool KMacNotificationProxy::init(const QString& hostName) {
  if (m_wrapper || hostName.isEmpty()) return false;
  m_hostName = hostName;
  QPointer<KMacNotificationProxy> self(this);
  m_wrapper = std::make_unique<mac::KMacNotificationWrapper>(hostName, [self](const QString& text) {
    if (self) QMetaObject::invokeMethod(self, "onHandMessageImpl", Qt::QueuedConnection, Q_ARG(QString, text));
  });
  return true;
}

bool KMacNotificationProxy::postMessage(const QString& target, int type, int id, const QString& content) {
  if (!m_wrapper) return false;
  return QMetaObject::invokeMethod(this, "onPostMessageImpl", Qt::QueuedConnection, Q_ARG(QString, target),
                                   Q_ARG(int, type), Q_ARG(int, id), Q_ARG(QString, content));
}

void KMacNotificationProxy::onPostMessageImpl(const QString& target, int type, int id, const QString& content) {
  if (!m_wrapper) return;
  const QJsonObject envelope{{QStringLiteral("messageContent"), content},
                             {QStringLiteral("messageFrom"), m_hostName},
                             {QStringLiteral("messageId"), QString::number(id)},
                             {QStringLiteral("messageType"), QString::number(type)}};
  const QByteArray text = QJsonDocument(envelope).toJson();
  m_wrapper->postMessage(target, QString::fromUtf8(text.constData()));
}

void KMacNotificationProxy::onHandMessageImpl(const QString& text) {
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
  const QJsonObject envelope = document.isObject() ? document.object() : QJsonObject();
  emit sigMessageArrived(envelope.value(QStringLiteral("messageFrom")).toString(),
                         envelope.value(QStringLiteral("messageType")).toString().toInt(),
                         envelope.value(QStringLiteral("messageId")).toString().toInt(),
                         envelope.value(QStringLiteral("messageContent")).toString());
}

// ---- KAccountIpcChannelMac

KAccountIpcChannelMac::KAccountIpcChannelMac(QObject* parent, const QString& name)
    : IAccountChannel(parent), m_channelName(name) {}

KAccountIpcChannelMac::~KAccountIpcChannelMac() {
  delete m_notificationProxy;
  m_notificationProxy = nullptr;
  closeLock();
}

void KAccountIpcChannelMac::closeLock() {
  if (m_lockFd >= 0) {
    ::close(m_lockFd);
    m_lockFd = -1;
  }
}

bool KAccountIpcChannelMac::isCreated() const { return m_notificationProxy != nullptr; }

bool KAccountIpcChannelMac::create() {
  if (m_notificationProxy != nullptr) {
    KLOG_WARNING(QStringLiteral("already create"));
    return false;
  }
  const QString host = macAppConnId(m_channelName, utility::getIpcName());
  m_notificationProxy = new KMacNotificationProxy();
  if (m_notificationProxy->init(host)) {
    KLOG_INFO(QStringLiteral("createChannel success, channelName=%1, hostName=%2").arg(host, m_channelName));
    connect(m_notificationProxy, &KMacNotificationProxy::sigMessageArrived, this,
            &KAccountIpcChannelMac::onHandleMessage);
    _markChannelSymbol(utility::getIpcName());
    return true;
  }
  KLOG_INFO(QStringLiteral("createChannel failed, channelName=%1, hostName=%2").arg(host, m_channelName));
  delete m_notificationProxy;
  m_notificationProxy = nullptr;
  return false;
}

bool KAccountIpcChannelMac::destory() {
  KLOG_INFO(QString());
  if (m_notificationProxy != nullptr) {
    delete m_notificationProxy;
    m_notificationProxy = nullptr;
    closeLock();
  }
  return true;
}

void KAccountIpcChannelMac::_markChannelSymbol(const QString& ipcName) {
  if (m_lockFd >= 0) return;
  const QByteArray path = QFile::encodeName(macLockFile(m_channelName, ipcName));
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  m_lockFd = fd;
}

bool KAccountIpcChannelMac::_isChannelSymbolExsit(const QString& name) const {
  const QByteArray path = QFile::encodeName(macLockFile(m_channelName, name));
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    (void)::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return held;
}

bool KAccountIpcChannelMac::send(AccountMessageHeader* message) {
  if (message == nullptr) {
    KLOG_INFO(QStringLiteral("header is nullptr!"));
    return false;
  }
  if (m_notificationProxy == nullptr) {
    KLOG_INFO(QStringLiteral("m_notificationProxy is nullptr!"));
    return false;
  }
  const QString content = QString::fromUtf8(message->toByteArray().constData());
  return m_notificationProxy->postMessage(message->cid, message->type, message->mid, content);
}

QStringList KAccountIpcChannelMac::getConnIds(const QString& name) const {
  const QString lumoId = macAppConnId(m_channelName, utility::getLumoAppName());
  const QString officeId = macAppConnId(m_channelName, utility::getVeloOfficeAppName());
  if (name.isEmpty()) {
    QStringList ids;
    if (_isChannelSymbolExsit(utility::getLumoAppName())) ids.append(lumoId);
    if (_isChannelSymbolExsit(utility::getVeloOfficeAppName())) ids.append(officeId);
    return ids;
  }
  if (name == utility::getLumoAppName()) return isMacVeloOfficeRunning() ? QStringList{lumoId} : QStringList();
  if (name == utility::getVeloOfficeAppName()) {
    return isMacVeloOfficeRunning() ? QStringList{officeId} : QStringList();
  }
  if (name.startsWith(utility::getIpcNamePrefix())) {
    return _isChannelSymbolExsit(name) ? QStringList{macAppConnId(m_channelName, name)} : QStringList();
  }
  return {};
}

QStringList KAccountIpcChannelMac::getConnIds(const QStringList& names) const {
  QStringList ids;
  for (const QString& name : names) ids.append(getConnIds(name));
  return ids;
}

QString KAccountIpcChannelMac::getInternalConnId() const {
  return m_notificationProxy != nullptr ? m_notificationProxy->getHostName() : QString();
}

QStringList KAccountIpcChannelMac::getElectronAppNames() const {
  const QString prefix = utility::getIpcNamePrefix();
  const QString own = utility::getIpcName();
  const QStringList files = QDir(QDir::tempPath())
                                .entryList({QStringLiteral("%1.%2*.lock").arg(m_channelName, prefix)},
                                           QDir::Files | QDir::Hidden, QDir::Unsorted);
  QStringList names;
  for (const QString& file : files) {
    const QString name = file.mid(m_channelName.size() + 1).chopped(5);
    if (!name.startsWith(prefix) || name == own || !_isChannelSymbolExsit(name)) continue;
    names.append(name.mid(prefix.size()));
  }
  return names;
}

void KAccountIpcChannelMac::setTimeout(int ms) {
  if (ms > 1000) m_timeout = ms;
}

void KAccountIpcChannelMac::setDispatcher(IMessageDispatcher* dispatcher) { m_dispatcher = dispatcher; }

void KAccountIpcChannelMac::onHandleMessage(const QString& from, int type, int, const QString& content) {
  if (m_dispatcher != nullptr) m_dispatcher->onMessage(from, type, content.toUtf8());
}

}  // namespace tallylite
