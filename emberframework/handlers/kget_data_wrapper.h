// KGetDataWrapper submits one task group to the office applications through the account library's
// task scheduler and reports to its owner once: the first success (TaskFinished), otherwise the
// final result of the request that ended last. A cancelled request counts as ended, and when no
// report has come within the time the requests may take (two IPC time-outs each: the task list and
// the task call) the owner hears TaskNone. After its report the wrapper deletes itself.
//
//   auto* wrapper = new tallylite::KGetDataWrapper(owner);
//   wrapper->setCallback(callback);
//   if (!wrapper->getDataImp("getAuthorizedUserInfoOffice", params)) ...  // the owner answers itself
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include "tallylite/include/itask_scheduler.h"

class QTimer;

namespace tallylite {

class KGetDataWrapper : public QObject {
 public:
  // The IPC time-out, in milliseconds, given to every request.
  static constexpr int kIpcTimeout = 3000;

  explicit KGetDataWrapper(QObject* parent);
  ~KGetDataWrapper() override;

  void setCallback(const CallbackTask& callback);
  // The longest wait for the report, from getDataImp on, in milliseconds; by default two IPC
  // time-outs for each accepted submission (they run one after the other).
  void setBound(int ms);
  // Through the framework application's task scheduler; false, submitting nothing, without an
  // application, account library, scheduler or callback, or when every submission was refused.
  bool getDataImp(const QString& groupName, const QVariantMap& params);
  // The same through scheduler (may be null).
  bool getDataImp(ITaskScheduler* scheduler, const QString& groupName, const QVariantMap& params);
  // One request's result; true when this call made the wrapper's one report.
  bool notifyCallback(CallbackTaskResult result, const QVariantMap& data);

 private:
  void onBoundExpired();
  bool reportLocked(CallbackTaskResult result, const QVariantMap& data);

  CallbackTask m_callback;
  QMutex m_mutex;
  int m_pendingCount = 0;
  int m_boundMs = 0;
  QTimer* m_bound = nullptr;
};

}  // namespace tallylite
