#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KNetworkHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KNetworkHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;
};

}  // namespace emberframeworkspace
