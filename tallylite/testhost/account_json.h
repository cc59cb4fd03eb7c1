// accountJson writes what the test programs report of an account: its state and the record fields
// the whole-program tests read, as one compact JSON line.
#pragma once

#include <QtCore/QByteArray>

namespace tallylite {
class IAccount;
}

namespace tallylite::testhost {

QByteArray accountJson(const IAccount& account);

}  // namespace tallylite::testhost
