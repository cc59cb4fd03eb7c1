// Thread-safe functions of the add-on: how an answer, an event or a callback-function call that a
// bridge thread delivers reaches the script's function on the script thread. The delivering
// thread only queues a task; the task runs on the script thread with the script function.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace emberframeworkspace {

// A task of the script thread, run with the environment and the function the thread-safe function
// is bound to.
using TsfnTask = std::function<void(Napi::Env env, Napi::Function function)>;

struct TsfnRecord;

// One Node-API thread-safe function bound to a script function.
class TsfnContext {
 public:
  TsfnContext(napi_threadsafe_function tsfn, TsfnRecord* record) : m_tsfn(tsfn), m_record(record) {}
  TsfnContext(const TsfnContext&) = delete;
  TsfnContext& operator=(const TsfnContext&) = delete;

  // Any thread. Queues task in blocking mode (the queue is unlimited, so it never waits); false when
  // the function is closing, and the task is dropped unrun.
  bool queue(TsfnTask task) const;
  // Any thread. Gives up the one use the function was created with: it finishes once the tasks
  // queued before have run. Called once.
  void release() const;

 private:
  napi_threadsafe_function m_tsfn;
  TsfnRecord* m_record;  // the function's bookkeeping, alive until the function is finalised
};

// The thread-safe function of a listener or of a registered callback function, released when the
// last share of this context goes (its callback object's delivery function holds one).
class ListenTsfnContext {
 public:
  ListenTsfnContext() = default;
  virtual ~ListenTsfnContext();
  ListenTsfnContext(const ListenTsfnContext&) = delete;
  ListenTsfnContext& operator=(const ListenTsfnContext&) = delete;

  std::shared_ptr<TsfnContext> tsfnContext;
  std::uint64_t listenerId = 0;
  // Cleared on the script thread when the listener is removed: a delivery queued before then finds
  // it cleared when it comes to run and does not call the script any more.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

// Creates the thread-safe function on the script function: async resource name "QVOTSFN", no
// async resource object, an unlimited queue, one initial use. Null with a pending script error
// when Node-API refuses.
std::shared_ptr<TsfnContext> CreateTsfnContext(Napi::Env env, Napi::Function function);

// Script thread. From now on no live thread-safe function keeps the event loop running once its
// queued tasks have run: after the bridge stopped nothing will be delivered to them any more, and
// a listener the script did not remove, or a registered callback function (there is no way to
// unregister one), must not keep the host from ending.
void UnrefLiveTsfns(Napi::Env env);

}  // namespace emberframeworkspace
