#include "emberframework/core/kmethod_utils.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMetaObject>

#include "emberframework/core/kelectron_application.h"

namespace emberframeworkspace {

namespace KMethodUtils {

QVariantMap buildResult(bool ok, const QString& message, const QVariantMap& payload) {
  QVariantMap result;
  result.insert(QStringLiteral("result"), ok ? QStringLiteral("ok") : QStringLiteral("fail"));
  if (!message.isEmpty()) result.insert(QStringLiteral("msg"), message);
  if (!payload.isEmpty()) result.insert(QStringLiteral("data"), payload);
  return result;
}

QVariantMap buildSuccess(const QVariantMap& payload) {
  return buildResult(true, QStringLiteral("success"), payload);
}

QVariantMap buildFail(const QString& message, const QVariantMap& payload) {
  return buildResult(false, message.isEmpty() ? QStringLiteral("fail") : message, payload);
}

bool notifySuccess(const CallBackFunc& callback, const QVariantMap& payload) {
  if (!callback) return false;
  callback(buildSuccess(payload));
  return true;
}

bool notifyFail(const CallBackFunc& callback, const QString& message) {
  if (!callback) return false;
  callback(buildFail(message));
  return true;
}

bool asynNotifyFail(const CallBackFunc& callback, const QString& message) {
  KElectronApplication* app = KElectronApplication::getInstance();
  if (app == nullptr) return false;
  return QMetaObject::invokeMethod(
      app, [callback, message] { notifyFail(callback, message); }, Qt::QueuedConnection);
}

QByteArray toJsonText(const QVariantMap& map) {
  return QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
}

QVariantMap fromJsonText(const char* text) {
  if (text == nullptr) return {};
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text));
  if (!doc.isObject()) return {};
  return doc.object().toVariantMap();
}

}  // namespace KMethodUtils

void registerCallBackFuncType() { qRegisterMetaType<CallBackFunc>("CallBackFunc"); }

}  // namespace emberframeworkspace
