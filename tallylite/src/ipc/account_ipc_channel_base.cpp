#include "tallylite/src/ipc/account_ipc_channel_base.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"

namespace tallylite {

// ---- KNotificationProxyBase

void KNotificationProxyBase::onHandMessageImpl(const QString& text) {
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
  const QJsonObject envelope = document.isObject() ? document.object() : QJsonObject();
  emit sigMessageArrived(envelope.value(QStringLiteral("messageFrom")).toString(),
                         envelope.value(QStringLiteral("messageType")).toString().toInt(),
                         envelope.value(QStringLiteral("messageId")).toString().toInt(),
                         envelope.value(QStringLiteral("messageContent")).toString());
}

QByteArray KNotificationProxyBase::envelope(int type, int id, const QString& content) const {
  const QJsonObject object{{QStringLiteral("messageContent"), content},
                           {QStringLiteral("messageFrom"), m_hostName},
                           {QStringLiteral("messageId"), QString::number(id)},
                           {QStringLiteral("messageType"), QString::number(type)}};
  return QJsonDocument(object).toJson();
}

// ---- KAccountIpcChannelBase

KAccountIpcChannelBase::KAccountIpcChannelBase(QObject* parent, const QString& channelName,
                                               const QString& ipcName)
    : IAccountChannel(parent), m_channelName(channelName), m_ipcName(ipcName) {}

KAccountIpcChannelBase::~KAccountIpcChannelBase() { closeProxy(); }

QString KAccountIpcChannelBase::ipcName() const {
  return m_ipcName.isEmpty() ? utility::getIpcName() : m_ipcName;
}

QString KAccountIpcChannelBase::connId(const QString& name) const {
  return QStringLiteral("%1.%2").arg(m_channelName, name);
}

QString KAccountIpcChannelBase::lockFile(const QString& name) const {
  return QStringLiteral("%1/%2.lock").arg(lockFolder(), connId(name));
}

QStringList KAccountIpcChannelBase::getConnIds(const QStringList& names) const {
  QStringList ids;
  for (const QString& name : names) ids.append(getConnIds(name));
  return ids;
}

QString KAccountIpcChannelBase::getInternalConnId() const {
  return m_proxy != nullptr ? m_proxy->getHostName() : QString();
}

QStringList KAccountIpcChannelBase::getElectronAppNames() const {
  const QString prefix = utility::getIpcNamePrefix();
  const QString own = ipcName();
  const QStringList files = QDir(lockFolder())
                                .entryList({QStringLiteral("%1.%2*.lock").arg(m_channelName, prefix)},
                                           QDir::Files | QDir::Hidden, QDir::Unsorted);
  QStringList names;
  for (const QString& file : files) {
    const QString name = file.mid(m_channelName.size() + 1).chopped(5);
    if (!name.startsWith(prefix) || name == own || !isPeerAlive(name)) continue;
    names.append(name.mid(prefix.size()));
  }
  return names;
}

void KAccountIpcChannelBase::setTimeout(int ms) {
  if (ms > 1000) m_timeout = ms;
}

void KAccountIpcChannelBase::setDispatcher(IMessageDispatcher* dispatcher) { m_dispatcher = dispatcher; }

void KAccountIpcChannelBase::onHandleMessage(const QString& from, int type, int, const QString& content) {
  if (m_dispatcher != nullptr) m_dispatcher->onMessage(from, type, content.toUtf8());
}

void KAccountIpcChannelBase::adoptProxy(KNotificationProxyBase* proxy) {
  m_proxy = proxy;
  connect(m_proxy, &KNotificationProxyBase::sigMessageArrived, this,
          &KAccountIpcChannelBase::onHandleMessage);
}

void KAccountIpcChannelBase::closeProxy() {
  delete m_proxy;
  m_proxy = nullptr;
}

std::optional<QString> KAccountIpcChannelBase::messageContent(const char* signature,
                                                              AccountMessageHeader* message) const {
  if (message == nullptr) {
    zlog::writeInfo(zlog::line(signature, QStringLiteral("header is nullptr!")));
    return std::nullopt;
  }
  if (m_proxy == nullptr) {
    zlog::writeInfo(zlog::line(signature, QStringLiteral("m_notificationProxy is nullptr!")));
    return std::nullopt;
  }
  return QString::fromUtf8(message->toByteArray().constData());
}

}  // namespace tallylite
