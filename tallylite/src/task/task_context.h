// The in-process pieces of the task market: the context of one call of a task (its parameters, its
// results, and the one-shot resume and cancel that report a suspended call back to its caller), the
// group of task functions registered under one name, and the record of a task found for a
// submission. All of it is used on the kernel's thread only.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <functional>

#include "tallylite/include/itask_service.h"

namespace tallylite {

class KTaskContext : public ITaskContext {
 public:
  using Func = std::function<bool()>;
  KTaskContext(const QVariantMap& params, Func resumeFunc, Func cancelFunc);

  bool isSuspend() const override { return m_isSuspend; }
  bool suspend() override;
  // Runs the resume function once, after a suspension; true at once without one.
  bool resume() override;
  // Runs the cancel function once, suspended or not.
  bool cancel() override;
  const QVariantMap& getParams() const override { return m_params; }
  void addResult(const QString& key, const QVariant& value) override { m_result.insert(key, value); }
  const QVariantMap& getResult() const override { return m_result; }

 private:
  bool m_isSuspend = false;
  QVariantMap m_params;
  QVariantMap m_result;
  Func m_resumeFunc;
  Func m_cancelFunc;
};

class ITaskGroup : public QObject {
 public:
  using QObject::QObject;
  virtual bool addTask(const QString& taskName, QObject* owner, const AccountTask& task) = 0;
  virtual void removeTask(const QString& taskName) = 0;
  virtual bool callTask(const QString& taskName, ITaskContextPtr context) = 0;
  virtual QStringList getTaskList() const = 0;
};

class KTaskGroup : public ITaskGroup {
 public:
  using ITaskGroup::ITaskGroup;

  // False for a name taken already. The owner's destruction removes the name.
  bool addTask(const QString& taskName, QObject* owner, const AccountTask& task) override;
  void removeTask(const QString& taskName) override;
  bool callTask(const QString& taskName, ITaskContextPtr context) override;
  // In ascending order.
  QStringList getTaskList() const override { return m_tasks.keys(); }

 private:
  QMap<QString, AccountTask> m_tasks;
};

// TaskInfo is one task found for a submission: the process serving it and its name in the group.
struct TaskInfo {
  QString connId;
  QString taskName;
};

}  // namespace tallylite
