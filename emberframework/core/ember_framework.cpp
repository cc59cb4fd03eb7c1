#include "emberframework/core/ember_framework.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include <future>
#include <system_error>

#include "emberframework/core/credential_mask.h"
#include "emberframework/core/framework_records.h"
#include "emberframework/core/kelectron_application.h"
#include "emberframework/core/kevent_manager.h"
#include "emberframework/core/kmethod_dispatcher.h"
#include "emberframework/core/kmethod_utils.h"
#include "emberframework/handlers/kcallback_func_manager.h"

namespace emberframeworkspace {

namespace {

QString methodName(const char* method) { return method != nullptr ? QString::fromLatin1(method) : QString(); }

// The host's text as the run log shows it: UTF-8, credentials masked.
QString loggedText(const char* text) { return maskCredentials(QString::fromUtf8(text != nullptr ? text : "")); }

// The listener function of a host callback: the compact JSON text of each map.
CallBackFunc forwardingTo(IElectronCallback* callback) {
  return [callback](const QVariantMap& map) {
    if (callback == nullptr) return;
    const QByteArray text = KMethodUtils::toJsonText(map);
    callback->callback(text.constData());
  };
}

}  // namespace

EmberFramework* EmberFramework::instance() {
  static EmberFramework s_framework;
  return &s_framework;
}

EmberFramework::~EmberFramework() = default;

bool EmberFramework::init(const char* json) {
  std::lock_guard lock(m_lifecycle);
  if (m_thread != nullptr || KElectronApplication::getInstance() != nullptr) return m_initResult;
  if (json == nullptr) return false;
  QVariantMap params = KMethodUtils::fromJsonText(json);

  std::promise<bool> initialised;
  std::future<bool> result = initialised.get_future();
  // A thread of its own rather than a QThread: the application's thread is the first that Qt sees
  // here, so Qt takes it as its main thread, as a Qt program's would be.
  try {
    m_thread = new std::thread([params = std::move(params), initialised = std::move(initialised)]() mutable {
      KElectronApplication app;
      initialised.set_value(app.init(params));
      // Runs also after a failed init: the parts made so far stay until uninit.
      KElectronApplication::exec();
    });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: nothing was started
  }
  m_initResult = result.get();
  return m_initResult;
}

bool EmberFramework::uninit() {
  std::lock_guard lock(m_lifecycle);
  KElectronApplication* app = KElectronApplication::getInstance();
  if (app == nullptr) return false;
  if (m_thread != nullptr && m_thread->get_id() == std::this_thread::get_id()) return false;
  const bool stopped = QMetaObject::invokeMethod(
      app,
      [app] {
        app->uninit();
        QCoreApplication::exit(0);
      },
      Qt::BlockingQueuedConnection);
  if (!stopped) return false;
  if (std::thread* thread = m_thread) {
    m_thread = nullptr;
    thread->join();
    delete thread;
  }
  m_initResult = false;
  return true;
}

bool EmberFramework::call(const char* method, const char* params, IKElectronCallResult* result) {
  KElectronApplication* app = KElectronApplication::getInstance();
  KMethodDispatcher* dispatcher = app != nullptr ? app->getMethodDispatcher() : nullptr;
  if (dispatcher == nullptr) return false;
  const QString name = methodName(method);
  const QVariantMap answer = dispatcher->call(name, KMethodUtils::fromJsonText(params));
  if (result != nullptr) {
    const QByteArray text = KMethodUtils::toJsonText(answer);
    result->setResult(text.constData(), static_cast<std::size_t>(text.size()));
    // The token of a signature is the whole answer: that call leaves no record.
    if (method != nullptr && name != QLatin1String("account.signPopToken")) {
      writeFrameworkInfo("call", QStringLiteral("call method:%1, params:%2, result:%3")
                                     .arg(QString::fromUtf8(method), loggedText(params),
                                          maskCallAnswer(name, QString::fromUtf8(text))));
    }
  }
  return true;
}

bool EmberFramework::asynCall(const char* method, const char* params, IElectronCallback* callback) {
  KElectronApplication* app = KElectronApplication::getInstance();
  KMethodDispatcher* dispatcher = app != nullptr ? app->getMethodDispatcher() : nullptr;
  if (dispatcher == nullptr) return false;
  writeFrameworkInfo("asynCall", QStringLiteral("asynCall method:%1, params:%2")
                                     .arg(QString::fromUtf8(method != nullptr ? method : ""), loggedText(params)));
  const QString name = methodName(method);
  CallBackFunc answer = [callback, name](const QVariantMap& map) {
    const QByteArray text = KMethodUtils::toJsonText(map);
    if (callback != nullptr) callback->callback(text.constData());
    writeFrameworkInfo("operator()",
                       QStringLiteral("asynCall result:%1").arg(maskCallAnswer(name, QString::fromUtf8(text))));
  };
  return dispatcher->asynCall(name, KMethodUtils::fromJsonText(params), answer);
}

std::uint64_t EmberFramework::addListener(const char* eventName, IElectronCallback* callback) {
  KElectronApplication* app = KElectronApplication::getInstance();
  KEventManager* events = app != nullptr ? app->getEventManager() : nullptr;
  if (events == nullptr) return 0;
  writeFrameworkInfo("addListener",
                     QStringLiteral("addListener, eventName:%1").arg(QString::fromUtf8(eventName != nullptr ? eventName : "")));
  return events->addListener(methodName(eventName), forwardingTo(callback));
}

void EmberFramework::removeListener(std::uint64_t listenerId) {
  KElectronApplication* app = KElectronApplication::getInstance();
  if (KEventManager* events = app != nullptr ? app->getEventManager() : nullptr) events->removeListener(listenerId);
}

bool EmberFramework::registerCallbackFunc(const char* name, IElectronCallback* callback) {
  KElectronApplication* app = KElectronApplication::getInstance();
  KCallbackFuncManager* functions = app != nullptr ? app->getCallbackFuncManager() : nullptr;
  if (functions == nullptr) return false;
  return functions->registerCallbackFunc(methodName(name), forwardingTo(callback));
}

}  // namespace emberframeworkspace
