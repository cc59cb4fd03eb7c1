#include "emberframework/handlers/khelper.h"

#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>

namespace emberframeworkspace {

bool KHelper::setGlobalNetworkProxy(const QVariantMap& settings) {
  const int type = settings.value(QStringLiteral("proxyType")).toInt();
  if (type == 1) {
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    return true;
  }
  QNetworkProxyFactory::setUseSystemConfiguration(false);
  if (type != 2 && type != 3) {
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return true;
  }
  QNetworkProxy proxy(type == 2 ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy,
                      settings.value(QStringLiteral("proxyHost")).toString(),
                      static_cast<quint16>(settings.value(QStringLiteral("proxyPort")).toUInt()),
                      settings.value(QStringLiteral("proxyUser")).toString(),
                      settings.value(QStringLiteral("proxyPassWord")).toString());
  QNetworkProxy::setApplicationProxy(proxy);
  return true;
}

QStringList KHelper::getAppOfficeList() {
  static const QStringList s_officeList{QStringLiteral("velooffice"), QStringLiteral("lumo")};
  return s_officeList;
}

QStringList KHelper::getElectronAppList() { return {}; }

QStringList KHelper::getAllAppList() { return getAppOfficeList() + getElectronAppList(); }

QString KHelper::toIpcAppName(const QString& appName) { return appName; }

}  // namespace emberframeworkspace
