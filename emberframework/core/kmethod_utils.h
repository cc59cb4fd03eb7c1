// The result envelope every bridge answer is made of: {"result": "ok"|"fail", "msg": text,
// "data": payload}, "msg" only when not empty and "data" only when the payload is not empty.
#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>

#include "tallylite/include/callback_function.h"

// The answer callback of a handler method. Registered with Qt's meta types as "CallBackFunc" so
// that it passes through queued invocations. It is the account library's CallbackFunction, whose
// meta-type declaration it shares: the login service takes it as it is.
using CallBackFunc = tallylite::CallbackFunction;

namespace emberframeworkspace {

namespace KMethodUtils {

QVariantMap buildResult(bool ok, const QString& message, const QVariantMap& payload);
// "success" and the payload.
QVariantMap buildSuccess(const QVariantMap& payload = {});
// The message ("fail" when empty) and the payload.
QVariantMap buildFail(const QString& message, const QVariantMap& payload = {});
// Call the callback with the envelope; false, calling nothing, for an empty callback.
bool notifySuccess(const CallBackFunc& callback, const QVariantMap& payload = {});
bool notifyFail(const CallBackFunc& callback, const QString& message);
// notifyFail later, on the application thread: whether the post succeeded (false without an
// application object).
bool asynNotifyFail(const CallBackFunc& callback, const QString& message);
// The compact JSON text of an answer map (members in ascending key order).
QByteArray toJsonText(const QVariantMap& map);
// The map of a JSON text; empty for null, invalid or non-object text.
QVariantMap fromJsonText(const char* text);

}  // namespace KMethodUtils

// Registers CallBackFunc under its name; repeating it is harmless.
void registerCallBackFuncType();

}  // namespace emberframeworkspace
