// What the unit tests of the account library share: the process's Qt application, a log proxy that
// records, the context over a temporary folder, and a wait that runs the event loop until something
// happens.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tallylite/include/ibridge_log_proxy.h"
#include "tallylite/src/context/account_context.h"
#include "tallylite/src/tallylite/account_kernel.h"
#include "testsupport/wait.h"

namespace tallylite::testing {

// EnsureQtApp makes the process's QCoreApplication on first use (tests run on the main thread). Its
// name is the process's own, so that the locks named after it are not shared by the test shards
// that run at the same time.
inline void EnsureQtApp() {
  static int argc = 1;
  static char name[] = "tallylite_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = [] {
    auto* made = new QCoreApplication(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tallylite_tests-%1").arg(::getpid()));
    return made;
  }();
  (void)app;
}

// WaitFor runs the event loop until done() holds, within the tests' bound.
inline bool WaitFor(const std::function<bool()>& done) {
  const QDeadlineTimer deadline(
      std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kWaitBound).count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Drain runs what the event loop has queued so far.
inline void Drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// InitContext points the process's context at storage (its "localStoragePath"), with the other
// entries of the two groups given.
inline void InitContext(const QString& storage, QVariantMap app = {}, const QVariantMap& account = {}) {
  app.insert(QStringLiteral("localStoragePath"), storage);
  (void)KAccountContext::getInstance().init(
      {{QStringLiteral("app"), app}, {QStringLiteral("account"), account}});
}

// RecordingLogProxy keeps every line written to it as "<level> <module> <message>".
class RecordingLogProxy : public IBridgeLogProxy {
 public:
  void writeInfo(const std::wstring& module, const std::wstring& message) override {
    add("info", module, message);
  }
  void writeWarning(const std::wstring& module, const std::wstring& message) override {
    add("warning", module, message);
  }
  void writeError(const std::wstring& module, const std::wstring& message) override {
    add("error", module, message);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Has tells whether a line of level ends with text.
  bool Has(const std::string& level, const std::string& text) const {
    for (const std::string& l : Lines()) {
      if (l.rfind(level + " ", 0) == 0 && l.size() >= text.size() &&
          l.compare(l.size() - text.size(), text.size(), text) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  void add(const char* level, const std::wstring& module, const std::wstring& message) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + QString::fromStdWString(module).toStdString() + " " +
                     QString::fromStdWString(message).toStdString());
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// LoggingKernel is a kernel initialised over a temporary folder with a recording log proxy, so that
// the library's log lines reach log; it is deleted at the end of the test.
class LoggingKernel {
 public:
  explicit LoggingKernel(const QString& storage) {
    EnsureQtApp();
    kernel_ = new KAccountKernel();
    (void)kernel_->init({{QStringLiteral("app"), QVariantMap{{QStringLiteral("localStoragePath"), storage}}}},
                        &log);
    Drain();
  }
  ~LoggingKernel() {
    delete kernel_;
    (void)KAccountContext::getInstance().init({});
  }
  LoggingKernel(const LoggingKernel&) = delete;
  LoggingKernel& operator=(const LoggingKernel&) = delete;

  KAccountKernel* kernel() const { return kernel_; }
  RecordingLogProxy log;

 private:
  KAccountKernel* kernel_;
};

}  // namespace tallylite::testing
