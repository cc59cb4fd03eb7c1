// The add-on's hold on the bridge's framework object: it forwards the script's calls to the
// IElectronFramework that the bridge library's entry returned, and owns the callback objects it
// hands the framework for listeners and callback functions. Script thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emberframework/core/ielectron_framework.h"
#include "qvoframework/kelectron_callback.h"

namespace emberframeworkspace {

class KLibrary;

class EmberFrameworkObject {
 public:
  EmberFrameworkObject() = default;
  virtual ~EmberFrameworkObject();
  EmberFrameworkObject(const EmberFrameworkObject&) = delete;
  EmberFrameworkObject& operator=(const EmberFrameworkObject&) = delete;

  // Resolves the library's createElectronFrameworkObject, keeps the object it returns and answers
  // its init of json (which blocks until the bridge's application thread is up); false when the
  // entry is missing or returns null.
  bool init(KLibrary* library, const std::string& json);
  // Stops the framework object and drops it; false when none was held.
  bool uninit();
  bool hasFramework() const { return m_framework != nullptr; }

  // The answer's JSON text into output (empty when the framework gave none); false without a
  // framework object.
  bool call(const std::string& method, const std::string& params, std::string& output);
  // One answer through a one-shot callback object, deleted by its release once the answer was
  // delivered, or at once when the framework refuses the call.
  bool asynCall(const std::string& method, const std::string& params, KElectronCallback::Delivery delivery);
  // The listener's id, 0 when the framework refused it (its callback object then goes at once).
  std::uint64_t addListener(const std::string& eventName, KElectronCallback::Delivery delivery);
  // Deletes the listener's callback object once the framework has removed it.
  void removeListener(std::uint64_t listenerId);
  // An accepted callback object is kept for the rest of the process.
  bool registerCallbackFunc(const std::string& name, KElectronCallback::Delivery delivery);

  // Test seam: drives a framework object directly instead of one resolved from a library.
  void setFrameworkForTesting(IElectronFramework* framework) { m_framework = framework; }
  std::size_t listenerCallbackCount() const { return m_listenerCallbacks.size(); }

 private:
  IElectronFramework* m_framework = nullptr;
  std::map<std::uint64_t, std::unique_ptr<KElectronCallback>> m_listenerCallbacks;
  std::vector<std::unique_ptr<KElectronCallback>> m_callbackFuncs;
};

}  // namespace emberframeworkspace
