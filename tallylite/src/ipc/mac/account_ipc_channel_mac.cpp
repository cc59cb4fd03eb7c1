#include "tallylite/src/ipc/mac/account_ipc_channel_mac.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <cerrno>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"
#include "tallylite/src/ipc/mac/notification_center.h"

#ifndef TALLYLITE_OFFICE_BUNDLE_PREFIX
#error "TALLYLITE_OFFICE_BUNDLE_PREFIX is set by the build"
#endif

namespace tallylite {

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

KMacNotificationProxy::KMacNotificationProxy() : KNotificationProxyBase(nullptr) {}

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
  m_wrapper->postMessage(target, QString::fromUtf8(envelope(type, id, content).constData()));
}

// ---- KAccountIpcChannelMac

KAccountIpcChannelMac::KAccountIpcChannelMac(QObject* parent, const QString& name)
    : KAccountIpcChannelBase(parent, name) {}

KAccountIpcChannelMac::~KAccountIpcChannelMac() {
  closeProxy();
  closeLock();
}

void KAccountIpcChannelMac::closeLock() {
  if (m_lockFd >= 0) {
    ::close(m_lockFd);
    m_lockFd = -1;
  }
}

bool KAccountIpcChannelMac::create() {
  if (isCreated()) {
    KLOG_WARNING(QStringLiteral("already create"));
    return false;
  }
  const QString host = connId(ipcName());
  auto* proxy = new KMacNotificationProxy();
  if (!proxy->init(host)) {
    KLOG_INFO(QStringLiteral("createChannel failed, channelName=%1, hostName=%2").arg(host, m_channelName));
    delete proxy;
    return false;
  }
  KLOG_INFO(QStringLiteral("createChannel success, channelName=%1, hostName=%2").arg(host, m_channelName));
  adoptProxy(proxy);
  _markChannelSymbol(ipcName());
  return true;
}

bool KAccountIpcChannelMac::destory() {
  KLOG_INFO(QString());
  if (isCreated()) {
    closeProxy();
    closeLock();
  }
  return true;
}

QString KAccountIpcChannelMac::lockFolder() const { return QDir::tempPath(); }

void KAccountIpcChannelMac::_markChannelSymbol(const QString& ipcName) {
  if (m_lockFd >= 0) return;
  const QByteArray path = QFile::encodeName(lockFile(ipcName));
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  m_lockFd = fd;
}

bool KAccountIpcChannelMac::_isChannelSymbolExsit(const QString& name) const {
  const QByteArray path = QFile::encodeName(lockFile(name));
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
  const std::optional<QString> content = messageContent(Q_FUNC_INFO, message);
  if (!content) return false;
  return macProxy()->postMessage(message->cid, message->type, message->mid, *content);
}

QStringList KAccountIpcChannelMac::getConnIds(const QString& name) const {
  const QString lumoId = connId(utility::getLumoAppName());
  const QString officeId = connId(utility::getVeloOfficeAppName());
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
    return _isChannelSymbolExsit(name) ? QStringList{connId(name)} : QStringList();
  }
  return {};
}

}  // namespace tallylite
