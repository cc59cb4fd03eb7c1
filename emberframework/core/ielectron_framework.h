// The bridge library's interfaces, shared with the Node add-on: the add-on loads
// libemberframework.so at run time, resolves createElectronFrameworkObject by name and drives the
// object it returns with UTF-8 JSON texts. They cross the library boundary as pointers to abstract
// classes, so the order of the virtual operations is the ABI; this header needs nothing but the
// C++ language (the add-on links no Qt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace emberframeworkspace {

// An answer or event sink of the host. text is NUL-terminated UTF-8, valid only during the call;
// the framework never deletes the object and may call it from any thread.
class IElectronCallback {
 public:
  virtual ~IElectronCallback() = default;
  virtual void callback(const char* text) = 0;
};

// The result sink of a synchronous call: it copies what it needs during the call.
class IKElectronCallResult {
 public:
  virtual ~IKElectronCallResult() = default;
  virtual void setResult(const char* data, std::size_t length) = 0;
};

class IElectronFramework {
 public:
  virtual ~IElectronFramework() = default;
  // Starts the application thread and initialises it with the init JSON; blocks until done.
  virtual bool init(const char* json) = 0;
  // Stops the application and its thread; blocks until the thread has ended.
  virtual bool uninit() = 0;
  // A synchronous call on the caller's thread; the answer's JSON text goes to result (may be null).
  virtual bool call(const char* method, const char* params, IKElectronCallResult* result) = 0;
  // An asynchronous call; the answer reaches callback once.
  virtual bool asynCall(const char* method, const char* params, IElectronCallback* callback) = 0;
  // A listener of an account event ("account.<event>"); its id, 0 on failure.
  virtual std::uint64_t addListener(const char* eventName, IElectronCallback* callback) = 0;
  virtual void removeListener(std::uint64_t listenerId) = 0;
  // A long-lived callback function under a type name.
  virtual bool registerCallbackFunc(const char* name, IElectronCallback* callback) = 0;
};

}  // namespace emberframeworkspace

extern "C" {
// The exported entry of libemberframework: the process's one framework object, never null.
using CreateElectronFrameworkObjectFunc = emberframeworkspace::IElectronFramework* (*)();
}

namespace emberframeworkspace {
inline constexpr const char* kCreateElectronFrameworkObjectName = "createElectronFrameworkObject";
}  // namespace emberframeworkspace
