#include "emberframework/handlers/kmeeting_handler.h"

#include <QtCore/QStringList>

namespace emberframeworkspace {

KMeetingHandler::KMeetingHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool KMeetingHandler::checkIfSupportThreadSafe(const QString& method) const {
  return KMessageHandlerBase::checkIfSupportThreadSafe(method);
}

}  // namespace emberframeworkspace
