// ITaskService is the account library's task market: the named tasks this process serves to the
// other processes of the suite, grouped by name. A task gets a weak reference to its call's
// ITaskContext: it reads the caller's parameters, adds results and, when it cannot finish at once,
// suspends and later resumes (which sends the answer) or cancels.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <functional>


namespace tallylite {

class ITaskContext {
 public:
  virtual bool isSuspend() const = 0;
  // The answer then waits for resume or cancel; true.
  virtual bool suspend() = 0;
  // Sends the answer with the results added so far (once); true without a suspension.
  virtual bool resume() = 0;
  virtual bool cancel() = 0;
  virtual const QVariantMap& getParams() const = 0;
  virtual void addResult(const QString& key, const QVariant& value) = 0;
  virtual const QVariantMap& getResult() const = 0;
  virtual ~ITaskContext() = default;
};

// What a task holds of its context: it locks it before each use, and finds it gone when the call
// was answered or dropped meanwhile.
using ITaskContextPtr = QWeakPointer<ITaskContext>;
using AccountTask = std::function<bool(ITaskContextPtr context)>;

// ITaskNotifier hears how a task called in another process goes (the scheduler's engine of a
// group); the task server forgets it when it is destroyed.
class ITaskNotifier : public QObject {
 public:
  using QObject::QObject;
  virtual bool suspend(const QVariantMap& map) = 0;
  virtual bool resume(const QVariantMap& map) = 0;
  virtual bool cancel(const QVariantMap& map) = 0;
  virtual bool consume(const QVariantMap& map) = 0;
};

class ITaskService {
 public:
  // Registers task under groupName for the calls of other processes; owner's destruction removes
  // it. False for a group the task policy does not admit, or a name already taken.
  virtual bool addTask(const QString& groupName, const QString& taskName, QObject* owner,
                       const AccountTask& task) = 0;
  virtual void removeTask(const QString& groupName, const QString& taskName) = 0;
  // Runs a task of this process at once, with context.
  virtual bool callTask(const QString& groupName, const QString& taskName, ITaskContextPtr context) = 0;
  // Calls a task of the process connId; the outcome goes to notifier.
  virtual bool asynCallTask(const QString& connId, const QString& groupName, const QString& taskName,
                            const QVariantMap& taskParams, ITaskNotifier* notifier) = 0;
  virtual QStringList getTaskList(const QString& groupName) const = 0;
  // The context of the group's latest suspended task still waiting, or an empty reference.
  virtual ITaskContextPtr getTaskContext(const QString& groupName) const = 0;
  // This process's connection id on the cross-process channel; empty without one.
  virtual QString getConnId() const = 0;

 protected:
  ~ITaskService() = default;
};

}  // namespace tallylite
