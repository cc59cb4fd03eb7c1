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
#include <memory>

namespace emberframeworkspace {

using EventListenerFunc = std::function<void(const QVariantMap&)>;

class KEventManager : public QObject {
 public:
  explicit KEventManager(QObject* parent);
  ~KEventManager() override;

  // The listener id, 0 for a malformed name, another module or an unknown event.
  std::uint64_t addListener(const QString& eventName, const EventListenerFunc& listener);
  std::uint64_t addAccountListener(const QString& event, const EventListenerFunc& listener);
  // Keeps a connection under an id; 0 for a connection that is not connected.
  std::uint64_t addListener(const QMetaObject::Connection& connection);
  // Once it returns, no delivery to that listener runs or starts (a listener may remove itself).
  void removeListener(std::uint64_t listenerId);
  void removeAllListener();

  // What stands between the proxy's signal and one listener function: a delivery runs under its
  // lock and only while the listener is not closed, so that closing waits for a delivery under way.
  struct ListenerGate;

 private:
  struct ListenerRecord {
    QMetaObject::Connection connection;
    std::shared_ptr<ListenerGate> gate;  // null for a bare connection
  };
  std::uint64_t keep(const QMetaObject::Connection& connection, std::shared_ptr<ListenerGate> gate);
  static void close(ListenerRecord* record);

  QMutex m_lock;
  QSet<ListenerRecord*> m_connections;
};

}  // namespace emberframeworkspace
