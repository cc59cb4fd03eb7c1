// The test bridge, emberframework.dll: a framework object for the Windows add-on test with an
// application thread of its own. Its methods answer what the checks in node_host_main.cpp expect:
//   call "test.echo"        {"method":"test.echo","params":<params>}
//   call "test.loadFolder"  the DLL search folder this DLL saw while it was loading (UTF-8)
//   call "test.emit"        delivers params to every listener on the application thread and
//                           answers {"delivered":<count>} once it has
//   call "test.invoke"      the same for the registered callback functions
//   asynCall                answers {"answer":<method>,"params":<params>} once, from the
//                           application thread; "test.refuse" is refused
//   addListener             "account.cookieUpdated" only; ids start above 2^40
//   registerCallbackFunc    "test.cb" only
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emberframework/core/ielectron_framework.h"
#include "windows_text.h"

extern "C" __declspec(dllimport) const char* bridgeSupportName();

namespace {

using emberframeworkspace::IElectronCallback;
using emberframeworkspace::IElectronFramework;
using emberframeworkspace::IKElectronCallResult;

std::string g_loadFolder;

void SetResult(IKElectronCallResult* result, const std::string& text) {
  if (result != nullptr) result->setResult(text.data(), text.size());
}

class TestFramework final : public IElectronFramework {
 public:
  bool init(const char* json) override {
    if (json == nullptr || bridgeSupportName() == nullptr) return false;
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) return false;
    m_stopping = false;
    m_thread = std::thread([this] { runApplication(); });
    return true;
  }

  bool uninit() override {
    {
      std::lock_guard lock(m_mutex);
      if (!m_thread.joinable()) return false;
      m_stopping = true;
      m_wake.notify_all();
    }
    m_thread.join();
    m_thread = std::thread();
    return true;
  }

  bool call(const char* method, const char* params, IKElectronCallResult* result) override {
    const std::string name = method;
    if (name == "test.echo") {
      SetResult(result, "{\"method\":\"test.echo\",\"params\":" + std::string(params) + "}");
    } else if (name == "test.loadFolder") {
      SetResult(result, g_loadFolder);
    } else if (name == "test.emit" || name == "test.invoke") {
      const bool listeners = name == "test.emit";
      const std::string text = params;
      int delivered = -1;
      std::condition_variable done;
      std::unique_lock lock(m_mutex);
      if (!m_thread.joinable() || m_stopping) return false;  // no application thread to deliver
      m_tasks.push_back([&] {
        // Runs on the application thread with m_mutex held: a listener removed before cannot
        // receive this, and removeListener waits for a delivery in progress.
        int count = 0;
        for (auto& [id, callback] : listeners ? m_listeners : m_callbacks) {
          callback->callback(text.c_str());
          ++count;
        }
        delivered = count;
        done.notify_all();
      });
      m_wake.notify_all();
      done.wait(lock, [&] { return delivered >= 0 || m_stopping; });
      SetResult(result, "{\"delivered\":" + std::to_string(delivered) + "}");
    } else {
      return false;
    }
    return true;
  }

  bool asynCall(const char* method, const char* params, IElectronCallback* callback) override {
    const std::string name = method;
    if (name == "test.refuse" || callback == nullptr) return false;
    const std::string answer = "{\"answer\":\"" + name + "\",\"params\":" + std::string(params) + "}";
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable() || m_stopping) return false;
    m_tasks.push_back([callback, answer] { callback->callback(answer.c_str()); });
    m_wake.notify_all();
    return true;
  }

  std::uint64_t addListener(const char* eventName, IElectronCallback* callback) override {
    if (std::string(eventName) != "account.cookieUpdated" || callback == nullptr) return 0;
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = (std::uint64_t{1} << 40) + ++m_lastId;
    m_listeners[id] = callback;
    return id;
  }

  void removeListener(std::uint64_t listenerId) override {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(listenerId);
  }

  bool registerCallbackFunc(const char* name, IElectronCallback* callback) override {
    if (std::string(name) != "test.cb" || callback == nullptr) return false;
    std::lock_guard lock(m_mutex);
    m_callbacks[++m_lastId] = callback;
    return true;
  }

 private:
  void runApplication() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      if (m_tasks.empty()) return;  // stopping, with nothing left to answer
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      task();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  std::thread m_thread;
  bool m_stopping = false;
  std::uint64_t m_lastId = 0;
  std::map<std::uint64_t, IElectronCallback*> m_listeners;
  std::map<std::uint64_t, IElectronCallback*> m_callbacks;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_loadFolder = wintest::Utf8(wintest::DllDirectory());
  }
  return TRUE;
}

extern "C" __declspec(dllexport) IElectronFramework* createElectronFrameworkObject() {
  static TestFramework* framework = new TestFramework;
  return framework;
}
