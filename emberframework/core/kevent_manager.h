// Listeners of account events: "account.<event>" becomes a connection from the account proxy's
// signal to the listener function, kept under a listener id until removed.
#pragma once

#include <QtCore/QMetaObject>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <functional>

namespace emberframeworkspace {

using EventListenerFunc = std::function<void(const QVariantMap&)>;

class KEventManager : public QObject {
 public:
  explicit KEventManager(QObject* parent);
  ~KEventManager() override;

  // The listener id, 0 for a malformed name, another module or an unknown event.
  std::uint64_t addListener(const QString& eventName, const EventListenerFunc& listener);
  std::uint64_t addAccountListener(const QString& event, const EventListenerFunc& listener);
  std::uint64_t addListener(const QMetaObject::Connection& connection);
  // Once it returns, no delivery to that listener runs or starts.
  void removeListener(std::uint64_t listenerId);
  void removeAllListener();

 private:
  QMutex m_lock;
  QSet<QMetaObject::Connection*> m_connections;
};

}  // namespace emberframeworkspace
