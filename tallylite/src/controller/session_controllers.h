// The controllers that change what kind of session the library holds.
//
// KUpgradeAccountInfoController upgrades a pair of session ids the caller has ("velo_sid",
// "velo_sids") to a full session: the pair goes as cookies to the account service with the key
// pair's public key, a fresh code challenge and its signature; the answer's cookies become the
// current account and its records are read again. A value that would break the Cookie header (";",
// CR, LF) is refused.
//
// KDowngradeAuthInfoController asks for a downgrade of the current session, exchanges the answer's
// code for the session data, hands that to the caller and then empties the local records of every
// user of the account list.
//
// KRandcodeLoginController signs in with a random code issued elsewhere: the code is exchanged for
// the session id pair, with which an upgrade then runs and answers the caller.
#pragma once

#include "tallylite/src/controller/update_info_callback_controller.h"

namespace tallylite {

class KUpgradeAccountInfoController : public KUpdateInfoCallbackController {
  Q_OBJECT

 public:
  explicit KUpgradeAccountInfoController(QObject* parent);
  ~KUpgradeAccountInfoController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  bool requestUpgrade(const QString& veloSid, const QString& veloSids);
  void onAuthInfoRequestFinish(int error, KNetworkReply* reply);
};

class KDowngradeAuthInfoController : public KCallBackBaseController {
  Q_OBJECT

 public:
  explicit KDowngradeAuthInfoController(QObject* parent);
  ~KDowngradeAuthInfoController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  void onDowngradeRequestFinish(int error, KNetworkReply* reply);
  bool requestExchangeLoginInfo(const QString& code);
  void onExchangeCodeRequestFinish(int error, KNetworkReply* reply);
  static void clearAllAccountData();
};

class KRandcodeLoginController : public KCallBackBaseController {
  Q_OBJECT

 public:
  explicit KRandcodeLoginController(QObject* parent);
  ~KRandcodeLoginController() override;

  ControllerParamList getParamList() const override;

 protected:
  bool startImp(const ExtParamsType& params) override;

 private:
  bool requestRandcodeLogin(const QString& randcode);
  void onRnadcodeLoginFinish(int error, KNetworkReply* reply);
  bool upgradeAccount();

  QVariantMap m_startParams;
};

}  // namespace tallylite
