#include "emberframework/handlers/kmeeting_func_handler.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include "emberframework/handlers/kaccount_services.h"
#include "emberframework/handlers/khelper.h"
#include "tallylite/include/itask_scheduler.h"

namespace emberframeworkspace {

namespace {

const QString kEnterMeeting = QStringLiteral("enterMeeting");
const QString kShowInvite = QStringLiteral("showInvite");
const QString kGetMeetingStatus = QStringLiteral("getMeetingStatus");
const QString kCloseMeetingApp = QStringLiteral("closeMeetingApp");
const QString kSetLang = QStringLiteral("setLang");

// Stands for a non-empty access code in the run log.
const QString kAccessCodeMask = QStringLiteral("******");

void meetingInfo(const QString& message) {
  KHelper::writeLog(KHelper::LogLevel::Info, "operator()", message);
}

}  // namespace

QString meetingUrlForLog(const QString& url) {
  const int cut = url.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  return cut < 0 ? url : url.left(cut);
}

KMeetingFuncHandler::KMeetingFuncHandler() : QObject(nullptr) { registerElectronMsgTask(); }

KMeetingFuncHandler::~KMeetingFuncHandler() { m_triggers.clear(); }

void KMeetingFuncHandler::registerElectronMsgTask() {
  tallylite::ITaskService* service = KAccountServices::taskService();
  if (service == nullptr) return;
  // The task leaves the group with this owner; the task policy decides whether it may register.
  (void)service->addTask(QStringLiteral("notifyElectronMsg"), QStringLiteral("meetingDataChanged"), this,
                         [this](tallylite::ITaskContextPtr context) { return onOfficePush(context); });
}

bool KMeetingFuncHandler::addSetLangTask(const CallBackFunc& callback) {
  if (m_triggers.contains(kSetLang)) return false;
  m_triggers.insert(kSetLang, callback);
  (void)getLang();
  return true;
}

bool KMeetingFuncHandler::addMeetingDataChangedTask(const CallBackFunc& callback) {
  if (m_triggers.contains(kEnterMeeting)) return false;
  m_triggers.insert(kEnterMeeting, callback);
  m_triggers.insert(kShowInvite, callback);
  (void)getMeetingData();
  (void)getInviteData();
  return true;
}

bool KMeetingFuncHandler::addGetMeetingStatusTask(const CallBackFunc& callback) {
  if (m_triggers.contains(kGetMeetingStatus)) return false;
  m_triggers.insert(kGetMeetingStatus, callback);
  return true;
}

bool KMeetingFuncHandler::addCloseMeetingAppTask(const CallBackFunc& callback) {
  if (m_triggers.contains(kCloseMeetingApp)) return false;
  m_triggers.insert(kCloseMeetingApp, callback);
  return true;
}

bool KMeetingFuncHandler::getMeetingData() { return submitQuery(Query::MeetingData); }
bool KMeetingFuncHandler::getInviteData() { return submitQuery(Query::InviteData); }
bool KMeetingFuncHandler::getLang() { return submitQuery(Query::Lang); }

bool KMeetingFuncHandler::submitQuery(Query query) {
  tallylite::ITaskScheduler* scheduler = KAccountServices::taskScheduler();
  if (scheduler == nullptr) return false;
  const QString msgType = query == Query::MeetingData  ? kEnterMeeting
                          : query == Query::InviteData ? kShowInvite
                                                       : kSetLang;
  // The scheduler drops the result once this handler is gone.
  return scheduler->submitTo(KAccountServices::officeChannelNames(), QStringLiteral("notifyOfficeMsg"),
                             {{QStringLiteral("msgType"), msgType}}, QPointer<QObject>(this),
                             [this, query](tallylite::CallbackTaskResult result, const QVariantMap& map) {
                               return onQueryResult(query, result, map);
                             });
}

bool KMeetingFuncHandler::onQueryResult(Query query, int result, const QVariantMap& map) {
  if (result == tallylite::TaskNone) {
    meetingInfo(QStringLiteral("OfficeAppNotExist"));
    return false;
  }
  if (result < tallylite::TaskFinished) return false;
  const QVariantMap taskResult = map.value(QStringLiteral("taskResult")).toMap();
  if (!taskResult.value(QStringLiteral("bResult")).toBool()) {
    meetingInfo(query == Query::MeetingData  ? QStringLiteral("getMeetingData ret result fail")
                : query == Query::InviteData ? QStringLiteral("getInviteData ret result fail")
                                             : QStringLiteral("getLang ret result fail"));
    return false;
  }
  switch (query) {
    case Query::MeetingData:
      return triggerTask(
          kEnterMeeting,
          {{QStringLiteral("meetingUrl"), taskResult.value(QStringLiteral("meetingUrl")).toString()},
           {QStringLiteral("accessCode"), taskResult.value(QStringLiteral("accessCode")).toString()}});
    case Query::InviteData: {
      const QVariantMap inviteData = taskResult.value(QStringLiteral("inviteData")).toMap();
      if (inviteData.isEmpty()) {
        meetingInfo(QStringLiteral("getInviteData inviteData empty"));
        return false;
      }
      const QVariantMap info = inviteData.value(QStringLiteral("meetingInfo")).toMap();
      if (info.isEmpty() || info.value(QStringLiteral("accessCode")).toString().isEmpty()) {
        meetingInfo(QStringLiteral("getInviteData meetingInfo.accessCode missing"));
        return false;
      }
      return triggerTask(kShowInvite, inviteData);
    }
    case Query::Lang:
      return triggerTask(kSetLang,
                         {{QStringLiteral("lang"), taskResult.value(QStringLiteral("lang")).toString()}});
  }
  return false;
}

bool KMeetingFuncHandler::onOfficePush(tallylite::ITaskContextPtr weak) {
  if (weak.isNull()) return false;
  const QSharedPointer<tallylite::ITaskContext> context = weak.toStrongRef();
  if (!context) {
    meetingInfo(QStringLiteral("contextPtr is null"));
    return false;
  }
  const QVariantMap params = context->getParams();
  const QString msgType = params.value(QStringLiteral("msgType")).toString();
  if (msgType == kEnterMeeting) {
    const QString meetingUrl = params.value(QStringLiteral("meetingUrl")).toString();
    const QString accessCode = params.value(QStringLiteral("accessCode")).toString();
    if (meetingUrl.isEmpty() && accessCode.isEmpty()) {
      meetingInfo(QStringLiteral("accessCode & meetingUrl is empty"));
      return false;
    }
    meetingInfo(QStringLiteral("meeting data changed meetingUrl:%1, accessCode:%2")
                    .arg(meetingUrlForLog(meetingUrl), accessCode.isEmpty() ? QString() : kAccessCodeMask));
    return triggerTask(kEnterMeeting, {{QStringLiteral("meetingUrl"), meetingUrl},
                                       {QStringLiteral("accessCode"), accessCode}});
  }
  if (msgType == kShowInvite) {
    const QVariantMap inviteData = params.value(QStringLiteral("inviteData")).toMap();
    if (inviteData.value(QStringLiteral("caller")).toMap().isEmpty()) {
      meetingInfo(QStringLiteral("invite caller data is empty"));
      return false;
    }
    const QVariantMap info = inviteData.value(QStringLiteral("meetingInfo")).toMap();
    if (info.isEmpty() || info.value(QStringLiteral("accessCode")).toString().isEmpty()) {
      meetingInfo(QStringLiteral("invite meetingInfo.accessCode missing"));
      return false;
    }
    meetingInfo(QStringLiteral("meeting invite data changed"));
    return triggerTask(kShowInvite, inviteData);
  }
  if (msgType == kGetMeetingStatus) {
    meetingInfo(QStringLiteral("getMeetingStatus: notify to get meeting status"));
    return triggerTask(kGetMeetingStatus, {});
  }
  if (msgType == kCloseMeetingApp) {
    const bool logoutAccount = params.value(QStringLiteral("logoutAccount")).toBool();
    meetingInfo(QStringLiteral("closeInMeeting: notify to close meeting, logoutAccount:%1")
                    .arg(logoutAccount ? 1 : 0));
    return triggerTask(kCloseMeetingApp, {{QStringLiteral("logoutAccount"), logoutAccount}});
  }
  if (msgType == kSetLang) {
    const QString lang = params.value(QStringLiteral("lang")).toString();
    if (lang.isEmpty()) {
      meetingInfo(QStringLiteral("lang is empty"));
      return false;
    }
    meetingInfo(QStringLiteral("setLang:%1").arg(lang));
    return triggerTask(kSetLang, {{QStringLiteral("lang"), lang}});
  }
  meetingInfo(QStringLiteral("msgType: %1 not support").arg(msgType));
  return false;
}

bool KMeetingFuncHandler::triggerTask(const QString& triggerName, const QVariantMap& data) {
  const auto it = m_triggers.constFind(triggerName);
  if (it == m_triggers.cend()) {
    KHelper::writeLog(KHelper::LogLevel::Info, "triggerTask",
                      QStringLiteral("task: %1 not found").arg(triggerName));
    return false;
  }
  const CallBackFunc callback = it.value();
  if (!callback) return false;
  KHelper::writeLog(KHelper::LogLevel::Info, "triggerTask",
                    QStringLiteral("trigger task: %1").arg(triggerName));
  static const QStringList s_triggerNames{kEnterMeeting, kShowInvite, kGetMeetingStatus, kCloseMeetingApp,
                                          kSetLang};
  if (!s_triggerNames.contains(triggerName)) {
    KHelper::writeLog(KHelper::LogLevel::Info, "triggerTask",
                      QStringLiteral("task: %1 not support").arg(triggerName));
    return false;
  }
  QVariantMap callbackMap{{QStringLiteral("dataType"), triggerName}};
  if (!data.isEmpty()) callbackMap.insert(QStringLiteral("data"), data);
  callback(callbackMap);
  return true;
}

}  // namespace emberframeworkspace
