#include "emberframework/log/bridge_log_proxy.h"

#include <QtCore/QCoreApplication>

#include "emberframework/log/bridge_log.h"

namespace emberframeworkspace {

namespace {

std::atomic<BridgeLogProxy*> g_currentLogProxy{nullptr};

}  // namespace

BridgeLogProxy::BridgeLogProxy() {
  init();
  g_currentLogProxy.store(this);
}

BridgeLogProxy::~BridgeLogProxy() {
  aboutToQuit();
  BridgeLogProxy* self = this;
  g_currentLogProxy.compare_exchange_strong(self, nullptr);
}

BridgeLogProxy* BridgeLogProxy::instance() { return g_currentLogProxy.load(); }

void BridgeLogProxy::init() {
  if (m_initialized) return;
  try {
    std::string name = "electronApp";
    // The framework's application is the process's Qt application; its name comes from the init
    // parameters.
    if (QCoreApplication::instance() != nullptr) {
      const QString appName = QCoreApplication::applicationName();
      if (!appName.isEmpty()) name = appName.toStdString();
    }
    m_initialized = bridgelog::BridgeLog::instance().init({.applicationName = name});
  } catch (...) {
    m_initialized = false;
  }
}

void BridgeLogProxy::writeInfo(const std::wstring& module, const std::wstring& message) {
  try {
    bridgelog::BridgeLog::instance().writeInfo(module, message);
  } catch (...) {
  }
}

void BridgeLogProxy::writeWarning(const std::wstring& module, const std::wstring& message) {
  try {
    bridgelog::BridgeLog::instance().writeWarning(module, message);
  } catch (...) {
  }
}

void BridgeLogProxy::writeError(const std::wstring& module, const std::wstring& message) {
  try {
    bridgelog::BridgeLog::instance().writeError(module, message);
  } catch (...) {
  }
}

void BridgeLogProxy::aboutToQuit() {
  if (!m_initialized) return;
  try {
    bridgelog::BridgeLog::instance().uninit();
  } catch (...) {
  }
  m_initialized = false;
}

QString BridgeLogProxy::getLogPath() {
  try {
    const std::wstring folder = bridgelog::BridgeLog::instance().getRunningLogDir();
    if (folder.empty()) return {};
    return QString::fromStdWString(folder);
  } catch (...) {
    return {};
  }
}

}  // namespace emberframeworkspace
