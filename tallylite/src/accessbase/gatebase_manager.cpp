#include "tallylite/src/accessbase/gatebase_manager.h"

#include "tallylite/common/klibrary/klibrary.h"
#include "tallylite/src/context/account_context.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

GateBaseManager& GateBaseManager::getInstance() {
  static GateBaseManager* manager = [] {
    // Never destroyed: the process's other threads may still sign at its exit.
    auto* made = new GateBaseManager(QByteArrayLiteral("libgatelite.so"));
    (void)made->init();
    return made;
  }();
  return *manager;
}

GateBaseManager::GateBaseManager(QByteArray fileName) : m_fileName(std::move(fileName)) {}

GateBaseManager::GateBaseManager(const GateBaseFunctions& functions)
    : m_preloaded(true), m_functions(functions) {}

GateBaseManager::~GateBaseManager() = default;

bool GateBaseManager::init() {
  QMutexLocker locker(&m_initMutex);
  if (m_initialised) return true;
  m_initialised = _loadLibrary() && _setElectronLogger();
  return m_initialised;
}

bool GateBaseManager::_loadLibrary() {
  if (m_preloaded || m_library) return true;
  auto library = std::make_unique<emberframeworkspace::KLibrary>(m_fileName.toStdString());
  if (!library->load(KAccountContext::getInstance().getPrebuildsPath().toUtf8().toStdString())) {
    KLOG_WARNING(QStringLiteral("library load failed:%1").arg(QString::fromUtf8(m_fileName)));
    return false;
  }
  QWriteLocker locker(&m_lock);
  auto resolve = [&library](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->resolve(name));
  };
  resolve(m_functions.getDeviceInfo, gatelite::kGetDeviceInfoName);
  resolve(m_functions.getDeviceNetworkStatus, gatelite::kGetDeviceNetworkStatusName);
  resolve(m_functions.getDeviceHeader, gatelite::kGetDeviceHeaderName);
  resolve(m_functions.rsaEncodeString, gatelite::kRsaEncodeStringName);
  resolve(m_functions.rsaDecodeString, gatelite::kRsaDecodeStringName);
  resolve(m_functions.aesEncodeString, gatelite::kAesEncodeStringName);
  resolve(m_functions.aesDecodeString, gatelite::kAesDecodeStringName);
  resolve(m_functions.deletePtr, gatelite::kDeletePtrName);
  resolve(m_functions.setElectronLogger, gatelite::kSetElectronLoggerName);
  m_library = std::move(library);
  return true;
}

bool GateBaseManager::_setElectronLogger() {
  {
    QReadLocker locker(&m_lock);
    KAccountKernel* kernel = KAccountKernel::getInstance();
    IBridgeLogProxy* proxy = kernel ? kernel->getLogProxy() : nullptr;
    if (m_functions.setElectronLogger != nullptr && proxy != nullptr) {
      m_functions.setElectronLogger(proxy);
      return true;
    }
  }
  KLOG_WARNING(QStringLiteral("setElectronLogger failed"));
  return false;
}

void GateBaseManager::_deletePtr(char* text) const {
  QReadLocker locker(&m_lock);
  if (m_functions.deletePtr != nullptr) m_functions.deletePtr(text);
}

template <class Func, class... Args>
QByteArray GateBaseManager::callText(Func GateBaseFunctions::*which, bool* answered, Args... args) const {
  char* answer = nullptr;
  {
    QReadLocker locker(&m_lock);
    const Func function = m_functions.*which;
    if (function != nullptr) answer = function(args...);
  }
  if (answered != nullptr) *answered = answer != nullptr;
  if (answer == nullptr) return {};
  QByteArray text(answer);
  _deletePtr(answer);
  return text;
}

QString GateBaseManager::getDeviceInfo() const {
  return QString::fromUtf8(callText(&GateBaseFunctions::getDeviceInfo, nullptr));
}

QString GateBaseManager::getDeviceNetworkStatus() const {
  return QString::fromUtf8(callText(&GateBaseFunctions::getDeviceNetworkStatus, nullptr));
}

QString GateBaseManager::getDeviceHeader(const QString& request) const {
  if (request.isEmpty()) return {};
  const QByteArray bytes = request.toUtf8();
  return QString::fromUtf8(callText(&GateBaseFunctions::getDeviceHeader, nullptr, bytes.constData()));
}

bool GateBaseManager::encode(GateliteRsaEncodeStringFunc GateBaseFunctions::*which, const QByteArray& input,
                             QByteArray& output) {
  if (input.isEmpty() || !init()) return false;
  bool answered = false;
  // The library reads a C text: up to the input's first zero byte.
  const QByteArray text = callText(which, &answered, input.constData());
  if (!answered) return false;
  output = text;
  return true;
}

bool GateBaseManager::rsaEncodeString(const QByteArray& input, QByteArray& output) {
  return encode(&GateBaseFunctions::rsaEncodeString, input, output);
}

bool GateBaseManager::rsaDecodeString(const QByteArray& input, QByteArray& output) {
  return encode(&GateBaseFunctions::rsaDecodeString, input, output);
}

bool GateBaseManager::aesEncodeString(const QByteArray& input, QByteArray& output) {
  return encode(&GateBaseFunctions::aesEncodeString, input, output);
}

bool GateBaseManager::aesDecodeString(const QByteArray& input, QByteArray& output) {
  return encode(&GateBaseFunctions::aesDecodeString, input, output);
}

}  // namespace tallylite
