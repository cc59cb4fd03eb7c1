#include "tallylite/src/context/account_context.h"

#include <QtCore/QDir>
#include <QtCore/QUrl>

namespace tallylite {

KAccountContext& KAccountContext::getInstance() {
  static KAccountContext context;
  return context;
}

bool KAccountContext::init(const QVariantMap& params) {
  QWriteLocker locker(&m_lock);
  m_app = params.value(QStringLiteral("app")).toMap();
  m_account = params.value(QStringLiteral("account")).toMap();
  return true;
}

QVariant KAccountContext::appValue(const char* key) const {
  QReadLocker locker(&m_lock);
  return m_app.value(QString::fromLatin1(key));
}

QVariant KAccountContext::accountValue(const char* key) const {
  QReadLocker locker(&m_lock);
  return m_account.value(QString::fromLatin1(key));
}

bool KAccountContext::isAuthDebug() const { return accountValue("authDebug").toBool(); }
bool KAccountContext::isForbidVelosid() const { return accountValue("forbidVeloSid").toBool(); }
bool KAccountContext::isEnableInfoCollect() const { return accountValue("infoCollect").toBool(); }
bool KAccountContext::isInternational() const { return appValue("international").toBool(); }
bool KAccountContext::isAutoUpdateAccountInfo() const {
  return accountValue("autoUpdateAccountInfo").toBool();
}
QString KAccountContext::getProductName() const { return appValue("productName").toString(); }
QString KAccountContext::getVeloua() const { return accountValue("veloua").toString(); }
QString KAccountContext::getPrebuildsPath() const { return appValue("prebuildsPath").toString(); }

QString KAccountContext::getAccountDataStorgePath() const {
  const QString root = appValue("localStoragePath").toString();
  QString folder = QStringLiteral("account");
  if (isInternational()) folder += QStringLiteral("_international");
  return root + QDir::separator() + folder;
}

QString KAccountContext::buildAppVersion() const {
  const QString text = QStringLiteral("%1:%2").arg(appValue("productIdentification").toString(),
                                                   appValue("version").toString());
  return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QByteArray KAccountContext::buildUserAgent() const {
  QString agent = accountValue("userAgent").toString();
  if (agent.isEmpty()) {
    agent = QStringLiteral("%1/%2").arg(appValue("appName").toString(), appValue("version").toString());
  }
  return agent.toUtf8();
}

QString KAccountContext::getAppVersion() const {
  static const QString version = buildAppVersion();
  return version;
}

QByteArray KAccountContext::getUserAgent() const {
  static const QByteArray agent = buildUserAgent();
  return agent;
}

}  // namespace tallylite
