// The "utils" module: where the run log is written.
#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KUtilsHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KUtilsHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;

  // {"path": the run-log folder}; thread-safe.
  Q_INVOKABLE void getLogPath(const QVariantMap& params, const CallBackFunc& callback);
};

}  // namespace emberframeworkspace
