// What the unit tests of the account library share: the process's Qt application, a log proxy that
// records, the context over a temporary folder, a clock the test moves, and a wait that runs the
// event loop until something happens.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtNetwork/QNetworkCookie>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tallylite/include/ibridge_log_proxy.h"
#include "tallylite/src/context/account_context.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/clock.h"
#include "tallylite/src/tallylite/account_kernel.h"
#include "testsupport/wait.h"

// GoogleTest shows texts of Qt as text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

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

// FakeClock stands still until the test moves it: a wait runs inside the Advance that reaches its
// end (waits in the order of their ends, equal ends in the order they were asked for; one asked for
// by a wait that runs counts from that wait's end). A wait whose receiver is gone never runs.
class FakeClock : public IClock {
 public:
  void afterFunc(int ms, QObject* receiver, std::function<void()> fn) override {
    waits_.push_back({now_ + ms, next_++, receiver, std::move(fn)});
  }
  void Advance(qint64 ms) {
    const qint64 end = now_ + ms;
    for (;;) {
      std::erase_if(waits_, [](const Wait& w) { return w.receiver.isNull(); });
      const auto first = std::min_element(waits_.begin(), waits_.end(), [](const Wait& a, const Wait& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (first == waits_.end() || first->due > end) break;
      const Wait due = std::move(*first);
      waits_.erase(first);
      now_ = due.due;
      due.fn();
    }
    now_ = end;
  }
  // Waiting is the number of waits that have not run and still can.
  size_t Waiting() const {
    return std::count_if(waits_.begin(), waits_.end(), [](const Wait& w) { return !w.receiver.isNull(); });
  }

 private:
  struct Wait {
    qint64 due;
    quint64 order;
    QPointer<QObject> receiver;
    std::function<void()> fn;
  };
  qint64 now_ = 0;
  quint64 next_ = 0;
  std::vector<Wait> waits_;
};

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
  // params: more of the init parameters (groups "app", "account", "network"); the storage is set.
  explicit LoggingKernel(const QString& storage, QVariantMap params = {},
                         const KAccountKernelOptions& options = {}) {
    EnsureQtApp();
    kernel_ = new KAccountKernel(options);
    QVariantMap app = params.value(QStringLiteral("app")).toMap();
    app.insert(QStringLiteral("localStoragePath"), storage);
    params.insert(QStringLiteral("app"), app);
    (void)kernel_->init(params, &log);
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

// SignIn makes userId the kernel's current account, signed in with the cookies "name=value" (a
// persistent qvo_sid "QS-<userId>", a refresh due in an hour, and those given, which win).
inline bool SignIn(KAccountKernel* kernel, const QString& userId, const QList<QPair<QString, QString>>& more = {},
                   bool session = false) {
  QMap<QString, QString> values{{"uid", userId}, {"qvo_sid", "QS-" + userId}, {"exp", "86400"}, {"nexp", "3600"}};
  for (const auto& [name, value] : more) values.insert(name, value);
  QList<QNetworkCookie> cookies;
  for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
    QNetworkCookie cookie(it.key().toUtf8(), it.value().toUtf8());
    if (!(session && it.key() == "qvo_sid")) cookie.setExpirationDate(QDateTime::currentDateTime().addDays(1));
    cookies.append(cookie);
  }
  return kernel->getDataManager()->setCurrentAccount(cookies);
}

}  // namespace tallylite::testing
