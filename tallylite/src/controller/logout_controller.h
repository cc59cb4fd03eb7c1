// KLogoutController signs users out at the account service: the listed users one request at a time,
// the current user last, each user's local records cleared whatever its outcome and the session the
// service returns adopted; or every signed-in user in one request. Afterwards the records of whoever
// is still signed in are read again.
#pragma once

#include <QtCore/QStringList>

#include "tallylite/src/controller/update_info_callback_controller.h"

namespace tallylite {

class KLogoutController : public KUpdateInfoCallbackController {
  Q_OBJECT

 public:
  explicit KLogoutController(QObject* parent);
  ~KLogoutController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  bool requestRemoveAllAccount();
  void sortLogoutList();
  bool requestLogout();
  void onRequestFinish(int error, KNetworkReply* reply);
  void onRequestRemoveAllFinish();
  static bool clearCache(const QString& userId);
  static QString getCurrentUserId();

  bool m_logoutAll = false;
  QStringList m_userIds;
};

}  // namespace tallylite
