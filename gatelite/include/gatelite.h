// The device library's border: nine C functions that a host resolves by name after loading
// libgatelite.so. Every text is NUL-terminated UTF-8; a text the library returns belongs to the
// caller, who gives it back with deletePtr (never free or delete). A null result means "no answer".
//
//   void* lib = dlopen(".../lib/libgatelite.so", RTLD_LOCAL | RTLD_LAZY);
//   auto header = (GateliteGetDeviceHeaderFunc)dlsym(lib, "getDeviceHeader");
//   auto release = (GateliteDeletePtrFunc)dlsym(lib, "deletePtr");
//   char* answer = header(R"({"header":{"x-qvo-app-name":"a",...}})");
//   ...; release(answer);
#pragma once

#include "tallylite/include/ibridge_log_proxy.h"

extern "C" {
// getDeviceInfo answers the device facts as one JSON object.
typedef char* (*GateliteGetDeviceInfoFunc)();
// getDeviceNetworkStatus answers "online", "offline" or "unknown"; never null.
typedef char* (*GateliteGetDeviceNetworkStatusFunc)();
// getDeviceHeader takes {"forceSign":bool,"header":{name:value,...}} and answers
// {"data":{...},"errorCode":n,"errorMsg":"..."}: the headers with the device's own and its signature.
typedef char* (*GateliteGetDeviceHeaderFunc)(const char* request);
typedef void (*GateliteDeletePtrFunc)(char* text);
// rsaEncodeString and rsaDecodeString protect a text with the user's device key and read it back.
typedef char* (*GateliteRsaEncodeStringFunc)(const char* text);
typedef char* (*GateliteRsaDecodeStringFunc)(const char* text);
// aesEncodeString and aesDecodeString answer null in every build.
typedef char* (*GateliteAesEncodeStringFunc)(const char* text);
typedef char* (*GateliteAesDecodeStringFunc)(const char* text);
// setElectronLogger installs the host's log sink (kept alive by the host); null is ignored.
typedef void (*GateliteSetElectronLoggerFunc)(IBridgeLogProxy* logger);
}

namespace gatelite {
// The names the host resolves.
inline constexpr const char* kGetDeviceInfoName = "getDeviceInfo";
inline constexpr const char* kGetDeviceNetworkStatusName = "getDeviceNetworkStatus";
inline constexpr const char* kGetDeviceHeaderName = "getDeviceHeader";
inline constexpr const char* kDeletePtrName = "deletePtr";
inline constexpr const char* kRsaEncodeStringName = "rsaEncodeString";
inline constexpr const char* kRsaDecodeStringName = "rsaDecodeString";
inline constexpr const char* kAesEncodeStringName = "aesEncodeString";
inline constexpr const char* kAesDecodeStringName = "aesDecodeString";
inline constexpr const char* kSetElectronLoggerName = "setElectronLogger";
}  // namespace gatelite
