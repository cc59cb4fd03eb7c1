#include "tallylite/src/task/task_context.h"

#include "tallylite/src/helper/log.h"

namespace tallylite {

KTaskContext::KTaskContext(const QVariantMap& params, Func resumeFunc, Func cancelFunc)
    : m_params(params), m_resumeFunc(std::move(resumeFunc)), m_cancelFunc(std::move(cancelFunc)) {}

bool KTaskContext::suspend() {
  KLOG_INFO(QString());
  m_isSuspend = true;
  return true;
}

bool KTaskContext::resume() {
  if (!m_isSuspend) return true;
  KLOG_INFO(QString());
  if (!m_resumeFunc) return false;
  const Func func = std::move(m_resumeFunc);
  m_resumeFunc = nullptr;
  return func();
}

bool KTaskContext::cancel() {
  KLOG_INFO(QString());
  if (!m_cancelFunc) return false;
  const Func func = std::move(m_cancelFunc);
  m_cancelFunc = nullptr;
  return func();
}

bool KTaskGroup::addTask(const QString& taskName, QObject* owner, const AccountTask& task) {
  if (m_tasks.contains(taskName)) {
    KLOG_INFO(QStringLiteral("already contains: taskName=%1").arg(taskName));
    return false;
  }
  if (owner != nullptr) {
    connect(owner, &QObject::destroyed, this, [this, taskName] { m_tasks.remove(taskName); });
  } else {
    KLOG_INFO(QStringLiteral("object is nullptr"));
  }
  KLOG_INFO(QStringLiteral("taskName=%1").arg(taskName));
  m_tasks.insert(taskName, task);
  return true;
}

void KTaskGroup::removeTask(const QString& taskName) {
  if (!m_tasks.contains(taskName)) {
    KLOG_INFO(QStringLiteral("not exists, taskName=%1").arg(taskName));
    return;
  }
  KLOG_INFO(QStringLiteral("taskName=%1").arg(taskName));
  m_tasks.remove(taskName);
}

bool KTaskGroup::callTask(const QString& taskName, ITaskContextPtr context) {
  const auto it = m_tasks.constFind(taskName);
  if (it == m_tasks.constEnd()) {
    KLOG_INFO(QStringLiteral("not exists: %1").arg(taskName));
    return false;
  }
  if (!it.value()) {
    KLOG_INFO(QStringLiteral("task is nullptr: %1").arg(taskName));
    return false;
  }
  // A copy: the task may remove or replace its own registration while it runs.
  const AccountTask task = it.value();
  return task(context);
}

}  // namespace tallylite
