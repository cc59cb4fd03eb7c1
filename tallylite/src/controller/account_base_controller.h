// KAccountBaseController is the base of every account controller: its parameter list drives the
// manager's check before a start, and start runs the operation.
#pragma once

#include <QtCore/QObject>

#include "tallylite/src/controller/controller_types.h"

namespace tallylite {

class KAccountBaseController : public QObject {
  Q_OBJECT

 public:
  explicit KAccountBaseController(QObject* parent);
  ~KAccountBaseController() override;

  // The keys the manager checks before a start; none here.
  virtual ControllerParamList getParamList() const;
  // Runs the operation; here it logs "nothing to do..." and answers false.
  virtual bool start(const ExtParamsType& params);

 protected:
  // The "source" of the current run, given to its requests and monitoring records.
  QString m_source;
};

}  // namespace tallylite
