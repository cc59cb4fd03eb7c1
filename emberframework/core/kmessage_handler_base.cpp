#include "emberframework/core/kmessage_handler_base.h"

#include <QtCore/QMetaObject>
#include <QtCore/QThread>

#include <memory>

namespace emberframeworkspace {

KMessageHandlerBase::KMessageHandlerBase(QObject* parent) : QObject(parent) { registerCallBackFuncType(); }

QVariantMap KMessageHandlerBase::call(const QString& method, const QVariantMap& params) {
  if (QThread::currentThread() != thread() && !checkIfSupportThreadSafe(method)) {
    return KMethodUtils::buildFail(QStringLiteral("method:%1 not support thread safe").arg(method));
  }
  auto answer = std::make_shared<QVariantMap>();
  CallBackFunc callback = [answer](const QVariantMap& result) { *answer = result; };
  const QByteArray name = method.toLatin1();
  if (!QMetaObject::invokeMethod(this, name.constData(), Qt::DirectConnection, Q_ARG(const QVariantMap&, params),
                                 Q_ARG(const CallBackFunc&, callback))) {
    return KMethodUtils::buildFail(QStringLiteral("method:%1 call failed").arg(method));
  }
  return *answer;
}

bool KMessageHandlerBase::asynCall(const QString& method, const QVariantMap& params, const CallBackFunc& callback) {
  const QByteArray name = method.toLatin1();
  if (!QMetaObject::invokeMethod(this, name.constData(), Qt::QueuedConnection, Q_ARG(QVariantMap, params),
                                 Q_ARG(CallBackFunc, callback))) {
    return KMethodUtils::asynNotifyFail(callback, QStringLiteral("method:%1 asynCall failed").arg(method));
  }
  return true;
}

bool KMessageHandlerBase::checkIfSupportThreadSafe(const QString&) const { return false; }

}  // namespace emberframeworkspace
