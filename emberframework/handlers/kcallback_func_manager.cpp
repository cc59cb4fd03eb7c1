#include "emberframework/handlers/kcallback_func_manager.h"

#include <QtCore/QMetaObject>

#include "emberframework/handlers/kaccount_services.h"
#include "emberframework/handlers/khelper.h"
#include "emberframework/handlers/kmeeting_func_handler.h"
#include "tallylite/include/iinfo_collect_handler.h"

namespace emberframeworkspace {

KCallbackFuncManager::KCallbackFuncManager(QObject* parent) : QObject(parent) { registerCallBackFuncType(); }

KCallbackFuncManager::~KCallbackFuncManager() { delete m_meetingFuncHandler.data(); }

bool KCallbackFuncManager::registerCallbackFunc(const QString& typeName, const CallBackFunc& callback) {
  if (!callback) {
    KHelper::writeLog(KHelper::LogLevel::Error, "registerCallbackFunc", QStringLiteral("callback is null"));
    return false;
  }
  const char* method = nullptr;
  if (typeName == QLatin1String("accountInfoCollectTask")) {
    method = "registerAccountInfoCollectTask";
  } else if (typeName == QLatin1String("meetingDataChangeTask")) {
    method = "registerMeetingDataChangeTask";
  } else {
    KHelper::writeLog(KHelper::LogLevel::Error, "registerCallbackFunc",
                      QStringLiteral("typeName is not supported"));
    return false;
  }
  return QMetaObject::invokeMethod(this, method, Qt::QueuedConnection, Q_ARG(CallBackFunc, callback));
}

KMeetingFuncHandler* KCallbackFuncManager::meetingFuncHandler() const { return m_meetingFuncHandler.data(); }

bool KCallbackFuncManager::registerAccountInfoCollectTask(const CallBackFunc& callback) {
  tallylite::IInfoCollectHandler* handler = KAccountServices::infoCollectHandler();
  if (handler == nullptr) {
    KHelper::writeLog(KHelper::LogLevel::Error, "registerAccountInfoCollectTask",
                      QStringLiteral("getInfoCollectHandler failed"));
    return false;
  }
  return handler->addInfoCollectTask(callback);
}

bool KCallbackFuncManager::registerMeetingDataChangeTask(const CallBackFunc& callback) {
  if (m_meetingFuncHandler.isNull()) m_meetingFuncHandler = new KMeetingFuncHandler();
  (void)m_meetingFuncHandler->addSetLangTask(callback);
  (void)m_meetingFuncHandler->addMeetingDataChangedTask(callback);
  (void)m_meetingFuncHandler->addGetMeetingStatusTask(callback);
  (void)m_meetingFuncHandler->addCloseMeetingAppTask(callback);
  return true;
}

}  // namespace emberframeworkspace
