// The JSON texts the library sends: compact, object members in ascending key order (as Qt writes
// them), but integers written exactly, where Qt 5's JSON would pass them through a double (user ids
// are 64-bit).
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QVariant>

namespace tallylite::network {

// A map or list as JSON text. Texts are JSON strings, bytes too (empty bytes: null), integers and
// doubles numbers, bools, an invalid or null value null.
QByteArray toCompactJson(const QVariant& value);

}  // namespace tallylite::network
