// The "accessbase" module: the device library's device information, network status and signed
// device headers, as the account library's device access service hands them out. Thread-safe.
#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class GatebaseHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit GatebaseHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;

  // {"result":"ok","data": the device library's text}, also when that text is empty.
  Q_INVOKABLE void getDeviceInfo(const QVariantMap& params, const CallBackFunc& callback);
  Q_INVOKABLE void getDeviceNetworkStatus(const QVariantMap& params, const CallBackFunc& callback);
  // "deviceCode" (a map of header factors) handed over as {"header":{name: value as text,...}}.
  Q_INVOKABLE void getDeviceHeader(const QVariantMap& params, const CallBackFunc& callback);

  // The device library's request text for the factors: compact JSON, members in key order.
  static QString deviceHeaderRequest(const QVariantMap& deviceCode);
};

}  // namespace emberframeworkspace
