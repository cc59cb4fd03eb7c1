#include "tallylite/src/controller/account_base_controller.h"

#include "tallylite/src/helper/log.h"

namespace tallylite {

KAccountBaseController::KAccountBaseController(QObject* parent) : QObject(parent) {}

KAccountBaseController::~KAccountBaseController() = default;

ControllerParamList KAccountBaseController::getParamList() const { return {}; }

bool KAccountBaseController::start(const ExtParamsType&) {
  KLOG_INFO(QStringLiteral("nothing to do..."));
  return false;
}

}  // namespace tallylite
