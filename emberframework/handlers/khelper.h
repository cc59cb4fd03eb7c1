// Helpers several handlers share: the process's network proxy, the application lists and the
// channel names of applications.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace emberframeworkspace {

class KHelper {
 public:
  // Applies proxyType/proxyHost/proxyPort/proxyUser/proxyPassWord to the process; always true.
  static bool setGlobalNetworkProxy(const QVariantMap& settings);
  static QStringList getAppOfficeList();
  static QStringList getElectronAppList();
  static QStringList getAllAppList();
  static QString toIpcAppName(const QString& appName);
};

}  // namespace emberframeworkspace
