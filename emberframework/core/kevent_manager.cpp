#include "emberframework/core/kevent_manager.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>

#include <mutex>

#include "emberframework/core/kaccount_sdk_proxy.h"
#include "emberframework/core/kelectron_application.h"

namespace emberframeworkspace {

// Recursive: a listener that removes itself during its delivery closes its own gate.
struct KEventManager::ListenerGate {
  std::recursive_mutex mutex;
  bool closed = false;
  EventListenerFunc listener;
};

namespace {

using ProxySignal = void (KAccountSdkProxy::*)();

struct AccountEvent {
  const char* name;
  ProxySignal signal;
};

constexpr AccountEvent kAccountEvents[] = {
    {"initFinished", &KAccountSdkProxy::initFinished},
    {"currentAccountChanged", &KAccountSdkProxy::currentAccountChanged},
    {"authInfoChanged", &KAccountSdkProxy::authInfoChanged},
    {"userInfoChanged", &KAccountSdkProxy::userInfoChanged},
    {"companyInfoChanged", &KAccountSdkProxy::companyInfoChanged},
    {"accountListInfoChanged", &KAccountSdkProxy::accountListInfoChanged},
    {"cookieUpdated", &KAccountSdkProxy::cookieUpdated},
};

}  // namespace

KEventManager::KEventManager(QObject* parent) : QObject(parent) {}

KEventManager::~KEventManager() { removeAllListener(); }

std::uint64_t KEventManager::addListener(const QString& eventName, const EventListenerFunc& listener) {
  const QStringList parts = eventName.split(QLatin1Char('.'));
  if (parts.size() < 2) return 0;
  if (parts.at(0) != QLatin1String("account")) return 0;
  return addAccountListener(parts.at(1), listener);
}

std::uint64_t KEventManager::addAccountListener(const QString& event, const EventListenerFunc& listener) {
  ProxySignal signal = nullptr;
  for (const AccountEvent& known : kAccountEvents) {
    if (event == QLatin1String(known.name)) signal = known.signal;
  }
  if (signal == nullptr) return 0;
  KElectronApplication* app = KElectronApplication::getInstance();
  KAccountSdkProxy* proxy = app != nullptr ? app->getAccountSdk() : nullptr;
  if (proxy == nullptr) return 0;

  auto gate = std::make_shared<ListenerGate>();
  gate->listener = listener;
  const QMetaObject::Connection connection = connect(proxy, signal, this, [gate] {
    std::lock_guard lock(gate->mutex);
    if (gate->closed || !gate->listener) return;
    gate->listener(QVariantMap());
  });
  return keep(connection, std::move(gate));
}

std::uint64_t KEventManager::addListener(const QMetaObject::Connection& connection) {
  return keep(connection, nullptr);
}

std::uint64_t KEventManager::keep(const QMetaObject::Connection& connection, std::shared_ptr<ListenerGate> gate) {
  if (!connection) return 0;
  auto* record = new ListenerRecord{connection, std::move(gate)};
  QMutexLocker lock(&m_lock);
  m_connections.insert(record);
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record));
}

void KEventManager::close(ListenerRecord* record) {
  QObject::disconnect(record->connection);
  if (record->gate) {
    // Waits for a delivery that is running on the application thread; none starts afterwards.
    std::lock_guard lock(record->gate->mutex);
    // The function itself stays: a listener removing itself is still running it.
    record->gate->closed = true;
  }
  delete record;
}

void KEventManager::removeListener(std::uint64_t listenerId) {
  // An id is only compared with the live records, never followed.
  auto* found = reinterpret_cast<ListenerRecord*>(static_cast<std::uintptr_t>(listenerId));
  {
    QMutexLocker lock(&m_lock);
    if (!m_connections.remove(found)) return;
  }
  // Outside the set's lock: the delivery being waited for may itself add or remove listeners.
  close(found);
}

void KEventManager::removeAllListener() {
  QSet<ListenerRecord*> records;
  {
    QMutexLocker lock(&m_lock);
    records.swap(m_connections);
  }
  for (ListenerRecord* record : std::as_const(records)) close(record);
}

}  // namespace emberframeworkspace
