// KInfoCollectHandler queues the library's monitoring records; made only when the host enables
// monitoring ("account" "infoCollect"). Records wait in the queue until a collector is registered;
// the first post after that starts the worker, which hands them over one by one, oldest first, and
// then waits for more until the handler is destroyed (which stops and joins it). The queue holds at
// most kMaxQueued records: beyond that the oldest is dropped, and counted.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>
#include <memory>

#include "tallylite/include/iinfo_collect_handler.h"

namespace tallylite::infoc {

class KInfoCollectHandler;

// The worker: delivers the handler's records to the collector on its own thread.
class KInfoCollectTask : public QThread {
 public:
  KInfoCollectTask(KInfoCollectHandler* handler, CallbackFunction collector);
  ~KInfoCollectTask() override;

 protected:
  void run() override;

 private:
  KInfoCollectHandler* m_handler;
  CallbackFunction m_callback;
};

class KInfoCollectHandler : public QObject, public IInfoCollectHandler {
  Q_OBJECT

 public:
  static constexpr int kMaxQueued = 1000;

  explicit KInfoCollectHandler(QObject* parent);
  ~KInfoCollectHandler() override;

  bool postInfoCollect(const QVariantMap& record) override;
  bool addInfoCollectTask(const CallbackFunction& collector) override;

  // Takes the oldest record, waiting while the queue is empty; false once the handler stops.
  bool fetchInfoCollectParams(QVariantMap& record);
  // How many records were dropped because the queue was full.
  qint64 droppedCount() const;

 private:
  // Starts the worker when there is one and it is not running; true when it was started.
  bool postInfoCollectImp();

  mutable QMutex m_mutex;  // guards the queue, the count and the stop mark
  QWaitCondition m_queued;
  QList<QVariantMap> m_queue;
  qint64 m_dropped = 0;
  bool m_stop = false;
  std::unique_ptr<KInfoCollectTask> m_task;
};

}  // namespace tallylite::infoc
