#include "tallylite/src/infocollect/info_collect_handler.h"

#include "tallylite/src/helper/log.h"

namespace tallylite::infoc {

KInfoCollectTask::KInfoCollectTask(KInfoCollectHandler* handler, CallbackFunction collector)
    : m_handler(handler), m_callback(std::move(collector)) {}

KInfoCollectTask::~KInfoCollectTask() {
  // The handler has stopped the queue: the loop ends after the record in hand.
  wait();
}

void KInfoCollectTask::run() {
  if (m_handler == nullptr || !m_callback) return;
  QVariantMap record;
  while (m_handler->fetchInfoCollectParams(record)) m_callback(record);
}

KInfoCollectHandler::KInfoCollectHandler(QObject* parent) : QObject(parent) {}

KInfoCollectHandler::~KInfoCollectHandler() {
  {
    QMutexLocker locker(&m_mutex);
    m_stop = true;
  }
  m_queued.wakeAll();
  // Joined outside the lock, which the worker takes to see the stop.
  m_task.reset();
}

bool KInfoCollectHandler::postInfoCollect(const QVariantMap& record) {
  {
    QMutexLocker locker(&m_mutex);
    if (m_queue.size() >= kMaxQueued) {
      m_queue.removeFirst();
      if (m_dropped++ == 0) KLOG_WARNING(QStringLiteral("info collect queue full, dropping the oldest records"));
    }
    m_queue.append(record);
  }
  m_queued.wakeOne();
  (void)postInfoCollectImp();
  return true;
}

bool KInfoCollectHandler::postInfoCollectImp() {
  QMutexLocker locker(&m_mutex);
  if (!m_task || m_stop || m_task->isRunning() || m_task->isFinished()) return false;
  m_task->start();
  return true;
}

bool KInfoCollectHandler::addInfoCollectTask(const CallbackFunction& collector) {
  if (!collector) {
    KLOG_ERROR(QStringLiteral("callback is null"));
    return false;
  }
  QMutexLocker locker(&m_mutex);
  if (m_task) {
    KLOG_ERROR(QStringLiteral("task is not null"));
    return false;
  }
  m_task = std::make_unique<KInfoCollectTask>(this, collector);
  return true;
}

bool KInfoCollectHandler::fetchInfoCollectParams(QVariantMap& record) {
  QMutexLocker locker(&m_mutex);
  while (m_queue.isEmpty() && !m_stop) m_queued.wait(&m_mutex);
  if (m_stop) return false;
  record = m_queue.takeFirst();
  return true;
}

qint64 KInfoCollectHandler::droppedCount() const {
  QMutexLocker locker(&m_mutex);
  return m_dropped;
}

}  // namespace tallylite::infoc
