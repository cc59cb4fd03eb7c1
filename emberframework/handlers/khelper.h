// Helpers several handlers share: the process's network proxy, the application lists, the channel
// names of applications, and the bridge's run-log lines.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace emberframeworkspace {

class KHelper {
 public:
  enum class LogLevel { Info, Warning, Error };

  // Applies proxyType (1 system, 2 HTTP, 3 SOCKS5, else none), proxyHost, proxyPort, proxyUser and
  // proxyPassWord to the process and logs them without the password; always true.
  static bool setGlobalNetworkProxy(const QVariantMap& settings);
  // "velooffice" and "lumo", in this order.
  static QStringList getAppOfficeList();
  // The Electron applications on the channel, as the account library lists them; empty (and a
  // warning) without the framework's application or its account library.
  static QStringList getElectronAppList();
  // The office list followed by the Electron list.
  static QStringList getAllAppList();
  // An office application's name as it is; any other name behind "electronFramework@".
  static QString toIpcAppName(const QString& appName);
  // The channel names that reach the application: on Linux "velooffice" stands for every process
  // of the office suite ("velooffice", "velo", "vshow", "vcalc", "pdf"; the channel takes the live
  // ones); otherwise the one name of toIpcAppName.
  static QStringList toIpcAppNames(const QString& appName);
  // One run-log line "<function> <message>" of the module "emberframework"; nothing without a log
  // proxy. Never throws.
  static void writeLog(LogLevel level, const char* function, const QString& message);
};

}  // namespace emberframeworkspace
