#include "tallylite/src/helper/utility.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QString>

namespace tallylite::utility {

QByteArray getLoginedMutexName() {
  return QStringLiteral("__#_TALLYLITE_%1_LOGINED_KEY_#__").arg(QCoreApplication::applicationName()).toUtf8();
}

}  // namespace tallylite::utility
