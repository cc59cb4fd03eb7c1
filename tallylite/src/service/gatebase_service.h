// GatebaseService is the kernel's device access service: the host's way to the device library,
// each call forwarded to the process's GateBaseManager. No state; any thread.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/iaccessbase_service.h"

namespace tallylite {

class GatebaseService : public QObject, public IAccessbaseService {
 public:
  explicit GatebaseService(QObject* parent);
  ~GatebaseService() override;

  QString getDeviceInfo() const override;
  QString getDeviceNetworkStatus() const override;
  QString getDeviceHeader(const QString& request) const override;
};

}  // namespace tallylite
