// The process's framework object, handed out by createElectronFrameworkObject: it runs the
// KElectronApplication on a thread of its own and forwards the host's calls to it.
#pragma once

#include "emberframework/core/ielectron_framework.h"

class QThread;

namespace emberframeworkspace {

class EmberFramework : public IElectronFramework {
 public:
  static EmberFramework* instance();
  ~EmberFramework() override;

  bool init(const char* json) override;
  bool uninit() override;
  bool call(const char* method, const char* params, IKElectronCallResult* result) override;
  bool asynCall(const char* method, const char* params, IElectronCallback* callback) override;
  std::uint64_t addListener(const char* eventName, IElectronCallback* callback) override;
  void removeListener(std::uint64_t listenerId) override;
  bool registerCallbackFunc(const char* name, IElectronCallback* callback) override;

 private:
  EmberFramework() = default;
  QThread* m_thread = nullptr;
};

}  // namespace emberframeworkspace
