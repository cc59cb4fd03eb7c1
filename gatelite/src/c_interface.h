// The work of the nine exports (exports.cpp gives them C linkage and the names hosts resolve).
#pragma once

#include <string_view>

#include "tallylite/include/ibridge_log_proxy.h"

namespace gatelite::cinterface {

char* getDeviceInfo();
char* getDeviceNetworkStatus();
char* getDeviceHeader(const char* request);
void deletePtr(char* text);
char* rsaEncodeString(const char* text);
char* rsaDecodeString(const char* text);
char* aesEncodeString(const char* text);
char* aesDecodeString(const char* text);
void setElectronLogger(IBridgeLogProxy* logger);

// copyOut is a new array (released by deletePtr) holding text up to its first NUL, then a NUL;
// null when it cannot be made.
char* copyOut(std::string_view text);

}  // namespace gatelite::cinterface
