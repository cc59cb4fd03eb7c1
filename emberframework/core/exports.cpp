// The bridge library's one exported entry.
#include "emberframework/core/ember_framework.h"
#include "emberframework/core/ielectron_framework.h"

extern "C" __attribute__((visibility("default"))) emberframeworkspace::IElectronFramework* createElectronFrameworkObject() {
  return emberframeworkspace::EmberFramework::instance();
}
