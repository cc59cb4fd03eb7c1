#include "emberframework/handlers/khelper.h"

#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>

#include "emberframework/core/kaccount_sdk_proxy.h"
#include "emberframework/core/kelectron_application.h"
#include "emberframework/log/bridge_log_proxy.h"

namespace emberframeworkspace {

bool KHelper::setGlobalNetworkProxy(const QVariantMap& settings) {
  const int type = settings.value(QStringLiteral("proxyType")).toInt();
  const QString user = settings.value(QStringLiteral("proxyUser")).toString();
  const QString password = settings.value(QStringLiteral("proxyPassWord")).toString();
  const QString host = settings.value(QStringLiteral("proxyHost")).toString();
  const quint16 port = static_cast<quint16>(settings.value(QStringLiteral("proxyPort")).toUInt());
  if (type == 1) {
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    writeLog(LogLevel::Info, "setGlobalNetworkProxy", QStringLiteral("default proxy"));
    return true;
  }
  QNetworkProxy::ProxyType proxyType = QNetworkProxy::NoProxy;
  if (type == 2) proxyType = QNetworkProxy::HttpProxy;
  if (type == 3) proxyType = QNetworkProxy::Socks5Proxy;
  QNetworkProxy::setApplicationProxy(QNetworkProxy(proxyType, host, port, user, password));
  QNetworkProxyFactory::setUseSystemConfiguration(false);
  // The password goes to Qt only, never into the log.
  writeLog(LogLevel::Info, "setGlobalNetworkProxy",
           QStringLiteral("type:%1 host:%2 port:%3 user:%4").arg(type).arg(host).arg(port).arg(user));
  return true;
}

QStringList KHelper::getAppOfficeList() {
  static const QStringList s_officeList{QStringLiteral("velooffice"), QStringLiteral("lumo")};
  return s_officeList;
}

QStringList KHelper::getElectronAppList() {
  KElectronApplication* app = KElectronApplication::getInstance();
  if (app == nullptr) {
    writeLog(LogLevel::Warning, "getElectronAppList", QStringLiteral("kelecApp is null, return empty list"));
    return {};
  }
  KAccountSdkProxy* accountSdk = app->getAccountSdk();
  if (accountSdk == nullptr) {
    writeLog(LogLevel::Warning, "getElectronAppList", QStringLiteral("accountSdk is null, return empty list"));
    return {};
  }
  return accountSdk->getElectronAppNames();
}

QStringList KHelper::getAllAppList() { return getAppOfficeList() + getElectronAppList(); }

QString KHelper::toIpcAppName(const QString& appName) {
  if (getAppOfficeList().contains(appName)) return appName;
  return QStringLiteral("electronFramework@") + appName;
}

QStringList KHelper::toIpcAppNames(const QString& appName) {
#if defined(Q_OS_LINUX)
  // The names under which the suite's processes open the Linux channel; the account library's
  // Linux channel knows the same list.
  if (appName == QStringLiteral("velooffice")) {
    static const QStringList s_suite{QStringLiteral("velooffice"), QStringLiteral("velo"), QStringLiteral("vshow"),
                                     QStringLiteral("vcalc"), QStringLiteral("pdf")};
    return s_suite;
  }
#endif
  return {toIpcAppName(appName)};
}

void KHelper::writeLog(LogLevel level, const char* function, const QString& message) {
  try {
    BridgeLogProxy* proxy = BridgeLogProxy::instance();
    if (proxy == nullptr) return;
    const std::wstring module = L"emberframework";
    const std::wstring text = (QString::fromLatin1(function) + QLatin1Char(' ') + message).toStdWString();
    switch (level) {
      case LogLevel::Info: proxy->writeInfo(module, text); break;
      case LogLevel::Warning: proxy->writeWarning(module, text); break;
      case LogLevel::Error: proxy->writeError(module, text); break;
    }
  } catch (...) {
    // A log line that cannot be written is dropped.
  }
}

}  // namespace emberframeworkspace
