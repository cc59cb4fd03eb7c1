// GatebaseService is the kernel's device access service: the host's way to the device library,
// each call forwarded to the GateBaseManager it is made with. No state; any thread.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/iaccessbase_service.h"

namespace tallylite {

class GateBaseManager;

class GatebaseService : public QObject, public IAccessbaseService {
 public:
  // gateBase: the device library's manager; null: the process's own.
  explicit GatebaseService(QObject* parent, GateBaseManager* gateBase = nullptr);
  ~GatebaseService() override;

  QString getDeviceInfo() const override;
  QString getDeviceNetworkStatus() const override;
  QString getDeviceHeader(const QString& request) const override;

 private:
  GateBaseManager& gateBase() const;

  GateBaseManager* m_gateBase;
};

}  // namespace tallylite
