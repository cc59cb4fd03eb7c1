// Run-log records of the framework's own code: module "emberframework", the data text made of the
// writing function's name, one space and the message. Nothing is written while no log proxy exists.
#pragma once

#include <QtCore/QString>

#include "emberframework/log/bridge_log_proxy.h"

namespace emberframeworkspace {

inline const std::wstring& frameworkModuleName() {
  static const std::wstring s_module = L"emberframework";
  return s_module;
}

inline void writeFrameworkInfo(const char* function, const QString& message) {
  if (BridgeLogProxy* proxy = BridgeLogProxy::instance()) {
    proxy->writeInfo(frameworkModuleName(), (QLatin1String(function) + QLatin1Char(' ') + message).toStdWString());
  }
}

inline void writeFrameworkError(const char* function, const QString& message) {
  if (BridgeLogProxy* proxy = BridgeLogProxy::instance()) {
    proxy->writeError(frameworkModuleName(), (QLatin1String(function) + QLatin1Char(' ') + message).toStdWString());
  }
}

}  // namespace emberframeworkspace
