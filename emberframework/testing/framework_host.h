// A C++ host of the bridge library for the tests, as the add-on is one: it opens
// build/lib/libemberframework.so at run time, resolves createElectronFrameworkObject and drives the
// framework object through its interface, with sinks and callbacks that record what reaches them.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emberframework/core/ielectron_framework.h"
#include "emberframework/testing/test_account_library.h"
#include "testsupport/wait.h"

namespace emberframeworkspace::testing {

inline std::string bridgeLibraryPath() { return std::string(QUILLO_TEST_BUILD_DIR) + "/lib/libemberframework.so"; }

// The bridge library, opened as the add-on opens it (local symbols, lazy binding).
class FrameworkHost {
 public:
  FrameworkHost() {
    handle_ = ::dlopen(bridgeLibraryPath().c_str(), RTLD_LOCAL | RTLD_LAZY);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "dlopen: " << ::dlerror();
      return;
    }
    auto create = reinterpret_cast<CreateElectronFrameworkObjectFunc>(::dlsym(handle_, kCreateElectronFrameworkObjectName));
    if (create == nullptr) {
      ADD_FAILURE() << "no " << kCreateElectronFrameworkObjectName;
      return;
    }
    framework_ = create();
  }
  ~FrameworkHost() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  FrameworkHost(const FrameworkHost&) = delete;
  FrameworkHost& operator=(const FrameworkHost&) = delete;

  IElectronFramework* operator->() const { return framework_; }
  IElectronFramework* get() const { return framework_; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  IElectronFramework* framework_ = nullptr;
};

// The test account library the bridge loaded (test_account_library.h); its extra exports.
class TestAccountLibrary {
 public:
  TestAccountLibrary() {
    const std::string path = testAccountLibraryDir() + "/libtallylite.so";
    // The library is kept mapped (it is NODELETE): this opens it once more, or again.
    handle_ = ::dlopen(path.c_str(), RTLD_LOCAL | RTLD_LAZY);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "dlopen: " << ::dlerror();
      return;
    }
    emit_ = reinterpret_cast<EmberTestAccountEmitFunc>(::dlsym(handle_, kTestAccountEmitName));
    state_ = reinterpret_cast<EmberTestAccountStateFunc>(::dlsym(handle_, kTestAccountStateName));
    reset_ = reinterpret_cast<EmberTestAccountResetFunc>(::dlsym(handle_, kTestAccountResetName));
    reset_();
  }
  ~TestAccountLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  TestAccountLibrary(const TestAccountLibrary&) = delete;
  TestAccountLibrary& operator=(const TestAccountLibrary&) = delete;

  // Emits the kernel's signal on the calling thread.
  bool Emit(const char* signal) const { return emit_(signal); }
  std::string State() const { return state_(); }

 private:
  void* handle_ = nullptr;
  EmberTestAccountEmitFunc emit_ = nullptr;
  EmberTestAccountStateFunc state_ = nullptr;
  EmberTestAccountResetFunc reset_ = nullptr;
};

// The sink of a synchronous call.
class TextSink : public IKElectronCallResult {
 public:
  void setResult(const char* data, std::size_t length) override {
    text.assign(data, length);
    ++calls;
  }
  std::string text;
  int calls = 0;
};

// A callback that keeps every text it gets and the thread it got it on.
class RecordingCallback : public IElectronCallback {
 public:
  void callback(const char* text) override {
    std::lock_guard lock(mu_);
    texts_.emplace_back(text);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Waits until n texts came; false when the bound passed first.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitBound, [&] { return texts_.size() >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<std::thread::id> threads_;
};

}  // namespace emberframeworkspace::testing
