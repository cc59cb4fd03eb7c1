// The account library's exported entry: three C functions a host resolves by name.
#include "tallylite/include/iaccount_sdk.h"
#include "tallylite/src/tallylite/account_kernel.h"

#define TALLYLITE_EXPORT extern "C" __attribute__((visibility("default")))

TALLYLITE_EXPORT bool InitInterface() {
  if (tallylite::KAccountKernel::getInstance() == nullptr) new tallylite::KAccountKernel();
  return true;
}

TALLYLITE_EXPORT bool GetInterface(tallylite::IAccountSDK** sdk) {
  if (sdk != nullptr) *sdk = tallylite::KAccountKernel::getInstance();
  return true;
}

TALLYLITE_EXPORT bool UninitInterface() {
  delete tallylite::KAccountKernel::getInstance();
  return true;
}

#undef TALLYLITE_EXPORT
