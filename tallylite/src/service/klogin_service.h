// KLoginService is the host's way to start the account operations: each call copies the parameter
// map, adds the callback and the source "apiCall" (and its own fixed entries) and starts one
// account controller through the kernel's controller manager. It keeps no state.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/ilogin_service.h"

namespace tallylite {

class KLoginService : public QObject, public ILoginService {
  Q_OBJECT

 public:
  explicit KLoginService(QObject* parent);
  ~KLoginService() override;

  // "needInfoReady" true; the random-code sign-in when "loginType" is exactly "randcode".
  bool loginCallback(const QVariantMap& params, const CallbackFunction& callback) override;
  bool logout(const QVariantMap& params, const CallbackFunction& callback) override;
  bool switchAccount(const QVariantMap& params, const CallbackFunction& callback) override;
  bool upgradeAccount(const QVariantMap& params, const CallbackFunction& callback) override;
  bool downgradeAccount(const QVariantMap& params, const CallbackFunction& callback) override;
  // "updateAccountInfoOption" 14: user, company and account list.
  bool updateAccountInfo(const QVariantMap& params, const CallbackFunction& callback) override;
  bool getUrlWithAuthorizeCode(const QVariantMap& params, const CallbackFunction& callback) override;
};

}  // namespace tallylite
