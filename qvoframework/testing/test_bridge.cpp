// A bridge library for the add-on's tests, built as libemberframework.so in a folder of its own: it
// implements the framework object's interface without Qt and without the account library, answering
// as the real bridge routes ("<module>.<method>") and from threads of its own, so the add-on's
// thread hops show.
//
// Modules "account", "network", "utils", "meeting" and "accessbase" exist and have no method; the
// module "test" has these:
//   test.echo        asynchronous: answers {"data":<params>,"result":"ok"} from the answer thread
//   test.emit        synchronous: a thread of its own delivers params to every listener of
//                    "account.cookieUpdated" and ends before the call returns (the deliveries are
//                    queued in the add-on, not yet run, when the script gets the answer)
//   test.emitLater   synchronous: the answer thread delivers params to those listeners later
//   test.invoke      synchronous: a thread of its own calls every registered callback function with
//                    params, and ends before the call returns
//   test.stats       synchronous: {"data":{"answered":N,"asynCalls":N,"callbackFuncs":N,
//                    "foreignThreadAnswers":N,"listeners":N},"result":"ok"}
// init refuses a text without "appName", as the real bridge's parameter check would.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emberframework/core/ielectron_framework.h"

namespace emberframeworkspace {
namespace {

std::string envelope(const std::string& result, const std::string& msg) {
  return "{\"msg\":\"" + msg + "\",\"result\":\"" + result + "\"}";
}

class TestBridge : public IElectronFramework {
 public:
  bool init(const char* json) override {
    std::lock_guard lock(m_stateMutex);
    if (m_running) return true;
    if (json == nullptr || std::string(json).find("appName") == std::string::npos) return false;
    m_callerThread = std::this_thread::get_id();
    m_stop = false;
    m_running = true;
    m_worker = std::thread([this] { runWorker(); });
    return true;
  }

  bool uninit() override {
    std::thread worker;
    {
      std::lock_guard lock(m_stateMutex);
      if (!m_running) return false;
      m_running = false;
      {
        std::lock_guard queueLock(m_queueMutex);
        m_stop = true;
      }
      m_queueReady.notify_all();
      worker = std::move(m_worker);
    }
    worker.join();
    std::lock_guard lock(m_listenerMutex);
    m_listeners.clear();
    m_callbackFuncs.clear();
    return true;
  }

  bool call(const char* method, const char* params, IKElectronCallResult* result) override {
    if (!m_running) return false;
    const std::string answer = callAnswer(method, params != nullptr ? params : "");
    if (result != nullptr) result->setResult(answer.data(), answer.size());
    return true;
  }

  bool asynCall(const char* method, const char* params, IElectronCallback* callback) override {
    if (!m_running) return false;
    ++m_asynCalls;
    std::string name = method != nullptr ? method : "";
    std::string text = params != nullptr ? params : "";
    post([this, name, text, callback] {
      const std::string answer = asynAnswer(name, text);
      if (std::this_thread::get_id() != m_callerThread) ++m_foreignThreadAnswers;
      ++m_answered;
      callback->callback(answer.c_str());
    });
    return true;
  }

  std::uint64_t addListener(const char* eventName, IElectronCallback* callback) override {
    if (!m_running || eventName == nullptr || std::string(eventName) != "account.cookieUpdated") return 0;
    std::lock_guard lock(m_listenerMutex);
    const std::uint64_t id = m_nextListenerId++;
    m_listeners[id] = callback;
    return id;
  }

  // Returns only once no delivery to the listener runs (deliveries hold the lock).
  void removeListener(std::uint64_t listenerId) override {
    std::lock_guard lock(m_listenerMutex);
    m_listeners.erase(listenerId);
  }

  bool registerCallbackFunc(const char* name, IElectronCallback* callback) override {
    if (!m_running || name == nullptr || *name == '\0') return false;
    std::lock_guard lock(m_listenerMutex);
    m_callbackFuncs.push_back(callback);
    return true;
  }

 private:
  std::string route(const std::string& name, std::string& module) {
    const auto dot = name.find('.');
    if (dot == std::string::npos) return {};
    module = name.substr(0, dot);
    std::string method = name.substr(dot + 1);
    return method.substr(0, method.find('.'));
  }

