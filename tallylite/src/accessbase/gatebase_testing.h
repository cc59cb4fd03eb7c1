// A device library of the tests' own, in place of libgatelite.so, behind a GateBaseManager the tests
// hand to what uses the device library (KAccountKernelOptions::gateBase, a key store, a service):
// its RSA encoding writes "rsa:" before a text, its AES one "aes:", decoding takes them off; each can
// be made to fail. The device queries answer fixed texts. Counts its calls.
#pragma once

#include <QtCore/QByteArray>
#include <atomic>
#include <cstring>

#include "tallylite/src/accessbase/gatebase_manager.h"

namespace tallylite::testing {

struct FakeDeviceLibrary {
  static inline std::atomic<bool> rsaWorks{true};
  static inline std::atomic<bool> aesWorks{true};
  static inline std::atomic<int> headerCalls{0};
  static inline std::atomic<int> released{0};

  static char* copy(const QByteArray& text) {
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.constData(), static_cast<size_t>(text.size()) + 1);
    return out;
  }
  static char* encode(const char* prefix, const char* text, bool works) {
    return works ? copy(QByteArray(prefix) + text) : nullptr;
  }
  static char* decode(const char* prefix, const char* text, bool works) {
    const QByteArray in(text);
    if (!works || !in.startsWith(prefix)) return nullptr;
    return copy(in.mid(static_cast<int>(std::strlen(prefix))));
  }

  static GateBaseFunctions functions() {
    GateBaseFunctions f;
    f.getDeviceInfo = [] { return copy(R"({"system":"linux"})"); };
    f.getDeviceNetworkStatus = [] { return copy("unknown"); };
    f.getDeviceHeader = [](const char* request) {
      ++headerCalls;
      return copy(QByteArray(R"({"data":{},"errorCode":0,"echo":)") + request + "}");
    };
    f.rsaEncodeString = [](const char* text) { return encode("rsa:", text, rsaWorks); };
    f.rsaDecodeString = [](const char* text) { return decode("rsa:", text, rsaWorks); };
    f.aesEncodeString = [](const char* text) { return encode("aes:", text, aesWorks); };
    f.aesDecodeString = [](const char* text) { return decode("aes:", text, aesWorks); };
    f.deletePtr = [](char* text) {
      ++released;
      delete[] text;
    };
    f.setElectronLogger = [](IBridgeLogProxy*) {};
    return f;
  }
};

// ScopedFakeDeviceLibrary is a manager over the fake, both encodings working as it is made.
class ScopedFakeDeviceLibrary {
 public:
  ScopedFakeDeviceLibrary() : manager_(FakeDeviceLibrary::functions()) {
    FakeDeviceLibrary::rsaWorks = true;
    FakeDeviceLibrary::aesWorks = true;
  }
  ScopedFakeDeviceLibrary(const ScopedFakeDeviceLibrary&) = delete;
  ScopedFakeDeviceLibrary& operator=(const ScopedFakeDeviceLibrary&) = delete;
  GateBaseManager& manager() { return manager_; }

 private:
  GateBaseManager manager_;
};

}  // namespace tallylite::testing
