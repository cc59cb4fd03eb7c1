#pragma once

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KMeetingHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KMeetingHandler(QObject* parent);

  bool checkIfSupportThreadSafe(const QString& method) const override;
};

}  // namespace emberframeworkspace
