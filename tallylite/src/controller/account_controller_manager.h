// KAccountControllerManager runs the account controllers: one controller object per type, made on
// its first start and kept, each start checked against the controller's parameter list first. The
// kernel owns it (controllerManager); getAccountControllerMgr reaches it from anywhere in the library.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "tallylite/src/controller/account_base_controller.h"
#include "tallylite/src/controller/controller_types.h"
#include "tallylite/src/helper/clock.h"

namespace tallylite {

class KAccountControllerManager : public QObject {
  Q_OBJECT

 public:
  // clock: what the controllers' waits run on.
  explicit KAccountControllerManager(QObject* parent, IClock& clock = KSystemClock::getInstance());
  ~KAccountControllerManager() override;

  // Starts the controller of type with params: false, calling no callback, for a type without a
  // controller or params that fail the check; else the controller's own answer.
  bool start(ControlType type, const ExtParamsType& params);

  // checkParamsValid checks params against the controller's list.
  bool checkParamsValid(const QPointer<KAccountBaseController>& controller,
                        const ExtParamsType& params) const;

 protected:
  // createController makes the controller of type, the manager its parent; null for a type that has
  // none.
  virtual QPointer<KAccountBaseController> createController(ControlType type);

 private:
  IClock& m_clock;
  QMap<qint32, QPointer<KAccountBaseController>> m_controllers;
};

// The kernel's controller manager, or null without a kernel.
KAccountControllerManager* getAccountControllerMgr();

}  // namespace tallylite
