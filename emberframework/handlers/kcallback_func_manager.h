// Long-lived callback functions the front end registers under a type name
// ("accountInfoCollectTask", "meetingDataChangeTask").
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include "emberframework/core/kmethod_utils.h"

namespace emberframeworkspace {

class KCallbackFuncManager : public QObject {
  Q_OBJECT

 public:
  explicit KCallbackFuncManager(QObject* parent);
  ~KCallbackFuncManager() override;

  // On the caller's thread: true when the registration was queued onto the application thread.
  bool registerCallbackFunc(const QString& typeName, const CallBackFunc& callback);
};

}  // namespace emberframeworkspace
