// KInfoCollectHandler posts the library's monitoring events; made only when the host enables
// monitoring ("account" "infoCollect"). Its queue and posting come with the monitoring events.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/iinfo_collect_handler.h"

namespace tallylite::infoc {

class KInfoCollectHandler : public QObject, public IInfoCollectHandler {
  Q_OBJECT

 public:
  explicit KInfoCollectHandler(QObject* parent);
  ~KInfoCollectHandler() override;
};

}  // namespace tallylite::infoc