  static bool knownModule(const std::string& module) {
    for (const char* m : {"account", "network", "utils", "meeting", "accessbase", "test"}) {
      if (module == m) return true;
    }
    return false;
  }

  std::string callAnswer(const std::string& name, const std::string& params) {
    std::string module;
    const std::string method = route(name, module);
    if (module.empty() && method.empty()) return envelope("fail", "Wrong number of arguments");
    if (!knownModule(module)) return envelope("fail", module + " not found");
    if (module != "test") return envelope("fail", "method:" + method + " not support thread safe");
    if (method == "emit") {
      std::thread([this, params] { deliverToListeners(params); }).join();
      return envelope("ok", "");
    }
    if (method == "emitLater") {
      post([this, params] { deliverToListeners(params); });
      return envelope("ok", "");
    }
    if (method == "invoke") {
      std::thread([this, params] {
        std::lock_guard lock(m_listenerMutex);
        for (IElectronCallback* callback : m_callbackFuncs) callback->callback(params.c_str());
      }).join();
      return envelope("ok", "");
    }
    if (method == "stats") {
      std::size_t listeners = 0, callbackFuncs = 0;
      {
        std::lock_guard lock(m_listenerMutex);
        listeners = m_listeners.size();
        callbackFuncs = m_callbackFuncs.size();
      }
      char data[256];
      std::snprintf(data, sizeof data,
                    "{\"data\":{\"answered\":%d,\"asynCalls\":%d,\"callbackFuncs\":%zu,"
                    "\"foreignThreadAnswers\":%d,\"listeners\":%zu},\"result\":\"ok\"}",
                    m_answered.load(), m_asynCalls.load(), callbackFuncs, m_foreignThreadAnswers.load(),
                    listeners);
      return data;
    }
    return envelope("fail", "method:" + method + " call failed");
  }

  std::string asynAnswer(const std::string& name, const std::string& params) {
    std::string module;
    const std::string method = route(name, module);
    if (module.empty() && method.empty()) return envelope("fail", "Wrong number of arguments");
    if (!knownModule(module)) return envelope("fail", module + " not found");
    if (module == "test" && method == "echo") return "{\"data\":" + params + ",\"result\":\"ok\"}";
    return envelope("fail", "method:" + method + " asynCall failed");
  }

  void deliverToListeners(const std::string& text) {
    std::lock_guard lock(m_listenerMutex);
    for (auto& [id, callback] : m_listeners) callback->callback(text.c_str());
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(m_queueMutex);
      m_queue.push_back(std::move(job));
    }
    m_queueReady.notify_one();
  }

  // The answer thread: runs the queued jobs in order; at uninit it runs what is queued, then ends.
  void runWorker() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_queueMutex);
        m_queueReady.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) return;
        job = std::move(m_queue.front());
        m_queue.pop_front();
      }
      job();
    }
  }

  std::mutex m_stateMutex;
  std::atomic<bool> m_running{false};
  std::thread::id m_callerThread;
  std::thread m_worker;

  std::mutex m_queueMutex;
  std::condition_variable m_queueReady;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;

  std::mutex m_listenerMutex;
  // Ids beyond 32 bits: a listener id must survive the script's number unchanged.
  std::uint64_t m_nextListenerId = (std::uint64_t{1} << 40) + 1;
  std::map<std::uint64_t, IElectronCallback*> m_listeners;
  std::vector<IElectronCallback*> m_callbackFuncs;

  std::atomic<int> m_asynCalls{0};
  std::atomic<int> m_answered{0};
  std::atomic<int> m_foreignThreadAnswers{0};
};

}  // namespace
}  // namespace emberframeworkspace

#ifdef _WIN32
#define TEST_BRIDGE_EXPORT __declspec(dllexport)
#else
#define TEST_BRIDGE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TEST_BRIDGE_EXPORT emberframeworkspace::IElectronFramework* createElectronFrameworkObject() {
  static emberframeworkspace::TestBridge* const s_bridge = new emberframeworkspace::TestBridge();
  return s_bridge;
}
