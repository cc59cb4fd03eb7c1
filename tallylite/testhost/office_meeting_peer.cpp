#include "tallylite/testhost/office_meeting_peer.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QSharedPointer>
#include <memory>

#include "tallylite/include/itask_service.h"

namespace testhost {

namespace {

// The answers by "msgType", shared with the task so that officeServe can replace them.
std::shared_ptr<QVariantMap>& officeAnswers() {
  static std::shared_ptr<QVariantMap> s_answers;
  return s_answers;
}

}  // namespace

bool runOfficeMeetingCommand(tallylite::ITaskService* server, QObject* owner, const QByteArray& command,
                             const QByteArray& rest, const std::function<void(const QByteArray&)>& out) {
  if (command != "officeServe") return false;
  const QVariantMap answers = QJsonDocument::fromJson(rest).toVariant().toMap();
  if (officeAnswers()) {
    *officeAnswers() = answers;
    out("officeServe true");
    return true;
  }
  officeAnswers() = std::make_shared<QVariantMap>(answers);
  const std::shared_ptr<QVariantMap> table = officeAnswers();
  const bool added =
      server != nullptr &&
      server->addTask(QStringLiteral("notifyOfficeMsg"), QStringLiteral("officeMeeting"), owner,
                      [table, out](tallylite::ITaskContextPtr weak) {
                        const auto context = weak.toStrongRef();
                        if (!context) return false;
                        const QVariantMap params = context->getParams();
                        out("office " + QJsonDocument::fromVariant(params).toJson(QJsonDocument::Compact));
                        const QString msgType = params.value(QStringLiteral("msgType")).toString();
                        const QVariantMap results =
                            table->value(msgType, QVariantMap{{QStringLiteral("bResult"), false}}).toMap();
                        for (auto it = results.cbegin(); it != results.cend(); ++it) {
                          context->addResult(it.key(), it.value());
                        }
                        return true;
                      });
  if (!added) officeAnswers().reset();
  out(QByteArray("officeServe ") + (added ? "true" : "false"));
  return true;
}

}  // namespace testhost
