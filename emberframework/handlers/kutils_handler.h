#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KUtilsHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KUtilsHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;
};

}  // namespace emberframeworkspace
