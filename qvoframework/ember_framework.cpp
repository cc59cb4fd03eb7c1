#include "qvoframework/ember_framework.h"

#include <cstdio>
#include <new>
#include <utility>

#include "tallylite/common/klibrary/klibrary.h"

namespace emberframeworkspace {

namespace {

// The host prints through its own streams; the add-on's lines go straight to the process's
// standard output, flushed so that they stand in order with the host's.
void printLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

EmberFramework* EmberFramework::getInstance() {
  // Never destroyed: a host that ends without uninit leaves the bridge's threads running to the
  // end of the process, and they may still reach the callback objects held here.
  static EmberFramework* const s_instance = new EmberFramework();
  return s_instance;
}

bool EmberFramework::init(const std::string& json, const std::string& folder) {
  if (m_initialised) return false;
  m_initialised = true;
  if (!loadLibrary(folder)) return false;
  return m_framework.init(m_library.get(), json);
}

bool EmberFramework::loadLibrary(const std::string& folder) {
  if (m_library) return false;
  m_library.reset(new (std::nothrow) KLibrary(kBridgeLibraryFileName));
  if (!m_library) {
    printLine("Failed to create KLibrary instance.");
    return false;
  }
  if (!m_library->load(folder)) {
    printLine("Failed to load KLibrary instance.");
    return false;
  }
  return true;
}

void EmberFramework::uninit() {
  if (!m_initialised) return;
  m_initialised = false;
  (void)m_framework.uninit();  // false only when init never got a framework object
  freeLibrary();
}

void EmberFramework::freeLibrary() { m_library.reset(); }

bool EmberFramework::call(const std::string& method, const std::string& params, std::string& output) {
  return m_framework.call(method, params, output);
}

bool EmberFramework::asynCall(const std::string& method, const std::string& params,
                              KElectronCallback::Delivery delivery) {
  return m_framework.asynCall(method, params, std::move(delivery));
}

std::uint64_t EmberFramework::addListener(const std::string& eventName,
                                          KElectronCallback::Delivery delivery) {
  return m_framework.addListener(eventName, std::move(delivery));
}

void EmberFramework::removeListener(std::uint64_t listenerId) { m_framework.removeListener(listenerId); }

bool EmberFramework::registerCallbackFunc(const std::string& name, KElectronCallback::Delivery delivery) {
  return m_framework.registerCallbackFunc(name, std::move(delivery));
}

}  // namespace emberframeworkspace
