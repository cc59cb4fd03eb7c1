#include "tallylite/src/service/gatebase_service.h"

#include "tallylite/src/accessbase/gatebase_manager.h"

namespace tallylite {

GatebaseService::GatebaseService(QObject* parent, GateBaseManager* gateBase) : QObject(parent), m_gateBase(gateBase) {}

GatebaseService::~GatebaseService() = default;

GateBaseManager& GatebaseService::gateBase() const {
  return m_gateBase != nullptr ? *m_gateBase : GateBaseManager::getInstance();
}

QString GatebaseService::getDeviceInfo() const { return gateBase().getDeviceInfo(); }

QString GatebaseService::getDeviceNetworkStatus() const { return gateBase().getDeviceNetworkStatus(); }

QString GatebaseService::getDeviceHeader(const QString& request) const { return gateBase().getDeviceHeader(request); }

}  // namespace tallylite
