// The "meeting" module: the front end's meeting status to the office suite's applications.
#pragma once

#include <QtCore/QHash>

#include "emberframework/core/kmessage_handler_base.h"

namespace emberframeworkspace {

class KMeetingHandler : public KMessageHandlerBase {
  Q_OBJECT

 public:
  explicit KMeetingHandler(QObject* parent);
  // Answers every call still waiting for the office suite with a failure.
  ~KMeetingHandler() override;

  bool checkIfSupportThreadSafe(const QString& method) const override;

  // "event", "busyType" (texts) and "data" (a map) to "notifyOfficeMsg" of the office
  // applications as {"msgType":"getMeetingStatus",...}; answers once, with the office task's
  // "bResult".
  Q_INVOKABLE void changeMeetingStatus(const QVariantMap& params, const CallBackFunc& callback);

 private:
  // Hands the waiting call its one answer (false for an id already answered).
  bool answerPending(quint64 id, bool ok, const QString& failure);

  quint64 m_nextId = 0;
  QHash<quint64, CallBackFunc> m_pending;
};

}  // namespace emberframeworkspace
