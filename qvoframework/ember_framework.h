// The add-on's process-wide state: whether init ran, the bridge library it loaded and the
// framework object it drives. Every object the script's Create returns works on this one instance.
// Script thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qvoframework/ember_framework_object.h"

namespace emberframeworkspace {

class KLibrary;

// The bridge library's file in the folder the script names.
#ifdef _WIN32
inline constexpr const char* kBridgeLibraryFileName = "emberframework.dll";
#else
inline constexpr const char* kBridgeLibraryFileName = "libemberframework.so";
#endif

class EmberFramework {
 public:
  // Made on first use and kept to the end of the process.
  static EmberFramework* getInstance();

  // Loads the bridge from folder and initialises it with json. Refused (false) while the
  // initialised flag is set, which this sets also when it fails: only uninit allows a retry.
  bool init(const std::string& json, const std::string& folder);
  bool loadLibrary(const std::string& folder);
  // Stops the bridge and closes its library when init ran; a no-op otherwise.
  void uninit();
  void freeLibrary();

  bool call(const std::string& method, const std::string& params, std::string& output);
  bool asynCall(const std::string& method, const std::string& params, KElectronCallback::Delivery delivery);
  std::uint64_t addListener(const std::string& eventName, KElectronCallback::Delivery delivery);
  void removeListener(std::uint64_t listenerId);
  bool registerCallbackFunc(const std::string& name, KElectronCallback::Delivery delivery);

  bool isInitialised() const { return m_initialised; }

  EmberFramework() = default;
  EmberFramework(const EmberFramework&) = delete;
  EmberFramework& operator=(const EmberFramework&) = delete;

 private:
  bool m_initialised = false;
  std::unique_ptr<KLibrary> m_library;
  EmberFrameworkObject m_framework;
};

}  // namespace emberframeworkspace
