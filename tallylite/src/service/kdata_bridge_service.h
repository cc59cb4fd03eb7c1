// KDataBridgeService serves two tasks of the suite's task market for the other processes of the
// user: "grantAuthorizeCode" hands out a fresh authorization code (with its PKCE verifier) of this
// process's signed-in account, so that the asking process can sign in as the same user, and
// "getAuthorizedUserInfo" answers the account's identity, names, picture and company after
// refreshing them. Both suspend and answer when the library's own request has finished.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/itask_service.h"

namespace tallylite {

class KDataBridgeService : public QObject {
  Q_OBJECT

 public:
  // Registers both tasks (as "KDataBridgeService") with the kernel's task service.
  explicit KDataBridgeService(QObject* parent);
  ~KDataBridgeService() override;

  // Parameters "userId" (the asking process's user: must be this account's) and "keepOnline";
  // results "bResult", "authCode", "codeVerifier".
  bool grantAuthorizeCodeTask(ITaskContextPtr context);
  // Parameter "international" (must be this process's); results "bResult", "autoLogin", "userId",
  // "nickName", "pic", "companyId", "companyName", "companyLogo", "productName". A sign-in kept for
  // the session only answers "productName" and "autoLogin" false.
  bool getAuthorizedUserInfoTask(ITaskContextPtr context);
};

}  // namespace tallylite
