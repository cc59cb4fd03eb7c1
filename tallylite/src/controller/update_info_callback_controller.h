// KUpdateInfoCallbackController is the base of the controllers after whose request the account
// records are read again (sign-in, sign-out, switch, upgrade, the record update itself): the
// follow-up update of the user, company and account-list records, which answers the caller itself
// when the caller asked to be answered only once the records are in place ("needInfoReady"), and
// the results that mark an account as no longer valid.
#pragma once

#include "tallylite/src/controller/callback_base_controller.h"

namespace tallylite {

class KUpdateInfoCallbackController : public KCallBackBaseController {
  Q_OBJECT

 public:
  explicit KUpdateInfoCallbackController(QObject* parent);
  ~KUpdateInfoCallbackController() override;

  virtual void setNeedInfoReady(bool needInfoReady);
  // Starts the update of records 14. With automatic updates off ("autoUpdateAccountInfo") it
  // answers {"result":"ok","msg":"success","code":200} instead; with needInfoReady and a callback
  // held, the update gets the callback and this run ends. False when the update could not start.
  virtual bool asyncUpdateAccountInfo();
  // "userNotLogin", "InvalidVelosid", "UserNotExists", "PopTokenInvalid" or "TokenInvalid", in any
  // case.
  static bool isInvalideAccountResult(const QString& result);

 protected:
  bool needInfoReady() const { return m_needInfoReady; }

 private:
  bool m_needInfoReady = false;
};

}  // namespace tallylite
