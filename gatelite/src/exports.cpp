// The device library's exported entry: the nine C functions a host resolves by name
// (gatelite/include/gatelite.h). Built into each variant's shared library.
#include "gatelite/include/gatelite.h"
#include "gatelite/src/c_interface.h"

#define GATELITE_EXPORT extern "C" __attribute__((visibility("default")))

GATELITE_EXPORT char* getDeviceInfo() { return gatelite::cinterface::getDeviceInfo(); }
GATELITE_EXPORT char* getDeviceNetworkStatus() { return gatelite::cinterface::getDeviceNetworkStatus(); }
GATELITE_EXPORT char* getDeviceHeader(const char* request) {
  return gatelite::cinterface::getDeviceHeader(request);
}
GATELITE_EXPORT void deletePtr(char* text) { gatelite::cinterface::deletePtr(text); }
GATELITE_EXPORT char* rsaEncodeString(const char* text) {
  return gatelite::cinterface::rsaEncodeString(text);
}
GATELITE_EXPORT char* rsaDecodeString(const char* text) {
  return gatelite::cinterface::rsaDecodeString(text);
}
GATELITE_EXPORT char* aesEncodeString(const char* text) {
  return gatelite::cinterface::aesEncodeString(text);
}
GATELITE_EXPORT char* aesDecodeString(const char* text) {
  return gatelite::cinterface::aesDecodeString(text);
}
GATELITE_EXPORT void setElectronLogger(IBridgeLogProxy* logger) {
  gatelite::cinterface::setElectronLogger(logger);
}

#undef GATELITE_EXPORT
