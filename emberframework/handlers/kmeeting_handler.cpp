#include "emberframework/handlers/kmeeting_handler.h"

#include <QtCore/QPointer>
#include <utility>

#include "emberframework/handlers/kaccount_services.h"
#include "emberframework/handlers/khelper.h"
#include "tallylite/include/itask_scheduler.h"

namespace emberframeworkspace {

KMeetingHandler::KMeetingHandler(QObject* parent) : KMessageHandlerBase(parent) {}

KMeetingHandler::~KMeetingHandler() {
  // The scheduler drops the results of a receiver that is gone: without this the front end's
  // callbacks of these calls would wait for ever.
  const QHash<quint64, CallBackFunc> pending = std::exchange(m_pending, {});
  for (const CallBackFunc& callback : pending)
    KMethodUtils::notifyFail(callback, QStringLiteral("changeMeetingStatus fail"));
}

bool KMeetingHandler::checkIfSupportThreadSafe(const QString& method) const {
  return KMessageHandlerBase::checkIfSupportThreadSafe(method);
}

void KMeetingHandler::changeMeetingStatus(const QVariantMap& params, const CallBackFunc& callback) {
  tallylite::ITaskScheduler* scheduler = KAccountServices::taskScheduler();
  if (scheduler == nullptr) {
    KMethodUtils::notifyFail(callback, QStringLiteral("scheduler is null"));
    return;
  }
  const QString event = params.value(QStringLiteral("event")).toString();
  const QString busyType = params.value(QStringLiteral("busyType")).toString();
  const QVariantMap data = params.value(QStringLiteral("data")).toMap();
  if (event.isEmpty() || busyType.isEmpty() || data.isEmpty()) {
    KMethodUtils::notifyFail(callback, QStringLiteral("event, data or busyType is empty"));
    return;
  }
  const QVariantMap message{{QStringLiteral("msgType"), QStringLiteral("getMeetingStatus")},
                            {QStringLiteral("event"), event},
                            {QStringLiteral("busyType"), busyType},
                            {QStringLiteral("data"), data}};
  const quint64 id = ++m_nextId;
  m_pending.insert(id, callback);
  // The scheduler calls the function only while this handler exists, on the application thread.
  const bool submitted = scheduler->submitTo(
      KAccountServices::officeChannelNames(), QStringLiteral("notifyOfficeMsg"), message,
      QPointer<QObject>(this), [this, id](tallylite::CallbackTaskResult result, const QVariantMap& map) {
        if (result == tallylite::TaskNone) return answerPending(id, false, QStringLiteral("no office app"));
        // A cancelled submission ends here and hears nothing more: it fails rather than
        // leaving the call unanswered.
        if (result == tallylite::TaskCanceled)
          return answerPending(id, false, QStringLiteral("changeMeetingStatus fail"));
        if (result < tallylite::TaskFinished) return false;
        const bool ok =
            map.value(QStringLiteral("taskResult")).toMap().value(QStringLiteral("bResult")).toBool();
        return answerPending(id, ok, QStringLiteral("changeMeetingStatus fail"));
      });
  if (!submitted) {
    m_pending.remove(id);
    KMethodUtils::notifyFail(callback, QStringLiteral("submit to office fail"));
  }
}

bool KMeetingHandler::answerPending(quint64 id, bool ok, const QString& failure) {
  const CallBackFunc callback = m_pending.take(id);
  if (!callback) return false;
  return ok ? KMethodUtils::notifySuccess(callback) : KMethodUtils::notifyFail(callback, failure);
}

}  // namespace emberframeworkspace
