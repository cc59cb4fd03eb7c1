// Routes a call name "<module>.<method>[.…]" to the module's handler.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include "emberframework/core/kmethod_utils.h"

namespace emberframeworkspace {

class KMessageHandlerBase;

class KMethodDispatcher : public QObject {
  Q_OBJECT

 public:
  explicit KMethodDispatcher(QObject* parent);

  // Creates the five module handlers ("account", "network", "utils", "meeting", "accessbase").
  bool init();
  QVariantMap call(const QString& callName, const QVariantMap& params);
  bool asynCall(const QString& callName, const QVariantMap& params, const CallBackFunc& callback);

 private:
  QMap<QString, KMessageHandlerBase*> m_handlers;
};

}  // namespace emberframeworkspace
