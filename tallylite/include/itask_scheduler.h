// ITaskScheduler runs a task group across the processes of the suite: it asks the targets for the
// task names they serve under the group, adds this process's own unless the target excludes them,
// and calls them one at a time, telling the submitter each step with a CallbackTaskResult and a map.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <functional>

namespace tallylite {

enum CallbackTaskResult : int {
  TaskSuspended = 10,  // the task called waits; the map is its reply's data
  TaskResumed = 11,    // it resumed and more tasks follow; the map is the resume's parameters
  TaskCanceled = 12,   // it cancelled: the submission ends
  TaskConsumed = 13,   // a task finished and more follow; the map is its reply's data
  TaskFinished = 100,  // the last task finished or resumed
  TaskNone = 101,      // no process reached serves a task of the group
  TaskError = 102,     // the next task could not be called
};

// The submitter's callback; its result is not used.
using CallbackTask = std::function<bool(CallbackTaskResult result, const QVariantMap& map)>;

class ITaskScheduler {
 public:
  // One process by connection id; an empty id asks every peer of the broadcast set and this
  // process's own tasks. The callback runs only while receiver exists. False when the group is
  // not one the task policy admits, or 11 submissions of the group wait already.
  virtual bool submit(const QString& connId, const QString& groupName, const QVariantMap& params,
                      QPointer<QObject> receiver, const CallbackTask& callback) = 0;
  // The processes of the application (an IPC name, or an office application's name).
  virtual bool submitTo(const QString& appName, const QString& groupName, const QVariantMap& params,
                        QPointer<QObject> receiver, const CallbackTask& callback) = 0;
  virtual bool submitTo(const QStringList& appNames, const QString& groupName, const QVariantMap& params,
                        QPointer<QObject> receiver, const CallbackTask& callback) = 0;
  // The broadcast set, without this process's own tasks.
  virtual bool submitToAll(const QString& groupName, const QVariantMap& params, QPointer<QObject> receiver,
                           const CallbackTask& callback) = 0;

 protected:
  ~ITaskScheduler() = default;
};

}  // namespace tallylite
