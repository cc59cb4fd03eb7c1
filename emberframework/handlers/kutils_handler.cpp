#include "emberframework/handlers/kutils_handler.h"

#include <QtCore/QStringList>

#include "emberframework/log/bridge_log_proxy.h"

namespace emberframeworkspace {

KUtilsHandler::KUtilsHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool KUtilsHandler::checkIfSupportThreadSafe(const QString& method) const {
  static const QStringList s_threadSafe{
      QStringLiteral("getLogPath"),
  };
  return s_threadSafe.contains(method);
}

void KUtilsHandler::getLogPath(const QVariantMap&, const CallBackFunc& callback) {
  BridgeLogProxy* log = BridgeLogProxy::instance();
  if (log == nullptr) {
    KMethodUtils::notifyFail(callback, QStringLiteral("log proxy is nullptr"));
    return;
  }
  const QString path = log->getLogPath();
  if (path.isEmpty()) {
    KMethodUtils::notifyFail(callback, QStringLiteral("log path is null"));
    return;
  }
  KMethodUtils::notifySuccess(callback, {{QStringLiteral("path"), path}});
}

}  // namespace emberframeworkspace
