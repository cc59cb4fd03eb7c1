// ApplicationThread runs a KElectronApplication of the linked bridge code on a thread of its own,
// without its init, as the framework object would: the fixture of tests of the parts that live on
// the application thread (handlers, the dispatcher, answers posted to the application).
//
//   ApplicationThread app;
//   auto* dispatcher = app.Run([] { auto* d = new KMethodDispatcher(KElectronApplication::getInstance()); d->init(); return d; });
#pragma once

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include <future>
#include <thread>
#include <type_traits>

#include "emberframework/core/kelectron_application.h"

namespace emberframeworkspace::testing {

class ApplicationThread {
 public:
  ApplicationThread() {
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable {
      KElectronApplication app;
      app_ = &app;
      threadId_ = std::this_thread::get_id();
      started.set_value();
      KElectronApplication::exec();
      // What the test left on the application goes with it, on its thread.
    });
    ready.wait();
  }
  ~ApplicationThread() {
    QMetaObject::invokeMethod(app_, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    thread_.join();
  }
  ApplicationThread(const ApplicationThread&) = delete;
  ApplicationThread& operator=(const ApplicationThread&) = delete;

  KElectronApplication* app() const { return app_; }
  std::thread::id threadId() const { return threadId_; }

  // Runs f on the application thread and returns what it returns.
  template <typename F>
  auto Run(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      EXPECT_TRUE(QMetaObject::invokeMethod(app_, f, Qt::BlockingQueuedConnection));
    } else {
      R result{};
      EXPECT_TRUE(QMetaObject::invokeMethod(app_, [&] { result = f(); }, Qt::BlockingQueuedConnection));
      return result;
    }
  }

 private:
  std::thread thread_;
  KElectronApplication* app_ = nullptr;
  std::thread::id threadId_;
};

}  // namespace emberframeworkspace::testing
