#include "emberframework/handlers/gatebase_handler.h"

#include <QtCore/QStringList>

namespace emberframeworkspace {

GatebaseHandler::GatebaseHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool GatebaseHandler::checkIfSupportThreadSafe(const QString& method) const {
  static const QStringList s_threadSafe{
      QStringLiteral("getDeviceInfo"),
      QStringLiteral("getDeviceNetworkStatus"),
      QStringLiteral("getDeviceHeader"),
  };
  return s_threadSafe.contains(method);
}

}  // namespace emberframeworkspace
