// Long-lived callback functions the front end registers under a type name: "accountInfoCollectTask"
// (the account library's monitoring records) and "meetingDataChangeTask" (the office suite's
// meeting data, through one KMeetingFuncHandler). Registrations are queued onto the application
// thread, where they take effect.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include "emberframework/core/kmethod_utils.h"

namespace emberframeworkspace {

class KMeetingFuncHandler;

class KCallbackFuncManager : public QObject {
  Q_OBJECT

 public:
  explicit KCallbackFuncManager(QObject* parent);
  ~KCallbackFuncManager() override;

  // On the caller's thread: true when the registration was queued onto the application thread.
  bool registerCallbackFunc(const QString& typeName, const CallBackFunc& callback);

  // On the application thread.
  Q_INVOKABLE bool registerAccountInfoCollectTask(const CallBackFunc& callback);
  // The first meeting callback stays under every kind of meeting data; always true.
  Q_INVOKABLE bool registerMeetingDataChangeTask(const CallBackFunc& callback);

  // The meeting relay, null before the first meeting registration.
  KMeetingFuncHandler* meetingFuncHandler() const;

 private:
  QPointer<KMeetingFuncHandler> m_meetingFuncHandler;
};

}  // namespace emberframeworkspace
