#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KAccountHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KAccountHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;
};

}  // namespace emberframeworkspace
