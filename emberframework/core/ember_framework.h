// The process's framework object, handed out by createElectronFrameworkObject: it runs the
// KElectronApplication on a thread of its own and forwards the host's calls to it.
#pragma once

#include <mutex>
#include <thread>

#include "emberframework/core/ielectron_framework.h"

namespace emberframeworkspace {

class EmberFramework : public IElectronFramework {
 public:
  // The one object of the process, made on the first call.
  static EmberFramework* instance();
  // Does nothing: a host that ends without uninit leaves the application thread running to the
  // end of the process.
  ~EmberFramework() override;

  // Blocks until the application's init has run on the application thread. While an application
  // runs, answers what its init answered (a failed one stays failed until uninit).
  bool init(const char* json) override;
  // Blocks until the application thread has run the application's uninit and ended. Refused on the
  // application thread itself, which would wait for itself.
  bool uninit() override;
  bool call(const char* method, const char* params, IKElectronCallResult* result) override;
  bool asynCall(const char* method, const char* params, IElectronCallback* callback) override;
  std::uint64_t addListener(const char* eventName, IElectronCallback* callback) override;
  void removeListener(std::uint64_t listenerId) override;
  bool registerCallbackFunc(const char* name, IElectronCallback* callback) override;

 private:
  EmberFramework() = default;

  // Orders init and uninit of hosts that call them from several threads.
  std::mutex m_lifecycle;
  // The application thread, null when none is held. Not owned by a smart pointer: the destructor
  // must leave a running thread alone.
  std::thread* m_thread = nullptr;
  // What the running application's init answered.
  bool m_initResult = false;
};

}  // namespace emberframeworkspace
