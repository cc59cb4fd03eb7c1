#include "emberframework/core/kmethod_dispatcher.h"

#include <QtCore/QStringList>

#include "emberframework/core/kmessage_handler_base.h"
#include "emberframework/handlers/gatebase_handler.h"
#include "emberframework/handlers/kaccount_handler.h"
#include "emberframework/handlers/kmeeting_handler.h"
#include "emberframework/handlers/knetwork_handler.h"
#include "emberframework/handlers/kutils_handler.h"

namespace emberframeworkspace {

namespace {

// The handler of a call name's module and the method part; a failure text when there is none.
struct RoutedCall {
  KMessageHandlerBase* handler = nullptr;
  QString method;
  QString failure;
};

RoutedCall routeCall(const QMap<QString, KMessageHandlerBase*>& handlers, const QString& callName) {
  // Empty parts stay: ".m" names the empty module, "account." the empty method.
  const QStringList parts = callName.split(QLatin1Char('.'));
  if (parts.size() < 2) return {nullptr, {}, QStringLiteral("Wrong number of arguments")};
  KMessageHandlerBase* handler = handlers.value(parts.at(0), nullptr);
  if (handler == nullptr) return {nullptr, {}, QStringLiteral("%1 not found").arg(parts.at(0))};
  return {handler, parts.at(1), {}};
}

}  // namespace

KMethodDispatcher::KMethodDispatcher(QObject* parent) : QObject(parent) {}

bool KMethodDispatcher::init() {
  m_handlers.insert(QStringLiteral("account"), new KAccountHandler(this));
  m_handlers.insert(QStringLiteral("network"), new KNetworkHandler(this));
  m_handlers.insert(QStringLiteral("utils"), new KUtilsHandler(this));
  m_handlers.insert(QStringLiteral("meeting"), new KMeetingHandler(this));
  m_handlers.insert(QStringLiteral("accessbase"), new GatebaseHandler(this));
  return true;
}

QVariantMap KMethodDispatcher::call(const QString& callName, const QVariantMap& params) {
  const RoutedCall routed = routeCall(m_handlers, callName);
  if (routed.handler == nullptr) return KMethodUtils::buildFail(routed.failure);
  return routed.handler->call(routed.method, params);
}

bool KMethodDispatcher::asynCall(const QString& callName, const QVariantMap& params, const CallBackFunc& callback) {
  const RoutedCall routed = routeCall(m_handlers, callName);
  if (routed.handler == nullptr) return KMethodUtils::asynNotifyFail(callback, routed.failure);
  return routed.handler->asynCall(routed.method, params, callback);
}

}  // namespace emberframeworkspace
