// KLoginController signs a user in at the account service and makes the result the current
// account: by an authorization code with its PKCE verifier, or ("loginType" "ssid") by a session id
// for a list of user ids. After a sign-in the records are read again; with "needInfoReady" the
// caller is answered by that update, once the records are in place.
#pragma once

#include <QtCore/QStringList>

#include "tallylite/src/controller/update_info_callback_controller.h"
#include "tallylite/src/network/knetworkrequest.h"

namespace tallylite {

class KLoginController : public KUpdateInfoCallbackController {
  Q_OBJECT

 public:
  explicit KLoginController(QObject* parent);
  ~KLoginController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  void handleLoginFail(const QString& message);
  bool requestSsidLogin(const QString& userIds, const QString& ssid, const ExtParamsType& params);
  bool requestGrantToken(const QString& code, const QString& verifier, const ExtParamsType& params);
  bool send(const KNetworkRequestPtr& request);
  void onRequestFinish(int error, KNetworkReply* reply);
};

}  // namespace tallylite
