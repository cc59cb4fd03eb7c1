// The meeting side of the office suite, for tallylite-ipc-peer started as an office process
// ("--app velooffice --office"): it serves the group "notifyOfficeMsg" with the answers a test
// gives it. Its pushes to a front end are the peer's own
// "submitTo electronFramework@APP notifyElectronMsg <json>", which calls that process's
// "meetingDataChanged".
//
//   officeServe <json>   serves "notifyOfficeMsg" from now on: each call prints
//                        "office <params>" and finishes with the results <json>[its msgType] (a
//                        map; {"bResult": false} for a type the table lacks); a second officeServe
//                        replaces the table. Prints "officeServe true|false".
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <functional>

namespace tallylite {
class ITaskService;
}

namespace testhost {

// Runs command when it is one of the meeting commands above (true), else leaves it (false).
bool runOfficeMeetingCommand(tallylite::ITaskService* server, QObject* owner, const QByteArray& command,
                             const QByteArray& rest, const std::function<void(const QByteArray&)>& out);

}  // namespace testhost
