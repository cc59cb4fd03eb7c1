// What the handler tests share: account services of their own in place of the account library's,
// recording what the handlers ask of them.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emberframework/core/kmethod_utils.h"
#include "emberframework/handlers/kaccount_services.h"
#include "emberframework/log/bridge_log_proxy.h"
#include "emberframework/log/bridge_log_testing.h"
#include "tallylite/include/idomain_mgr.h"
#include "tallylite/include/iinfo_collect_handler.h"
#include "tallylite/include/itask_scheduler.h"
#include "tallylite/include/itask_service.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace emberframeworkspace::testing {

// The compact JSON text of a map, as the front end receives it.
inline QByteArray jsonOf(const QVariantMap& map) { return KMethodUtils::toJsonText(map); }

struct Submission {
  QStringList appNames;
  QString groupName;
  QVariantMap params;
  QPointer<QObject> receiver;
  tallylite::CallbackTask callback;
  // Delivers one result as the scheduler does: only while the receiver exists.
  bool deliver(tallylite::CallbackTaskResult result, const QVariantMap& map = {}) const {
    if (receiver.isNull() || !callback) return false;
    return callback(result, map);
  }
};

// Records the submissions; the test delivers their results.
class FakeScheduler : public tallylite::ITaskScheduler {
 public:
  bool accept = true;
  int refuse = 0;  // how many of the next submissions are refused
  QList<Submission> submissions;

  void deliver(qsizetype index, tallylite::CallbackTaskResult result, const QVariantMap& map = {}) const {
    (void)submissions.at(index).deliver(result, map);
  }

  bool submit(const QString&, const QString&, const QVariantMap&, QPointer<QObject>,
              const tallylite::CallbackTask&) override {
    return false;
  }
  bool submitTo(const QString& appName, const QString& groupName, const QVariantMap& params,
                QPointer<QObject> receiver, const tallylite::CallbackTask& callback) override {
    return submitTo(QStringList{appName}, groupName, params, receiver, callback);
  }
  bool submitTo(const QStringList& appNames, const QString& groupName, const QVariantMap& params,
                QPointer<QObject> receiver, const tallylite::CallbackTask& callback) override {
    if (!accept) return false;
    if (refuse > 0) {
      --refuse;
      return false;
    }
    submissions.append({appNames, groupName, params, receiver, callback});
    return true;
  }
  bool submitToAll(const QString&, const QVariantMap&, QPointer<QObject>,
                   const tallylite::CallbackTask&) override {
    return false;
  }
};

class FakeTaskService : public tallylite::ITaskService {
 public:
  struct Task {
    QString groupName;
    QString taskName;
    QPointer<QObject> owner;
    tallylite::AccountTask task;
  };
  QList<Task> tasks;

  bool addTask(const QString& groupName, const QString& taskName, QObject* owner,
               const tallylite::AccountTask& task) override {
    tasks.append({groupName, taskName, owner, task});
    return true;
  }
  void removeTask(const QString&, const QString&) override {}
  bool callTask(const QString&, const QString&, tallylite::ITaskContextPtr) override { return false; }
  bool asynCallTask(const QString&, const QString&, const QString&, const QVariantMap&,
                    tallylite::ITaskNotifier*) override {
    return false;
  }
  QStringList getTaskList(const QString&) const override { return {}; }
  tallylite::ITaskContextPtr getTaskContext(const QString&) const override { return {}; }
  QString getConnId() const override { return {}; }
};

class FakeDomainMgr : public tallylite::IDomainMgr {
 public:
  QList<std::pair<QString, QString>> calls;
  bool setCustomDomain(const QString& key, const QString& domain) override {
    calls.append({key, domain});
    return key != QStringLiteral("refused");
  }
  QString getAccountDomain() override { return {}; }
};

class FakeInfoCollectHandler : public tallylite::IInfoCollectHandler {
 public:
  QList<tallylite::CallbackFunction> collectors;
  bool postInfoCollect(const QVariantMap&) override { return true; }
  bool addInfoCollectTask(const tallylite::CallbackFunction& collector) override {
    if (!collector || !collectors.isEmpty()) return false;
    collectors.append(collector);
    return true;
  }
};

// Puts services in place of the application's while it lives.
class ScopedAccountServices {
 public:
  explicit ScopedAccountServices(internal::AccountServicesForTesting services) : services_(services) {
    internal::setAccountServicesForTesting(&services_);
  }
  ~ScopedAccountServices() { internal::setAccountServicesForTesting(nullptr); }
  ScopedAccountServices(const ScopedAccountServices&) = delete;
  ScopedAccountServices& operator=(const ScopedAccountServices&) = delete;

 private:
  internal::AccountServicesForTesting services_;
};

// ScopedRunLog is a run log of the application name under a temporary data folder while it lives
// (with a Qt application of its own when there is none); lines() ends it and reads its records back
// as "<level> <func and data>".
class ScopedRunLog {
 public:
  ScopedRunLog() : xdg_("XDG_DATA_HOME", root_.path().c_str()) {
    if (QCoreApplication::instance() == nullptr) app_.emplace(argc_, argv_);
    oldName_ = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("handlers-test"));
    proxy_ = std::make_unique<BridgeLogProxy>();
  }
  ~ScopedRunLog() {
    proxy_.reset();
    QCoreApplication::setApplicationName(oldName_);
  }
  ScopedRunLog(const ScopedRunLog&) = delete;
  ScopedRunLog& operator=(const ScopedRunLog&) = delete;

  std::string folder() const { return bridgelog::testing::runLogFolder(root_.path(), "handlers-test"); }
  std::vector<std::string> lines() {
    proxy_.reset();
    std::vector<std::string> out;
    for (const auto& r : bridgelog::testing::readRunLog(folder()))
      out.push_back(r.level + " " + r.func + r.data);
    return out;
  }

 private:
  testsupport::TempDir root_{"ember-handlers-"};
  testsupport::ScopedEnv xdg_;
  int argc_ = 1;
  char name_[16] = "handlers_test";
  char* argv_[2] = {name_, nullptr};
  std::optional<QCoreApplication> app_;
  QString oldName_;
  std::unique_ptr<BridgeLogProxy> proxy_;
};

}  // namespace emberframeworkspace::testing
