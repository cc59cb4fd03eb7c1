#include "emberframework/handlers/kaccount_handler.h"

#include <QtCore/QStringList>

namespace emberframeworkspace {

KAccountHandler::KAccountHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool KAccountHandler::checkIfSupportThreadSafe(const QString& method) const {
  static const QStringList s_threadSafe{
      QStringLiteral("queryWebviewCookies"),
      QStringLiteral("getJwkPublicKeyStr"),
      QStringLiteral("signPopToken"),
      QStringLiteral("signLoginData"),
      QStringLiteral("generatePKCEParam"),
      QStringLiteral("getAccountListInfo"),
      QStringLiteral("getElectronAppList"),
  };
  return s_threadSafe.contains(method);
}

}  // namespace emberframeworkspace
