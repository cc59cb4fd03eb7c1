#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class GatebaseHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit GatebaseHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;
};

}  // namespace emberframeworkspace
