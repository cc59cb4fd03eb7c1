// CallbackFunction answers an account operation once with its result map ("result" "ok" or a
// failure word, "msg", and where known "code" and "data"). Inside a parameter map it travels under
// "callbackTask" as a QVariant of the meta type registered as "tallylite::CallbackFunction".
#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QVariantMap>
#include <functional>

namespace tallylite {

using CallbackFunction = std::function<void(const QVariantMap&)>;

}  // namespace tallylite

Q_DECLARE_METATYPE(tallylite::CallbackFunction)
