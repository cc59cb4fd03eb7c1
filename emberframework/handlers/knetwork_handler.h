// The "network" module: the process's network proxy and the account service's custom domains.
#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KNetworkHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KNetworkHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;

  // proxyType/proxyHost/proxyPort/proxyUser/proxyPassWord to the process's proxy; {"result":"ok"}.
  Q_INVOKABLE void updateProxyInfo(const QVariantMap& params, const CallBackFunc& callback);
  // Every entry (domain key → domain) to the domain manager, in key order; {"result":"ok"}.
  Q_INVOKABLE void setCustomDomain(const QVariantMap& params, const CallBackFunc& callback);
};

}  // namespace emberframeworkspace
