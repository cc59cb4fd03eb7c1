#include "emberframework/handlers/knetwork_handler.h"

#include <QtCore/QStringList>

namespace emberframeworkspace {

KNetworkHandler::KNetworkHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool KNetworkHandler::checkIfSupportThreadSafe(const QString& method) const {
  return KMessageHandlerBase::checkIfSupportThreadSafe(method);
}

}  // namespace emberframeworkspace
