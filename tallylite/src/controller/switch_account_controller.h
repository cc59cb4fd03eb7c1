// KSwitchAccountController makes another user signed in on this machine the current account: the
// account service puts the current session on hold and hands back the target's, which is adopted;
// the records are then read again. A target the service no longer accepts is signed out.
#pragma once

#include "tallylite/src/controller/update_info_callback_controller.h"

namespace tallylite {

class KSwitchAccountController : public KUpdateInfoCallbackController {
  Q_OBJECT

 public:
  explicit KSwitchAccountController(QObject* parent);
  ~KSwitchAccountController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  bool requestSwitchaccount(const QString& userId);
  void onRequestFinish(int error, KNetworkReply* reply);
  bool handlerLogoutInvalidAccount(const QString& userId, const QString& result);

  QString m_dstUserId;
};

}  // namespace tallylite
