#include "tallylite/src/service/gatebase_service.h"

#include "tallylite/src/accessbase/gatebase_manager.h"

namespace tallylite {

GatebaseService::GatebaseService(QObject* parent) : QObject(parent) {}

GatebaseService::~GatebaseService() = default;

QString GatebaseService::getDeviceInfo() const { return GateBaseManager::getInstance().getDeviceInfo(); }

QString GatebaseService::getDeviceNetworkStatus() const {
  return GateBaseManager::getInstance().getDeviceNetworkStatus();
}

QString GatebaseService::getDeviceHeader(const QString& request) const {
  return GateBaseManager::getInstance().getDeviceHeader(request);
}

}  // namespace tallylite
