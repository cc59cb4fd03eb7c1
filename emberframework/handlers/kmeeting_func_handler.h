// The meeting relay between the office suite and the front end's "meetingDataChangeTask" callback:
// it serves the office suite's pushes ("meetingDataChanged" of the group "notifyElectronMsg"), asks
// the office applications once for the current meeting data, invitation and language
// ("notifyOfficeMsg"), and hands each piece to the callback as {"dataType": kind, "data": map}.
// Lives on the application thread, where the task market delivers its calls and results.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include "emberframework/core/kmethod_utils.h"
#include "tallylite/include/itask_service.h"

namespace emberframeworkspace {

class KMeetingFuncHandler : public QObject {
 public:
  // Registers the office push task.
  KMeetingFuncHandler();
  ~KMeetingFuncHandler() override;

  void registerElectronMsgTask();

  // Each stores the callback under its trigger names unless there is one already; true when
  // stored. The first two also start their office queries.
  bool addSetLangTask(const CallBackFunc& callback);
  bool addMeetingDataChangedTask(const CallBackFunc& callback);
  bool addGetMeetingStatusTask(const CallBackFunc& callback);
  bool addCloseMeetingAppTask(const CallBackFunc& callback);

  // The office queries; true when the scheduler accepted them.
  bool getMeetingData();
  bool getInviteData();
  bool getLang();

  // Calls the callback stored under triggerName with {"dataType": triggerName, "data": data}
  // ("data" only when not empty).
  bool triggerTask(const QString& triggerName, const QVariantMap& data);

  // The office push task: what an office process's call of "meetingDataChanged" runs.
  bool onOfficePush(tallylite::ITaskContextPtr context);

 private:
  enum class Query { MeetingData, InviteData, Lang };
  bool submitQuery(Query query);
  bool onQueryResult(Query query, int result, const QVariantMap& map);

  QMap<QString, CallBackFunc> m_triggers;
};

// The meeting URL as the run log may show it: without its query and fragment, where a pass code
// may travel.
QString meetingUrlForLog(const QString& url);

}  // namespace emberframeworkspace
