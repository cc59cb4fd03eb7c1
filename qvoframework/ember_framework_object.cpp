#include "qvoframework/ember_framework_object.h"

#include <utility>

#include "tallylite/common/klibrary/klibrary.h"

namespace emberframeworkspace {

// The callback objects stay: a bridge still running (the host never called uninit) may deliver to
// them until the process ends.
EmberFrameworkObject::~EmberFrameworkObject() {
  for (auto& [id, callback] : m_listenerCallbacks) (void)callback.release();
  for (auto& callback : m_callbackFuncs) (void)callback.release();
}

bool EmberFrameworkObject::init(KLibrary* library, const std::string& json) {
  if (library == nullptr) return false;
  auto create = reinterpret_cast<CreateElectronFrameworkObjectFunc>(
      library->resolve(kCreateElectronFrameworkObjectName));
  if (create == nullptr) return false;
  m_framework = create();
  if (m_framework == nullptr) return false;
  return m_framework->init(json.c_str());
}

bool EmberFrameworkObject::uninit() {
  if (m_framework == nullptr) return false;
  const bool stopped = m_framework->uninit();
  m_framework = nullptr;
  return stopped;
}

bool EmberFrameworkObject::call(const std::string& method, const std::string& params, std::string& output) {
  output.clear();
  if (m_framework == nullptr) return false;
  KElectronCallResult sink;
  const bool called = m_framework->call(method.c_str(), params.c_str(), &sink);
  if (sink.result() != nullptr) output = sink.result();
  return called;
}

bool EmberFrameworkObject::asynCall(const std::string& method, const std::string& params,
                                    KElectronCallback::Delivery delivery) {
  if (m_framework == nullptr) return false;
  auto* callback = new KElectronCallback(true, std::move(delivery));
  if (m_framework->asynCall(method.c_str(), params.c_str(), callback)) return true;
  // Refused: the framework never calls it.
  delete callback;
  return false;
}

std::uint64_t EmberFrameworkObject::addListener(const std::string& eventName,
                                                KElectronCallback::Delivery delivery) {
  if (m_framework == nullptr) return 0;
  auto callback = std::make_unique<KElectronCallback>(false, std::move(delivery));
  const std::uint64_t id = m_framework->addListener(eventName.c_str(), callback.get());
  if (id != 0) m_listenerCallbacks[id] = std::move(callback);
  return id;
}

void EmberFrameworkObject::removeListener(std::uint64_t listenerId) {
  if (m_framework != nullptr) m_framework->removeListener(listenerId);
  // The framework delivers nothing to the listener once its removeListener returned.
  m_listenerCallbacks.erase(listenerId);
}

bool EmberFrameworkObject::registerCallbackFunc(const std::string& name,
                                                KElectronCallback::Delivery delivery) {
  if (m_framework == nullptr) return false;
  auto callback = std::make_unique<KElectronCallback>(false, std::move(delivery));
  if (!m_framework->registerCallbackFunc(name.c_str(), callback.get())) return false;
  m_callbackFuncs.push_back(std::move(callback));
  return true;
}

}  // namespace emberframeworkspace
