// Names that every process of the suite builds the same way.
#pragma once

#include <QtCore/QByteArray>

namespace tallylite::utility {

// The name of the signed-in lock of this application's processes:
// "__#_TALLYLITE_<application name>_LOGINED_KEY_#__" as UTF-8.
QByteArray getLoginedMutexName();

}  // namespace tallylite::utility
