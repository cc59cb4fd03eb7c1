#include "emberframework/handlers/kutils_handler.h"

#include <QtCore/QStringList>

namespace emberframeworkspace {

KUtilsHandler::KUtilsHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool KUtilsHandler::checkIfSupportThreadSafe(const QString& method) const {
  static const QStringList s_threadSafe{
      QStringLiteral("getLogPath"),
  };
  return s_threadSafe.contains(method);
}

}  // namespace emberframeworkspace
