#include "emberframework/handlers/gatebase_handler.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include "emberframework/handlers/kaccount_services.h"
#include "tallylite/include/iaccessbase_service.h"

namespace emberframeworkspace {

namespace {

const QString& accessbaseMissingText() {
  static const QString s_text = QStringLiteral("accessbaseService is nullptr");
  return s_text;
}

QVariantMap devicePayload(const QString& text) {
  return {{QStringLiteral("result"), QStringLiteral("ok")}, {QStringLiteral("data"), text}};
}

}  // namespace

GatebaseHandler::GatebaseHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool GatebaseHandler::checkIfSupportThreadSafe(const QString& method) const {
  static const QStringList s_threadSafe{
      QStringLiteral("getDeviceInfo"),
      QStringLiteral("getDeviceNetworkStatus"),
      QStringLiteral("getDeviceHeader"),
  };
  return s_threadSafe.contains(method);
}

void GatebaseHandler::getDeviceInfo(const QVariantMap&, const CallBackFunc& callback) {
  tallylite::IAccessbaseService* service = KAccountServices::accessbaseService();
  if (service == nullptr) {
    KMethodUtils::notifyFail(callback, accessbaseMissingText());
    return;
  }
  KMethodUtils::notifySuccess(callback, devicePayload(service->getDeviceInfo()));
}

void GatebaseHandler::getDeviceNetworkStatus(const QVariantMap&, const CallBackFunc& callback) {
  tallylite::IAccessbaseService* service = KAccountServices::accessbaseService();
  if (service == nullptr) {
    KMethodUtils::notifyFail(callback, accessbaseMissingText());
    return;
  }
  KMethodUtils::notifySuccess(callback, devicePayload(service->getDeviceNetworkStatus()));
}

void GatebaseHandler::getDeviceHeader(const QVariantMap& params, const CallBackFunc& callback) {
  tallylite::IAccessbaseService* service = KAccountServices::accessbaseService();
  if (service == nullptr) {
    KMethodUtils::notifyFail(callback, accessbaseMissingText());
    return;
  }
  // A string, a list or a missing member all read as an empty map.
  const QVariantMap deviceCode = params.value(QStringLiteral("deviceCode")).toMap();
  if (deviceCode.isEmpty()) {
    KMethodUtils::notifyFail(callback, QStringLiteral("deviceCode is empty"));
    return;
  }
  KMethodUtils::notifySuccess(callback,
                              devicePayload(service->getDeviceHeader(deviceHeaderRequest(deviceCode))));
}

QString GatebaseHandler::deviceHeaderRequest(const QVariantMap& deviceCode) {
  QJsonObject header;
  for (auto it = deviceCode.cbegin(); it != deviceCode.cend(); ++it)
    header.insert(it.key(), it.value().toString());
  const QJsonObject request{{QStringLiteral("header"), header}};
  return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

}  // namespace emberframeworkspace
