// The base of the bridge's module handlers. A module method is an invokable method of the handler
// named exactly as the method part of the call name:
//
//   Q_INVOKABLE void getLogPath(const QVariantMap& params, const CallBackFunc& callback);
//
// It answers by calling the callback with an envelope (KMethodUtils). `call` invokes it directly
// on the caller's thread (only the methods of checkIfSupportThreadSafe from another thread than
// the handler's), `asynCall` queues it onto the handler's thread, the application thread.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include "emberframework/core/kmethod_utils.h"

namespace emberframeworkspace {

class KMessageHandlerBase : public QObject {
  Q_OBJECT

 public:
  explicit KMessageHandlerBase(QObject* parent);

  // The envelope of a synchronous call: the method's last answer during the call ({} when it
  // answered nothing yet), or a failure envelope.
  virtual QVariantMap call(const QString& method, const QVariantMap& params);
  // Queues the method; true when queued. A missing method answers through callback, later.
  virtual bool asynCall(const QString& method, const QVariantMap& params, const CallBackFunc& callback);
  // Whether the method may run synchronously on a thread other than the handler's. The base: no.
  virtual bool checkIfSupportThreadSafe(const QString& method) const;
};

}  // namespace emberframeworkspace
